// A per-window message budget, so that a flood of bad datagrams cannot flood
// the system log as well.
#pragma once

#include <chrono>
#include <cstddef>

namespace lanprobed {

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    LogLimiter(size_t budget, Clock::duration window) : budget_(budget), window_(window) {}

    // True when a message may go out now. When a new window opens after
    // messages were held back, *suppressed receives their number (once),
    // so the caller can say how many were dropped; otherwise it gets 0.
    // *firstHeld (when given) tells that this is the first message held back
    // in the current window, so the caller can say that holding began.
    bool Allow(Clock::time_point now, size_t *suppressed, bool *firstHeld = nullptr) {
        if (firstHeld) *firstHeld = false;
        *suppressed = 0;
        if (!started_ || now - windowStart_ >= window_) {
            started_ = true;
            windowStart_ = now;
            used_ = 0;
            *suppressed = held_;
            held_ = 0;
        }
        if (used_ < budget_) {
            ++used_;
            return true;
        }
        if (firstHeld) *firstHeld = held_ == 0;
        ++held_;
        return false;
    }

private:
    size_t budget_;
    Clock::duration window_;
    bool started_ = false;
    Clock::time_point windowStart_{};
    size_t used_ = 0;
    size_t held_ = 0;
};

}  // namespace lanprobed
