/*
 * Turns JSON text into a tree of JsonValue by recursive descent. The reader holds one position in
 * the text: value() looks at the next character and hands over to the object, array or string
 * method, and the first two call value() again for their contents. Failure travels up as nullopt
 * or false, and the position is not restored, so a reader is good for one document. Lookups on the
 * finished tree scan the members in document order.
 */
#include "tests/support/json_reader.hpp"

#include <algorithm>
#include <charconv>

namespace testsupport {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::optional<JsonValue> document() {
        std::optional<JsonValue> v = value();
        skip_blanks();
        // Anything but blanks after the value makes the text invalid, so "1 2" is rejected.
        if (!v || pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void skip_blanks() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // Moves on only after a full match, so callers can try one word after another at the same
    // position.
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::optional<JsonValue> value() {
        skip_blanks();
        if (pos_ >= s_.size()) return std::nullopt;
        JsonValue v;
        const char c = s_[pos_];
        if (c == '{') return object();
        if (c == '[') return array();
        if (c == '"') {
            v.kind = JsonValue::Kind::string;
            if (!string(v.text)) return std::nullopt;
            return v;
        }
        // A fresh JsonValue already has the kind null.
        if (literal("null")) return v;
        if (literal("true") || literal("false")) {
            v.kind = JsonValue::Kind::boolean;
            // The word has just been passed, so its last two letters decide: "ue" ends true, "se"
            // ends false.
            v.boolean = s_[pos_ - 1] == 'e' && s_[pos_ - 2] == 'u';
            return v;
        }
        v.kind = JsonValue::Kind::number;
        // The same characters are parsed twice. For "1.5" the integer parse gives 1 and stops at
        // the dot, the double parse gives 1.5 and goes further, and the later stop becomes the new
        // position. An integer part beyond 64 bits fails the document.
        const auto r = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), v.number);
        if (r.ec != std::errc()) return std::nullopt;
        const auto f = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), v.real);
        if (f.ec != std::errc()) return std::nullopt;
        pos_ = static_cast<std::size_t>(std::max(r.ptr, f.ptr) - s_.data());
        return v;
    }

    std::optional<JsonValue> object() {
        JsonValue v;
        v.kind = JsonValue::Kind::object;
        ++pos_;
        skip_blanks();
        // Only here may the brace close without a member before it. After a comma the loop demands
        // a key, so {"a":1,} is rejected.
        if (literal("}")) return v;
        for (;;) {
            skip_blanks();
            std::string key;
            if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key)) return std::nullopt;
            skip_blanks();
            if (!literal(":")) return std::nullopt;
            std::optional<JsonValue> member = value();
            if (!member) return std::nullopt;
            // Repeated keys are all stored; lookup by key finds the first.
            v.members.emplace_back(std::move(key), std::move(*member));
            skip_blanks();
            if (literal("}")) return v;
            if (!literal(",")) return std::nullopt;
        }
    }

    std::optional<JsonValue> array() {
        JsonValue v;
        v.kind = JsonValue::Kind::array;
        ++pos_;
        skip_blanks();
        if (literal("]")) return v;
        for (;;) {
            // After a comma value() must succeed, and it fails on a closing bracket, so [1,] is
            // rejected.
            std::optional<JsonValue> item = value();
            if (!item) return std::nullopt;
            v.items.push_back(std::move(*item));
            skip_blanks();
            if (literal("]")) return v;
            if (!literal(",")) return std::nullopt;
        }
    }

    // The lead byte carries the top bits and each following byte six more: 0xE9 becomes C3 A9,
    // from 0xC0 | 3 and 0x80 | 0x29.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(unsigned& out) {
        if (pos_ + 4 > s_.size()) return false;
        const auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, out, 16);
        // from_chars accepts fewer digits than offered, so the end pointer is checked too: "00g1"
        // would otherwise pass as 0.
        if (r.ec != std::errc() || r.ptr != s_.data() + pos_ + 4) return false;
        pos_ += 4;
        return true;
    }

    // Expects the position on the opening quote and leaves it after the closing one. Text that
    // ends before that quote is an error.
    bool string(std::string& out) {
        ++pos_;  // opening quote
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return true;
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return false;
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF && literal("\\u")) {
                        unsigned low = 0;
                        if (!hex4(low)) return false;
                        // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D <<
                        // 10) + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](std::string_view key) const {
    // Static, so the returned reference stays valid. It has no members, so a chained lookup
    // through a missing key gives null again.
    static const JsonValue none;
    for (const auto& [name, value] : members) {
        if (name == key) return value;
    }
    return none;
}

std::vector<std::string> JsonValue::keys() const {
    std::vector<std::string> out;
    for (const auto& member : members) out.push_back(member.first);
    return out;
}

std::optional<JsonValue> parse_json(std::string_view text) { return Reader(text).document(); }

}  // namespace testsupport
