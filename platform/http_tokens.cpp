/*
 * Searches comma-separated header values for one token: any_value_has_token picks the fields of
 * the given name, repeated ones included, and has_token tests each value.
 */
#include "platform/http_tokens.hpp"

#include "platform/text.hpp"

namespace platform::http {

bool has_token(std::string_view value, std::string_view token) {
    std::size_t pos = 0;
    // With <= an empty last piece is compared too; pos then passes the end.
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        if (platform::iequals(trim(value.substr(pos, comma - pos)), token)) return true;
        pos = comma + 1;
    }
    return false;
}

bool any_value_has_token(const Headers& headers, std::string_view name, std::string_view token) {
    for (const auto& [field, value] : headers.fields()) {
        if (platform::iequals(field, name) && has_token(value, token)) return true;
    }
    return false;
}

}  // namespace platform::http
