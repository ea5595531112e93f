/*
 * Counts signals in handlers and lets them in only during ppoll. The constructor installs the
 * handlers and blocks the signals in the calling thread, Wait sleeps with them unblocked, and the
 * loop then asks Any or Take what came. The counts are one process-wide array, shared by all
 * SignalWait objects.
 */
#include "wait.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace lprb_tools {

namespace {

// Signal counts: the one thing a handler may touch.
volatile std::sig_atomic_t g_signalCount[NSIG] = {};

void Count(int sig) {
    if (sig > 0 && sig < NSIG) g_signalCount[sig] = g_signalCount[sig] + 1;
}

}  // namespace

SignalWait::SignalWait(std::initializer_list<int> signals) {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : signals) {
        if (count_ == static_cast<int>(sizeof saved_ / sizeof saved_[0])) break;
        struct sigaction sa {};
        sa.sa_handler = Count;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        saved_[count_].sig = sig;
        sigaction(sig, &sa, &saved_[count_].action);
        ++count_;
        sigaddset(&block, sig);
    }
    pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    // Taking the signals out of the old mask lets them in during the wait even if the caller had
    // them blocked before.
    waitMask_ = oldMask_;
    for (int sig : signals) sigdelset(&waitMask_, sig);
}

SignalWait::~SignalWait() {
    for (int i = 0; i < count_; ++i) sigaction(saved_[i].sig, &saved_[i].action, nullptr);
    // The old handlers are back by now, so a signal still held goes to them once it is unblocked.
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

int SignalWait::Wait(std::span<pollfd> fds, std::optional<std::chrono::milliseconds> timeout) {
    timespec ts{};
    if (timeout) {
        const auto ms = timeout->count() < 0 ? 0 : timeout->count();
        ts.tv_sec = static_cast<time_t>(ms / 1000);
        ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    }
    const int n = ::ppoll(fds.data(), fds.size(), timeout ? &ts : nullptr, &waitMask_);
    // A signal looks like a timeout to the caller; the counts tell them apart.
    if (n < 0 && errno == EINTR) return 0;
    return n;
}

int SignalWait::Take(int sig) {
    if (sig <= 0 || sig >= NSIG) return 0;
    const int n = g_signalCount[sig];
    g_signalCount[sig] = 0;
    return n;
}

bool SignalWait::Any() const {
    for (int i = 0; i < count_; ++i)
        if (g_signalCount[saved_[i].sig] != 0) return true;
    return false;
}

std::chrono::milliseconds Until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
    // Rounds up, so 0.3 ms left gives 1 ms rather than a zero wait that would spin the loop.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

}  // namespace lprb_tools
