#pragma once
// A small strict JSON reader for checking the agent's documents in tests: strings come back
// as UTF-8 bytes, numbers as integers and as doubles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t number = 0;  // a number's whole part
    double real = 0;          // the number as written, fraction included
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in document order

    // The member of that key; a null value when there is none.
    const JsonValue& operator[](std::string_view key) const;
    const JsonValue& operator[](std::size_t index) const { return items.at(index); }
    std::vector<std::string> keys() const;
};

// The whole text as one JSON value, or nullopt when it is not valid JSON.
std::optional<JsonValue> parse_json(std::string_view text);

}  // namespace testsupport
