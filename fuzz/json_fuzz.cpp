// The JSON text of arbitrary byte strings and of the result documents: always valid UTF-8
// and valid JSON, and it decodes back to the bytes with every byte at which no well-formed
// UTF-8 sequence begins replaced by U+FFFD.
#include <boost/json/src.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.hpp"
#include "platform/json.hpp"
#include "testtool/probes/results.hpp"

namespace {

namespace bjson = boost::json;

// Lets a parsed string be compared with a std::string without a copy. The result points into s, so
// it must not outlive the value that holds the string.
std::string_view view(const bjson::string& s) { return {s.data(), s.size()}; }

// Strict RFC 8259 parsing; ok tells whether the text parsed.
bjson::value parse_strict(std::string_view text, bool& ok) {
    bjson::parse_options options;
    options.allow_invalid_utf8 = false;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    bjson::error_code ec;
    // The error_code overload reports bad text through ec instead of throwing. On failure the
    // returned value is null, so callers check ok before they look inside it.
    bjson::value v = bjson::parse(bjson::string_view(text.data(), text.size()), ec, {}, options);
    ok = !ec;
    return v;
}

// The properties of any JSON text this system writes: valid UTF-8, compact, nothing that
// could end a line in JavaScript or open markup in HTML, no raw control byte.
void check_text(std::string_view text) {
    FUZZ_CHECK(fuzz::is_valid_utf8(text));
    for (const char ch : text) {
        // Plain char may be signed: byte 0xE2 would then compare as -30 and fail the control-byte
        // check, although it is an ordinary UTF-8 lead byte.
        const auto c = static_cast<unsigned char>(ch);
        FUZZ_CHECK(c >= 0x20);
        FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    }
    // U+2028 and U+2029 take three bytes each in UTF-8, so the byte-by-byte loop above cannot spot
    // them and the whole sequence is searched for.
    FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string_view::npos);
    FUZZ_CHECK(text.find("\xE2\x80\xA9") == std::string_view::npos);
}

void check_string_value(const bjson::value& v, std::string_view bytes) {
    FUZZ_CHECK(v.is_string());
    // The expected text is the repaired form, not the raw input: bytes 61 FF must come back as "a"
    // followed by U+FFFD, while valid UTF-8 must come back unchanged.
    FUZZ_CHECK(view(v.get_string()) == fuzz::utf8_replaced(bytes));
}

void check_bytes(std::string_view bytes) {
    std::string out;
    platform::json::append_string(out, bytes);
    check_text(out);
    bool ok = false;
    const bjson::value v = parse_strict(out, ok);
    FUZZ_CHECK(ok);
    check_string_value(v, bytes);
}

// The members of an object in their written order.
std::vector<std::string> keys_of(const bjson::object& o) {
    std::vector<std::string> keys;
    for (const auto& member : o) keys.emplace_back(member.key().data(), member.key().size());
    return keys;
}

void check_alg_document(FuzzedDataProvider& in) {
    testtool::AlgTestResult r;
    r.Payload = in.ConsumeRandomLengthString();
    r.Received = in.ConsumeRandomLengthString();
    r.ReceivedRaw = in.ConsumeRandomLengthString();
    const std::string text = testtool::to_json(r);
    check_text(text);
    bool ok = false;
    const bjson::value v = parse_strict(text, ok);
    FUZZ_CHECK(ok && v.is_object());
    const bjson::object& o = v.get_object();
    // Comparing whole vectors fails on a missing, extra or reordered key, so the at() calls below
    // find their members. The extra parentheses keep the commas inside the braces from splitting
    // the macro's arguments.
    FUZZ_CHECK((keys_of(o) == std::vector<std::string>{"Payload", "Received", "ReceivedRaw"}));
    check_string_value(o.at("Payload"), r.Payload);
    check_string_value(o.at("Received"), r.Received);
    check_string_value(o.at("ReceivedRaw"), r.ReceivedRaw);
}

void check_port_document(FuzzedDataProvider& in) {
    testtool::portTestResult r;
    // Zero is in the range so that the empty list, which has its own written form, is exercised
    // too.
    const int entries = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < entries; ++i) {
        testtool::singlePortTestResult e;
        e.Port = in.ConsumeIntegral<std::int64_t>();
        e.Send = in.ConsumeRandomLengthString();
        e.Received = in.ConsumeRandomLengthString();
        r.PortTests.push_back(std::move(e));
    }
    r.StatusText = in.ConsumeRandomLengthString();
    r.Success = in.ConsumeBool();
    const std::string text = testtool::to_json(r);
    check_text(text);
    bool ok = false;
    const bjson::value v = parse_strict(text, ok);
    FUZZ_CHECK(ok && v.is_object());
    const bjson::object& o = v.get_object();
    FUZZ_CHECK((keys_of(o) == std::vector<std::string>{"PortTests", "StatusText", "Success"}));
    check_string_value(o.at("StatusText"), r.StatusText);
    FUZZ_CHECK(o.at("Success").is_bool() && o.at("Success").get_bool() == r.Success);

    const bjson::value& list = o.at("PortTests");
    // An empty list must be written as null, not as []. The early return is needed because there
    // is then no array to walk.
    if (r.PortTests.empty()) {
        FUZZ_CHECK(list.is_null());
        return;
    }
    FUZZ_CHECK(list.is_array() && list.get_array().size() == r.PortTests.size());
    for (std::size_t i = 0; i < r.PortTests.size(); ++i) {
        const bjson::value& entry = list.get_array()[i];
        FUZZ_CHECK(entry.is_object());
        const bjson::object& eo = entry.get_object();
        FUZZ_CHECK((keys_of(eo) == std::vector<std::string>{"Port", "Send", "Received"}));
        // Boost.JSON keeps an integer that fits in 64 signed bits as int64, so any Port, negative
        // or extreme, must read back exactly and not as a double.
        FUZZ_CHECK(eo.at("Port").is_int64() && eo.at("Port").get_int64() == r.PortTests[i].Port);
        check_string_value(eo.at("Send"), r.PortTests[i].Send);
        check_string_value(eo.at("Received"), r.PortTests[i].Received);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_bytes(fuzz::as_text(data, size));

    // The provider starts again from the same bytes that check_bytes used whole. It takes flags
    // and numbers from the end of the data and strings from the front. Once the data runs out it
    // yields minimum values: empty input gives false here and zero entries, which checks the port
    // document with a null list.
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        check_alg_document(in);
    } else {
        check_port_document(in);
    }
    return 0;
}
