#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/recording_writer.hpp"
#include "testtool/api/single_run.hpp"

namespace {

// A run that holds the probe until released: a request meanwhile is refused without reaching
// the handler, and the next request after the run's end is served.
TEST(OneRunAtATime, RefusesWhileARunHoldsTheProbeThenServesTheNext) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int runs = 0;
    auto handler = testtool::one_run_at_a_time([&](platform::http::ResponseWriter& w, platform::http::Request&) {
        if (++runs == 1) {
            entered.set_value();
            released.wait();
        }
        w.write("ran");
    });

    testsupport::RecordingWriter first;
    std::thread running([&] {
        platform::http::Request r;
        handler(first, r);
    });
    entered.get_future().wait();

    testsupport::RecordingWriter refused;
    platform::http::Request r;
    handler(refused, r);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "a run is already in progress\n");
    EXPECT_EQ(refused.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(runs, 1);

    release.set_value();
    running.join();
    EXPECT_EQ(first.body, "ran");

    testsupport::RecordingWriter next;
    handler(next, r);
    EXPECT_EQ(next.body, "ran");
    EXPECT_EQ(runs, 2);
}

// A handler that throws lets go of the probe: the server's guard answers, the next run starts.
TEST(OneRunAtATime, AThrowingRunFreesTheProbe) {
    bool throw_now = true;
    auto handler = testtool::one_run_at_a_time([&](platform::http::ResponseWriter& w, platform::http::Request&) {
        if (throw_now) throw std::runtime_error("probe failed");
        w.write("ran");
    });
    testsupport::RecordingWriter w;
    platform::http::Request r;
    EXPECT_THROW(handler(w, r), std::runtime_error);
    throw_now = false;
    testsupport::RecordingWriter again;
    handler(again, r);
    EXPECT_EQ(again.body, "ran");
}

}  // namespace
