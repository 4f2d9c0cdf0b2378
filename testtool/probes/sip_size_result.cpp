#include "testtool/probes/sip_size_result.hpp"

#include "platform/json.hpp"

namespace testtool {
namespace {

using platform::json::Object;

std::optional<std::int64_t> as_int(const std::optional<std::size_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

void boolean_or_null(Object& o, std::string_view name, const std::optional<bool>& v) {
    std::string& out = o.key(name);
    if (v) {
        platform::json::append_bool(out, *v);
    } else {
        platform::json::append_null(out);
    }
}

}  // namespace

std::string to_json(const SipSizeResult& r) {
    std::string out;
    {
        Object o(out);
        o.array("Sizes", r.Sizes, [](std::string& rows, const SipSizeRow& row) {
            Object item(rows);
            item.integer("Size", static_cast<std::int64_t>(row.Size));
            item.text("Up", row.Up);
            item.text("Down", row.Down);
        });
        o.integer_or_null("LargestUp", as_int(r.LargestUp));
        o.integer_or_null("LargestDown", as_int(r.LargestDown));
        boolean_or_null(o, "FragmentsPassUp", r.FragmentsPassUp);
        boolean_or_null(o, "FragmentsPassDown", r.FragmentsPassDown);
        o.integer_or_null("PathMtuUp", as_int(r.PathMtuUp));
        o.integer_or_null("PathMtuDown", as_int(r.PathMtuDown));
        o.text("Error", r.Error);
    }
    return out;
}

}  // namespace testtool
