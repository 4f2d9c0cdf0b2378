#pragma once
// libcurl handles of finished transfers, kept for the next ones: a reused handle keeps its
// allocations and the options that are the same for every transfer.
#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace testtool::outbound_detail {

class HandleCache {
public:
    explicit HandleCache(std::size_t keep) : keep_(keep) {}
    ~HandleCache() {
        for (CURL* easy : spare_) curl_easy_cleanup(easy);
    }
    HandleCache(const HandleCache&) = delete;
    HandleCache& operator=(const HandleCache&) = delete;

    // A handle ready for a transfer's own options; nullptr when none can be made.
    CURL* take() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!spare_.empty()) {
                CURL* easy = spare_.back();
                spare_.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* easy) {
        curl_easy_reset(easy);
        std::lock_guard<std::mutex> hold(lock_);
        if (spare_.size() < keep_) {
            spare_.push_back(easy);
            return;
        }
        curl_easy_cleanup(easy);
    }

private:
    const std::size_t keep_;
    std::mutex lock_;
    std::vector<CURL*> spare_;
};

}  // namespace testtool::outbound_detail
