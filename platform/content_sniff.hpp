#pragma once
// Content type of a body that carries none, judged from its first 512 bytes by the
// MIME sniffing rules of web browsers.
#include <string>
#include <string_view>

namespace platform {

std::string sniff_content_type(std::string_view body);

}  // namespace platform
