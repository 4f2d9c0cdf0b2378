#pragma once
// Rules of the static page server: which file a URL path names and what type it is sent as.
#include <optional>
#include <string>
#include <string_view>

namespace testpeer {

// The file below the page folder that a decoded URL path names, relative to that folder:
// "index.html" for a path ending in "/". nullopt for a path that could leave the folder
// ("..", "."), names a hidden file or holds a backslash or a zero byte.
std::optional<std::string> page_file(std::string_view url_path);

// The Content-Type for a file name, by its extension; "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view file_name);

}  // namespace testpeer
