/*
 * Maps a URL path to a file name and a file name to a Content-Type from the text alone, without
 * touching the disk. Whether the file exists, and where symlinks lead, is left to the caller.
 */
#include "peer/page_files.hpp"

#include <array>
#include <utility>

namespace testpeer {

std::optional<std::string> page_file(std::string_view url_path) {
    if (url_path.empty() || url_path.front() != '/') return std::nullopt;
    if (url_path.find('\\') != std::string_view::npos ||
        url_path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string out;
    std::size_t pos = 1;
    while (pos < url_path.size()) {
        std::size_t slash = url_path.find('/', pos);
        if (slash == std::string_view::npos) slash = url_path.size();
        const std::string_view segment = url_path.substr(pos, slash - pos);
        // An empty segment comes from a double slash, and the dot test covers ".", ".." and hidden
        // names at once. One trailing slash makes no empty segment, since the loop ends when pos
        // reaches the end.
        if (segment.empty() || segment.front() == '.') return std::nullopt;
        if (!out.empty()) out += '/';
        out.append(segment);
        pos = slash + 1;
    }
    // "/" gives "index.html", "/a/" gives "a/index.html" and "/a" stays "a".
    if (url_path.back() == '/') out += out.empty() ? "index.html" : "/index.html";
    return out;
}

std::string_view content_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    const std::size_t slash = file_name.rfind('/');
    // The folders are cut off first, so that the dot in "a.css/readme" is not taken for an
    // extension.
    const std::string_view base =
        slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = base.substr(dot);
        for (const auto& [known, type] : types) {
            if (ext.size() != known.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < ext.size() && same; ++i) {
                // Lowers ASCII capitals only, so "X.PNG" finds ".png"; the table's extensions must
                // therefore be lower case.
                const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] + 32) : ext[i];
                same = c == known[i];
            }
            if (same) return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace testpeer
