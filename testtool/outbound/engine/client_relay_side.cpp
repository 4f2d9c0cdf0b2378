#include <chrono>
#include <memory>
#include <mutex>

#include "testtool/outbound/engine/client_engine.hpp"
#include "testtool/outbound/error_texts.hpp"

namespace testtool::outbound_detail {

bool Engine::feed_body(Transfer& t, char* piece) {
    const platform::Result<std::size_t> n = read_body_piece(t.request, piece, upload_piece);
    bool resume = false;
    {
        std::lock_guard<std::mutex> hold(t.m);
        if (!n) {
            t.upload_failed = true;
            t.upload_error = n.error();
        } else if (*n > 0) {
            if (t.upload_pos > 0) {
                t.upload.erase(0, t.upload_pos);
                t.upload_pos = 0;
            }
            t.upload.append(piece, *n);
        } else {
            t.upload_end = true;
        }
        t.upload_wanted = t.upload_open() && t.upload_held() < upload_piece;
        if (t.send_paused) {
            t.send_paused = false;
            resume = !t.resume_posted;
            t.resume_posted = true;
        }
    }
    if (resume) post({Command::Kind::resume, t.shared_from_this()});
    return static_cast<bool>(n);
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
