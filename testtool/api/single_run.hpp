#pragma once
// One run at a time of a long probe: a second request while one runs is answered 409.
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http_types.hpp"

namespace testtool {

// The answer to a request that comes while another run holds the probe.
inline constexpr std::string_view busy_text = "a run is already in progress";

class SingleRun {
public:
    // Held for the length of a run; the next run may start once it is gone.
    class Ticket {
    public:
        explicit Ticket(std::atomic<bool>* busy) : busy_(busy) {}
        Ticket(Ticket&& other) noexcept : busy_(other.busy_) { other.busy_ = nullptr; }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (busy_ != nullptr) busy_->store(false);
        }

    private:
        std::atomic<bool>* busy_;
    };

    // A ticket, or nullopt while another run holds one.
    std::optional<Ticket> try_start() {
        bool expected = false;
        if (!busy_.compare_exchange_strong(expected, true)) return std::nullopt;
        return Ticket(&busy_);
    }

    // A ticket, or nullopt with the request answered 409 with text and a line end.
    std::optional<Ticket> start_or_refuse(platform::http::ResponseWriter& w, std::string_view text = busy_text);

private:
    std::atomic<bool> busy_{false};
};

// The handler, run for one request at a time; the others meanwhile are answered 409 with
// busy_text.
platform::http::Handler one_run_at_a_time(platform::http::Handler handler);

}  // namespace testtool
