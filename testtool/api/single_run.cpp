/*
 * Turns away a request with 409 while another holds the ticket.
 */
#include "testtool/api/single_run.hpp"

#include <utility>

#include "testtool/api/text_response.hpp"

namespace testtool {

std::optional<SingleRun::Ticket> SingleRun::start_or_refuse(platform::http::ResponseWriter& w, std::string_view text) {
    std::optional<Ticket> ticket = try_start();
    if (!ticket) respond_text(w, 409, text);
    return ticket;
}

platform::http::Handler one_run_at_a_time(platform::http::Handler handler) {
    // Shared, so that copies of the returned handler still use one busy flag.
    auto single = std::make_shared<SingleRun>();
    return [single, handler = std::move(handler)](platform::http::ResponseWriter& w, platform::http::Request& r) {
        // The ticket lives until the lambda ends, so an exception from the handler frees it too.
        const std::optional<SingleRun::Ticket> ticket = single->start_or_refuse(w);
        if (ticket) handler(w, r);
    };
}

}  // namespace testtool
