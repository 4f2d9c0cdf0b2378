#pragma once
// How many of the server's event loops serve connections: more while the running ones stay
// busy and one more serves more requests a second, fewer once they mostly sleep.
#include <cstdint>

namespace platform::http {

// One window of the loops that ran in it.
struct LoopSample {
    double seconds = 0;         // the window's length
    std::uint64_t served = 0;   // events the loops served in it
    double busy = 0;            // mean share of the window the loops spent serving, 0 to 1
};

class LoopSizer {
public:
    // Between least and most loops (least at least 1), least at first.
    LoopSizer(unsigned least, unsigned most);

    // The loops for the next window after this one's figures. A loop is added while the
    // running ones are busy; the window after the next one tells whether it served more, and
    // if not it goes again and no loop is tried for a while.
    unsigned step(const LoopSample& s);
    unsigned active() const { return active_; }

    static constexpr double busy_to_grow = 0.85;
    static constexpr double busy_to_shrink = 0.3;
    static constexpr double gain_to_keep = 1.05;  // a loop added stays for over 5 % more served
    static constexpr unsigned hold_windows = 25;  // after a loop that did not pay

private:
    enum class Phase { steady, settling, judging };
    unsigned least_;
    unsigned most_;
    unsigned active_;
    Phase phase_ = Phase::steady;
    double before_ = 0;  // served a second before the loop was added
    unsigned hold_ = 0;
};

}  // namespace platform::http
