/*
 * Runs bodies through sniff_content_type and compares the whole returned string, charset parameter
 * included. A table covers text, markup, byte order marks and binary signatures; a second test
 * pins down where the examined window ends. A body that matches no signature comes out as plain
 * text, or as octet-stream once it holds a control byte that text may not have.
 */
#include "platform/content_sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// These three results recur in the tests. The remaining types are spelled out in their rows.
constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* text = "text/plain; charset=utf-8";
constexpr const char* binary = "application/octet-stream";

struct SniffCase {
    const char* name;
    // A std::string, not a char pointer, because many bodies contain NUL bytes that must count
    // towards the length.
    std::string body;
    std::string type;
};

// Literals with an s suffix keep their embedded NULs. A literal split in two, as in "\x0b" "b",
// stops the hex escape from taking in the following letter. In the mp4 rows the first four bytes
// are a big-endian box size: 0x18 is 24, exactly the length of that body, and 0x14 is 20, which
// leaves room for one compatible brand at offset 16. Rows that miss a rule fall back to binary
// because their size bytes include NULs.
const SniffCase sniff_cases[] = {
    {"empty body", "", text},
    {"ping answer", "pong\n", text},
    {"JSON document", R"({"Payload":"x","PortTests":[]})", text},
    {"UTF-8 text", "caf\xc3\xa9 \xe2\x98\xba", text},
    {"escape, form feed and DEL are text", "a\x1b\x0c\x7f" "b", text},
    {"vertical tab is binary", "a\x0b" "b", binary},
    {"NUL is binary", "a\0b"s, binary},
    {"control 0x1C is binary", "a\x1c", binary},

    {"html, mixed case", "<HtMl><bOdY>blah</body></html>", html},
    {"doctype after whitespace", " \t\r\n\x0c<!DOCTYPE HTML>", html},
    {"paragraph with a blank", "<p class=x>", html},
    {"comment", "<!-- c -->", html},
    {"bold, tag ends the body", "<b>", html},
    {"tag without terminator", "<HTML", text},
    {"tag followed by a letter", "<bx>", text},
    {"tag followed by a line break", "<html\n>", text},
    {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml is case-sensitive", "<?XML", text},

    {"pdf", "%PDF-1.4", "application/pdf"},
    {"pdf after whitespace is not pdf", " %PDF-1.4", text},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xfe\xffxy", "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xff\xfexy", "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xef\xbb\xbfx", text},
    {"utf-16 bom alone is too short", "\xfe\xff", text},

    {"icon", "\0\0\1\0"s, "image/x-icon"},
    {"cursor", "\0\0\2\0"s, "image/x-icon"},
    {"bmp", "BMxx", "image/bmp"},
    {"gif87a", "GIF87a", "image/gif"},
    {"gif89a", "GIF89a\x01", "image/gif"},
    {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1a\n", "image/png"},
    {"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},

    {"au", ".snd", "audio/basic"},
    {"aiff", "FORM\x01\x02\x03\x04" "AIFF", "audio/aiff"},
    {"mp3", "ID3\x03", "audio/mpeg"},
    {"ogg", "OggS\0\x02"s, "application/ogg"},
    {"ogg with a bad version", "OggS\x01", binary},
    {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
    {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
    {"wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
    {"mp4, brand at offset 8", "\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
    {"mp4, compatible brand", "\0\0\0\x14" "ftypXXXX\0\0\0\0mp41"s, "video/mp4"},
    {"mp4 brand only at the skipped offset 12", "\0\0\0\x10" "ftypXXXXmp41"s, binary},
    {"mp4 box size not a multiple of 4", "\0\0\0\x13" "ftypmp42\0\0\0\0mp42"s, binary},
    {"mp4 box longer than the data", "\0\0\0\x40" "ftypmp42\0\0\0\0mp42"s, binary},
    {"webm", "\x1a\x45\xdf\xa3", "video/webm"},

    {"embedded opentype", std::string(34, '\x7f') + "LP", "application/vnd.ms-fontobject"},
    {"ttf", "\0\1\0\0"s, "font/ttf"},
    {"otf", "OTTO", "font/otf"},
    {"font collection", "ttcf", "font/collection"},
    {"woff", "wOFF", "font/woff"},
    {"woff2", "wOF2", "font/woff2"},

    {"gzip", "\x1f\x8b\x08", "application/x-gzip"},
    {"zip", "PK\x03\x04", "application/zip"},
    {"rar 1.5", "Rar!\x1a\x07\0"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1a\x07\1\0"s, "application/x-rar-compressed"},
    {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
};

TEST(SniffContentType, FindsTheTypeOfAnUnlabelledBody) {
    for (const SniffCase& c : sniff_cases) {
        // Names the row in a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::sniff_content_type(c.body), c.type);
    }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
    // Here the NUL is at index 511, the last byte inside the window. One more letter in the next
    // check moves it to index 512, where it no longer counts.
    EXPECT_EQ(platform::sniff_content_type(std::string(511, 'a') + '\0'), binary);
    EXPECT_EQ(platform::sniff_content_type(std::string(512, 'a') + '\0'), text);
    // The tag's terminating byte must lie inside the window too.
    EXPECT_EQ(platform::sniff_content_type(std::string(509, ' ') + "<p>"), html);
    // With 509 blanks the closing ">" is at index 511 and the tag is recognised. With 510 it moves
    // to index 512, so the window ends in an unterminated "<p" and the body is text.
    EXPECT_EQ(platform::sniff_content_type(std::string(510, ' ') + "<p>"), text);
}

}  // namespace
