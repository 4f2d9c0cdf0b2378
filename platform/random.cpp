/*
 * One 64-bit Mersenne Twister engine, started from seed 0, serves the whole process. Drawing
 * changes its state, so seed and uniform take the same lock.
 */
#include "platform/random.hpp"

#include <mutex>
#include <random>

namespace platform::random {
namespace {

struct Source {
    std::mutex lock;
    std::mt19937_64 engine{0};
};

Source& source() {
    static Source s;
    return s;
}

}  // namespace

void seed(std::int64_t value) {
    Source& s = source();
    std::lock_guard<std::mutex> hold(s.lock);
    s.engine.seed(static_cast<std::uint64_t>(value));
}

std::uint64_t uniform(std::uint64_t n) {
    Source& s = source();
    // Both bounds are inclusive: n = 6 gives 0 to 5.
    std::uniform_int_distribution<std::uint64_t> pick(0, n - 1);
    std::lock_guard<std::mutex> hold(s.lock);
    return pick(s.engine);
}

}  // namespace platform::random
