// Waiting in a tool's event loop: for descriptors, a timeout or a signal,
// without the race between looking at a signal flag and starting to wait.
//
// While a SignalWait lives, its signals are blocked except inside Wait(),
// which unblocks them atomically for the wait itself (ppoll): a signal that
// arrives between two waits is held and cuts the next wait short at once.
// The handlers only count; what a signal means is up to the loop.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>

namespace lprb_tools {

class SignalWait {
public:
    // Installs counting handlers for signals (no SA_RESTART) and blocks
    // them; the destructor restores the handlers and the mask.
    explicit SignalWait(std::initializer_list<int> signals);
    ~SignalWait();
    SignalWait(const SignalWait &) = delete;
    SignalWait &operator=(const SignalWait &) = delete;

    // Waits until a descriptor of fds is ready, the timeout passes
    // (nullopt: no timeout) or a signal arrives. The number of ready
    // descriptors (revents filled), 0 on timeout or signal, -1 on failure
    // (errno set).
    int Wait(std::span<pollfd> fds, std::optional<std::chrono::milliseconds> timeout);

    // How often sig arrived since the last Take(sig); resets the count.
    int Take(int sig);
    // True once any of the signals arrived (counts are not reset).
    bool Any() const;

private:
    struct Saved {
        int sig;
        struct sigaction action;
    };
    Saved saved_[4]{};
    int count_ = 0;
    sigset_t oldMask_{};
    sigset_t waitMask_{};
};

// A wait in whole milliseconds until `deadline`, never negative.
std::chrono::milliseconds Until(std::chrono::steady_clock::time_point deadline);

}  // namespace lprb_tools
