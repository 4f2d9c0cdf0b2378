/*
 * Keeps header fields in a list in the order they were added, duplicates included, with names
 * matched by iequals. Lookups scan the list: find gives the first match, has and get rest on it,
 * and values collects all.
 */
#include <algorithm>

#include "platform/http_types.hpp"
#include "platform/text.hpp"

namespace platform::http {

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

// Leaves one field of this name, now last in the list. name and value must not view strings held
// in this list, since remove may overwrite them before add copies them.
void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return iequals(f.first, name); }),
                  fields_.end());
}

bool Headers::has(std::string_view name) const { return find(name) != nullptr; }

// The pointer leads into fields_, so a later add, set or remove can leave it dangling.
const std::string* Headers::find(std::string_view name) const {
    for (const auto& f : fields_) {
        if (iequals(f.first, name)) return &f.second;
    }
    return nullptr;
}

std::string Headers::get(std::string_view name) const {
    const std::string* v = find(name);
    return v ? *v : std::string();
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : fields_) {
        if (iequals(f.first, name)) out.push_back(f.second);
    }
    return out;
}

}  // namespace platform::http
