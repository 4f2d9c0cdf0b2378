#include <chrono>
#include <memory>
#include <mutex>

#include "testtool/outbound/client_engine.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool::outbound_detail {

bool Engine::feed_body(Transfer& t, char* piece) {
    const std::ptrdiff_t n = t.request.read_body ? t.request.read_body(piece, upload_piece) : 0;
    const bool gone = n < 0 && is_cancelled(t.request);
    bool resume = false;
    {
        std::lock_guard<std::mutex> hold(t.m);
        if (n > 0) {
            if (t.upload_pos > 0) {
                t.upload.erase(0, t.upload_pos);
                t.upload_pos = 0;
            }
            t.upload.append(piece, static_cast<std::size_t>(n));
        } else if (n == 0) {
            t.upload_end = true;
        } else {
            t.upload_failed = true;
            t.upload_error = std::string(gone ? cancelled_text : body_read_failed_text);
        }
        t.upload_wanted = t.upload_open() && t.upload_held() < upload_piece;
        if (t.send_paused) {
            t.send_paused = false;
            resume = !t.resume_posted;
            t.resume_posted = true;
        }
    }
    if (resume) post({Command::Kind::resume, t.shared_from_this()});
    return n >= 0;
}

void Engine::wait(Transfer& t) {
    std::unique_ptr<char[]> piece;
    bool cancel_posted = false;
    std::unique_lock<std::mutex> lock(t.m);
    while (!t.done) {
        if (t.upload_wanted && t.upload_open()) {
            lock.unlock();
            if (!piece) piece = std::make_unique_for_overwrite<char[]>(upload_piece);
            feed_body(t, piece.get());
            lock.lock();
            continue;
        }
        if (t.changed.wait_for(lock, std::chrono::milliseconds(cancel_check_ms)) == std::cv_status::timeout && !cancel_posted) {
            lock.unlock();
            if (is_cancelled(t.request)) {
                cancel_posted = true;
                post({Command::Kind::cancel, t.shared_from_this()});
            }
            lock.lock();
        }
    }
}

}  // namespace testtool::outbound_detail
