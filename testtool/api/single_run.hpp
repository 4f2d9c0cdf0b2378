#pragma once
// One run at a time of a long probe: a second request while one runs is answered 409.
#include <atomic>
#include <memory>
#include <optional>

#include "platform/http_types.hpp"

namespace testtool {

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

private:
    std::atomic<bool> busy_{false};
};

// Status 409, "text/plain; charset=utf-8", "a run is already in progress" and a line end.
void respond_busy(platform::http::ResponseWriter& w);

}  // namespace testtool
