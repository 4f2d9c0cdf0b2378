/*
 * Serves one SIP message per TLS connection, with OpenSSL kept off the socket. TlsPump moves
 * encrypted bytes between the stream and two memory buffers, SipTlsReader collects the decrypted
 * bytes until a reply is found or the bound is passed, and handle drives both through handshake,
 * read, count, write and close. Accept loops run on detached threads that use the service by
 * reference, so it must outlive them. They share the gate, the TLS context and, under lock_, the
 * counts.
 */
#include "peer/sip_tls_service.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <thread>

#include "peer/gated_accept.hpp"
#include "peer/sip_variant_responder.hpp"
#include "platform/log.hpp"
#include "platform/sip_message.hpp"

namespace testpeer {
namespace {

// One TLS connection over a stream through memory buffers: what OpenSSL writes is sent,
// what it needs is received, all before one deadline and within a read budget.
class TlsPump {
public:
    TlsPump(SSL_CTX* context, platform::tcp::Stream& stream, platform::tcp::Clock::time_point deadline,
            std::size_t budget)
        : ssl_(SSL_new(context)), stream_(stream), deadline_(deadline), budget_(budget) {
        if (ssl_ == nullptr) return;
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        // BIO_free accepts a null pointer, so whichever buffer was made is freed. A null ssl_
        // marks the pump as unusable, and handshake then fails.
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            SSL_free(ssl_);
            ssl_ = nullptr;
            return;
        }
        out_ = out;
        // From here the SSL object owns both buffers and SSL_free releases them; out_ only
        // borrows.
        SSL_set_bio(ssl_, in, out);
        SSL_set_accept_state(ssl_);
    }
    ~TlsPump() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    TlsPump(const TlsPump&) = delete;
    TlsPump& operator=(const TlsPump&) = delete;

    bool handshake() {
        return ssl_ != nullptr && step([this] { return SSL_do_handshake(ssl_); }) > 0;
    }
    // Decrypted bytes into buffer: their count, 0 at the end or on failure.
    std::size_t read(char* buffer, std::size_t size) {
        const int got = step([&] { return SSL_read(ssl_, buffer, static_cast<int>(size)); });
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    bool write(std::string_view bytes) {
        return step([&] { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); }) > 0 &&
               flush();
    }
    void close() {
        if (ssl_ == nullptr) return;
        // Puts the closing alert in the outgoing buffer for flush to send; the client's own alert
        // is not waited for.
        SSL_shutdown(ssl_);
        flush();
    }

private:
    bool flush() {
        char chunk[4096];
        while (BIO_ctrl_pending(out_) > 0) {
            const int n = BIO_read(out_, chunk, sizeof chunk);
            if (n <= 0) break;
            if (!stream_.send_all(std::string_view(chunk, static_cast<std::size_t>(n)), deadline_)) return false;
        }
        return true;
    }
    bool feed() {
        char chunk[4096];
        if (budget_ == 0) return false;
        // Capped by the budget, so the encrypted bytes read can never pass it: with 1000 left, at
        // most 1000 are asked for.
        platform::Result<std::size_t> got = stream_.receive_some(chunk, std::min(sizeof chunk, budget_), deadline_);
        if (!got || *got == 0) return false;
        budget_ -= *got;
        return BIO_write(SSL_get_rbio(ssl_), chunk, static_cast<int>(*got)) == static_cast<int>(*got);
    }
    // Repeats one OpenSSL call until it succeeds. An empty incoming buffer shows up as
    // SSL_ERROR_WANT_READ, upon which feed fetches more and the call is made again; another error,
    // the deadline or a spent budget gives -1.
    template <class Op>
    int step(Op op) {
        for (;;) {
            const int r = op();
            // Sent before the result is looked at: a handshake call can want input while its own
            // output is waiting, and the client may send nothing more until it gets that.
            if (!flush()) return -1;
            if (r > 0) return r;
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !feed()) return -1;
        }
    }

    SSL* ssl_;
    BIO* out_ = nullptr;
    platform::tcp::Stream& stream_;
    platform::tcp::Clock::time_point deadline_;
    std::size_t budget_;
};

}  // namespace

std::string sip_tls_counts_text(const SipTlsCounts& c) {
    return "sip tls: answered " + std::to_string(c.answered) + ", refused " +
           std::to_string(c.refused) + ", incomplete " + std::to_string(c.incomplete);
}

std::optional<std::string> sip_tls_reply(std::string_view received, std::size_t max_message) {
    const std::optional<std::size_t> length = platform::sip::message_length(received);
    if (!length || *length > max_message) return std::nullopt;
    return sip_variant_reply(received.substr(0, *length), 0);
}

std::optional<std::string> SipTlsReader::add(std::string_view chunk) {
    if (done()) return std::nullopt;
    received_.append(chunk);
    // Parsed from the start each time, as a message can be split anywhere. A chunk that crosses
    // the bound is still tried: with a bound of 8192, 8000 bytes held and 1000 added, a request of
    // 8100 can still be answered.
    std::optional<std::string> answer = sip_tls_reply(received_, max_);
    answered_ = answer.has_value();
    return answer;
}

platform::Result<void> SipTlsService::listen(const platform::IpAddress& address, std::uint16_t port) {
    platform::Result<platform::tcp::Listener> listener = platform::tcp::listen({address, port});
    if (!listener) return platform::fail(listener.error());
    listeners_.push_back(std::move(*listener));
    return platform::ok();
}

SipTlsCounts SipTlsService::counts() const {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_;
}

SipTlsService::SipTlsService(SipTlsSettings settings, TlsIdentity identity)
    : settings_(std::move(settings)),
      identity_(std::move(identity)),
      gate_({.table = {.capacity = settings_.max_connections,
                       .per_source = settings_.max_per_source,
                       .min_share = 1},
             .rate = settings_.rate}) {}

void SipTlsService::handle(platform::tcp::Stream stream) {
    const auto deadline = platform::tcp::Clock::now() + settings_.time_limit;
    TlsPump tls(identity_.context.get(), stream, deadline, settings_.max_read);
    std::optional<std::string> answer;
    if (tls.handshake()) {
        SipTlsReader reader(settings_.max_message);
        char chunk[4096];
        while (!reader.done()) {
            const std::size_t got = tls.read(chunk, sizeof chunk);
            if (got == 0) break;
            // An answer makes the reader done, so the loop ends before a later chunk could
            // overwrite it.
            answer = reader.add(std::string_view(chunk, got));
        }
    }
    {
        // The lock ends with this block, so a slow client does not hold up the other threads'
        // counting.
        std::lock_guard<std::mutex> hold(lock_);
        ++(answer ? counts_.answered : counts_.incomplete);
    }
    if (answer) tls.write(*answer);
    tls.close();
}

void SipTlsService::accept_loop(platform::tcp::Listener& listener) {
    accept_gated(
        listener, gate_, [this](platform::tcp::Stream s) { handle(std::move(s)); },
        [this] {
            std::lock_guard<std::mutex> hold(lock_);
            ++counts_.refused;
        });
}

void SipTlsService::serve(std::chrono::seconds log_every) {
    for (platform::tcp::Listener& listener : listeners_) {
        // References into listeners_ stay good only while the vector does not grow, so listen must
        // not be called after this.
        std::thread([this, &listener] { accept_loop(listener); }).detach();
    }
    SipTlsCounts logged;
    for (;;) {
        std::this_thread::sleep_for(log_every);
        gate_.sweep(Clock::now());
        const SipTlsCounts now = counts();
        if (now == logged) continue;
        logged = now;
        platform::log::line(sip_tls_counts_text(logged));
    }
}

}  // namespace testpeer
