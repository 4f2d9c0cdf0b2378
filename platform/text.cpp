/*
 * Trims text and compares or lowers it by ASCII rules alone, independent of the locale.
 */
#include "platform/text.hpp"

namespace platform {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string_view trim(std::string_view text, std::string_view chars) {
    const std::size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    // For two blanks, "ab" and a blank, first is 2 and the last kept index 3, so the length is 2.
    // The view points into the caller's text.
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = fold(c);
    return out;
}

}  // namespace platform
