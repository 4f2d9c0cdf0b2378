/*
 * Guesses a media type by trying tests in a fixed order on at most the first 512 bytes and
 * returning at the first match. HTML tags and the XML prolog come first, then two signature tables
 * with a structural MP4 check between them, and last a scan for control bytes that tells unknown
 * binary from plain text. The HTML, XML and control-byte tests look past leading whitespace,
 * whereas signatures and the MP4 check need their bytes at fixed offsets from the start. No state
 * is kept, and an empty body falls through every test to text/plain.
 */
#include "platform/content_sniff.hpp"

#include <cstddef>
#include <cstdint>

namespace platform {
namespace {

constexpr std::size_t sniff_length = 512;

using namespace std::string_view_literals;

bool is_whitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A tag-terminating byte.
bool is_tag_end(unsigned char c) {
    return c == ' ' || c == '>';
}

// The start of an HTML document: the tag (letters compared without case) and a byte that
// ends the tag.
bool matches_html(std::string_view data, std::string_view tag) {
    // The extra byte is the terminator read after the loop, so data that stops right after "<P"
    // does not match.
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 folds a letter to its capital: 'h' (0x68) becomes 'H' (0x48). It is
        // done only where the tag has a letter, since the '1' of "<H1" (0x31) would turn into 0x11
        // and never match. Tags must therefore be listed in capitals.
        if (tag[i] >= 'A' && tag[i] <= 'Z') byte &= 0xDF;
        if (byte != static_cast<unsigned char>(tag[i])) return false;
    }
    // Because a terminator is required, "<B" does not claim "<BR>" or "<BODY>", and the order of
    // the tags does not affect the result.
    return is_tag_end(static_cast<unsigned char>(data[tag.size()]));
}

// Each data byte, masked, must equal the pattern byte; the data must be at least as long.
bool matches_masked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (data.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A zero mask byte makes its position a wildcard, provided the pattern holds 0x00 there
        // too; any other pattern byte could never match. The mask is indexed like the pattern, so
        // it must be at least as long.
        const auto masked = static_cast<unsigned char>(data[i] & mask[i]);
        if (masked != static_cast<unsigned char>(pattern[i])) return false;
    }
    return true;
}

bool is_mp4(std::string_view data) {
    if (data.size() < 12) return false;
    std::uint32_t box_size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The size is big-endian: bytes 00 00 00 18 give 24.
        box_size = box_size << 8 | static_cast<unsigned char>(data[i]);
    }
    // The whole box has to lie inside the sniffed window. Together with the multiple of 4 this
    // keeps every three-byte read in the loop below within the data.
    if (data.size() < box_size || box_size % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each, starting with the major brand at 8. A box of 24 bytes has
    // offsets 8, 16 and 20 compared; a size of 0 compares none and ends in false.
    for (std::size_t offset = 8; offset < box_size; offset += 4) {
        if (offset == 12) continue;  // the version of the major brand
        // Three bytes are compared, so "mp41" and "mp42" both count.
        if (data.substr(offset, 3) == "mp4") return true;
    }
    return false;
}

bool is_binary(unsigned char c) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out and count as text,
    // as do bytes from 0x80 up.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

constexpr std::string_view html_tags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",  "<P",   "<!--",
};

struct Signature {
    // A pattern or mask with a 0x00 byte needs the sv suffix: a plain literal converts to a view
    // that ends at the first NUL, which would silently shorten the signature.
    std::string_view pattern;
    std::string_view mask;  // empty: the pattern is an exact prefix
    const char* type;
};

// Binary signatures, in the order in which they are tried; none of them skips whitespace.
constexpr Signature binary_signatures[] = {
    {"%PDF-", {}, "application/pdf"},
    {"%!PS-Adobe-", {}, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
    {".snd", {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Tried after the MP4 box check.
constexpr Signature late_signatures[] = {
    {"\x1A\x45\xDF\xA3", {}, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, {}, "application/wasm"},
};

bool matches(std::string_view data, const Signature& signature) {
    // substr clamps to the data's length, so data shorter than the pattern compares unequal
    // instead of reading past its end.
    if (signature.mask.empty()) return data.substr(0, signature.pattern.size()) == signature.pattern;
    return matches_masked(data, signature.pattern, signature.mask);
}

}  // namespace

std::string sniff_content_type(std::string_view body) {
    const std::string_view data = body.substr(0, sniff_length);
    std::size_t first_non_ws = 0;
    while (first_non_ws < data.size() &&
           is_whitespace(static_cast<unsigned char>(data[first_non_ws]))) {
        ++first_non_ws;
    }
    // For a body of whitespace alone the index equals the size, which substr accepts, giving an
    // empty view.
    const std::string_view trimmed = data.substr(first_non_ws);

    for (const std::string_view tag : html_tags) {
        if (matches_html(trimmed, tag)) return "text/html; charset=utf-8";
    }
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
    // The byte order marks in this table have to be seen before the control-byte scan, because
    // UTF-16 text commonly contains 0x00 bytes and would end up as application/octet-stream.
    for (const Signature& signature : binary_signatures) {
        if (matches(data, signature)) return signature.type;
    }
    if (is_mp4(data)) return "video/mp4";
    for (const Signature& signature : late_signatures) {
        if (matches(data, signature)) return signature.type;
    }
    // Scanning the trimmed view gives the same answer as scanning all the data, since no
    // whitespace byte skipped above is a binary byte.
    for (const char c : trimmed) {
        if (is_binary(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace platform
