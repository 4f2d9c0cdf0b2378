#pragma once
// Compact JSON text for byte strings, integers and booleans. Text values are escaped so that
// the output is valid UTF-8 whatever bytes they hold, and safe to embed in HTML.
#include <cstdint>
#include <optional>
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

// One object written into out: "{", the members in the order of the calls, separated by
// commas, and "}" when the object goes out of scope.
class Object {
public:
    explicit Object(std::string& out) : out_(out) { out_ += '{'; }
    ~Object() { out_ += '}'; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Appends the member's key; its value is then appended to the returned text.
    std::string& key(std::string_view name);
    void text(std::string_view name, std::string_view value) { append_string(key(name), value); }
    void integer(std::string_view name, std::int64_t value) { append_int(key(name), value); }
    void boolean(std::string_view name, bool value) { append_bool(key(name), value); }
    // null for a value that is not known.
    void integer_or_null(std::string_view name, const std::optional<std::int64_t>& value);
    void decimal_or_null(std::string_view name, const std::optional<double>& value, int decimals);
    // The member as an array: "[", each item written by write_item(out, item), "]".
    template <class Items, class WriteItem>
    void array(std::string_view name, const Items& items, WriteItem write_item) {
        std::string& out = key(name);
        out += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first) out += ',';
            first = false;
            write_item(out, item);
        }
        out += ']';
    }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace platform::json
