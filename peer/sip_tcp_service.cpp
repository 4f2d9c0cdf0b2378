/*
 * Reads one SIP message from each admitted connection and answers it. Every listener has its own
 * accept loop on a detached thread, where accept_gated is given handle for streams and a callback
 * that counts refusals. The threads share the gate and, under lock_, the counts, while the thread
 * in serve stays behind to sweep the gate and log. All of them use this object by reference, so it
 * must outlive them.
 */
#include "peer/sip_tcp_service.hpp"

#include <thread>

#include "peer/sip_alg.hpp"
#include "peer/gated_accept.hpp"
#include "peer/sip_variant_responder.hpp"
#include "platform/log.hpp"
#include "platform/sip_message.hpp"

namespace testpeer {

std::string sip_tcp_counts_text(const SipTcpCounts& c) {
    return "sip tcp: answered " + std::to_string(c.answered) + ", refused " +
           std::to_string(c.refused) + ", incomplete " + std::to_string(c.incomplete);
}

std::optional<std::string> sip_tcp_reply(std::string_view message,
                                          const platform::SocketAddress& source,
                                          const AlgSettings& alg) {
    if (!alg.rewrite) return sip_variant_reply(message, 0);
    platform::SocketAddress written = source;
    // Only the address is replaced; the port stays the one the message came from.
    if (alg.address) written.ip = *alg.address;
    return sip_variant_reply(sip_alg_rewrite(message, written), 0);
}

platform::Result<void> SipTcpService::listen(const platform::IpAddress& address,
                                             std::uint16_t port) {
    platform::Result<platform::tcp::Listener> listener = platform::tcp::listen({address, port});
    if (!listener) return platform::fail(listener.error());
    listeners_.push_back(std::move(*listener));
    return platform::ok();
}

SipTcpCounts SipTcpService::counts() const {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_;
}

SipTcpService::SipTcpService(SipTcpSettings settings)
    : settings_(std::move(settings)),
      gate_({.table = {.capacity = settings_.max_connections,
                       .per_source = settings_.max_per_source,
                       .min_share = 1},
             .rate = settings_.rate}) {}

void SipTcpService::handle(platform::tcp::Stream stream) {
    // One deadline covers all reads and the send, so a sender cannot stretch it by trickling
    // bytes.
    const auto deadline = platform::tcp::Clock::now() + settings_.time_limit;
    std::string message;
    char chunk[4096];
    std::optional<std::size_t> length;
    // The size is tested before a read, so the text can overshoot by one chunk: at 8192 bytes one
    // more read may bring it to 12288. The length is therefore checked against the bound again
    // below.
    while (!length && message.size() <= settings_.max_message) {
        platform::Result<std::size_t> got = stream.receive_some(chunk, sizeof chunk, deadline);
        if (!got || *got == 0) break;
        message.append(chunk, *got);
        length = platform::sip::message_length(message);
    }
    std::optional<std::string> answer;
    if (length && *length <= settings_.max_message && !settings_.silent) {
        answer = sip_tcp_reply(std::string_view(message).substr(0, *length),
                                stream.peer_address(), settings_.alg);
    }
    if (!settings_.silent) {
        // Counted before the send, so answered means that a reply was made, not that it arrived.
        std::lock_guard<std::mutex> hold(lock_);
        ++(answer ? counts_.answered : counts_.incomplete);
    }
    if (answer) (void)stream.send_all(*answer, deadline);
}

void SipTcpService::accept_loop(platform::tcp::Listener& listener) {
    accept_gated(
        listener, gate_, [this](platform::tcp::Stream s) { handle(std::move(s)); },
        [this] {
            std::lock_guard<std::mutex> hold(lock_);
            ++counts_.refused;
        });
}

void SipTcpService::serve(std::chrono::seconds log_every) {
    for (platform::tcp::Listener& listener : listeners_) {
        // The loops keep references into listeners_, and a later listen could move its elements,
        // so every listen call has to come before serve.
        std::thread([this, &listener] { accept_loop(listener); }).detach();
    }
    SipTcpCounts logged;
    for (;;) {
        std::this_thread::sleep_for(log_every);
        gate_.sweep(Clock::now());
        const SipTcpCounts now = counts();
        // The first comparison is with all zeros, so a service nobody has used logs nothing.
        if (now == logged) continue;
        logged = now;
        platform::log::line(sip_tcp_counts_text(logged));
    }
}

}  // namespace testpeer
