#pragma once
// Compact JSON text for byte strings, integers and booleans. Text values are escaped so that
// the output is valid UTF-8 whatever bytes they hold, and safe to embed in HTML.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// Appends the bytes as a JSON string, quotes included.
void append_string(std::string& out, std::string_view bytes);

void append_int(std::string& out, std::int64_t value);

void append_bool(std::string& out, bool value);

// A number rounded to at most `decimals` places, without trailing zeros ("4.38", "20",
// "-0.5"); null when it is not finite.
void append_decimal(std::string& out, double value, int decimals);

void append_null(std::string& out);

// Appends "name": (the key quoted and escaped, then a colon).
void append_key(std::string& out, std::string_view name);

}  // namespace platform::json
