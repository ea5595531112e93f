/*
 * Collects the library's log messages in a bounded in-memory store and, when verbose, also prints
 * them to stderr. The library calls the lock hook, then a sink, which passes the text to Capture.
 * The readers take the same mutex themselves and return copies, so their results stay valid while
 * logging goes on.
 */
#include "liblog.h"

#include <cstdio>
#include <deque>
#include <mutex>

#include "safe_text.h"

namespace lprb_tools {

namespace {

// Once 256 messages are held, each new one pushes out the oldest.
constexpr size_t kKeep = 256;

std::mutex &Mutex() {
    static std::mutex m;
    return m;
}

// Guarded by Mutex(); a sink runs with it held (LPRBLog takes the lock hook
// around formatting and delivery).
std::deque<LibMessage> &Store() {
    static std::deque<LibMessage> s;
    return s;
}

}  // namespace

LibLog &LibLog::Get() {
    static LibLog instance;
    return instance;
}

LibLog::LibLog() {
    log_.pfnLock = &LibLog::Lock;
    LPRBLogFuncSet(&log_, LPRB_LOG_ERR, &LibLog::SinkErr);
    LPRBLogFuncSet(&log_, LPRB_LOG_DEBUG, &LibLog::SinkDebug);
}

void LibLog::SetVerbose(bool verbose) {
    std::lock_guard lock(Mutex());
    verbose_ = verbose;
}

// The value 1 locks and anything else unlocks, so calls must come in pairs on one thread.
int32_t LibLog::Lock(int32_t fLock) {
    if (fLock == 1)
        Mutex().lock();
    else
        Mutex().unlock();
    return 0;
}

int32_t LibLog::SinkErr(const char *msg) {
    Get().Capture(LPRB_LOG_ERR, msg);
    return 0;
}

int32_t LibLog::SinkDebug(const char *msg) {
    Get().Capture(LPRB_LOG_DEBUG, msg);
    return 0;
}

namespace {

// Without a default route every copy sent without choosing an interface
// fails the same way, on every query: shown once, with what it means.
bool IsUnreachableSend(const std::string &text) {
    return text.find("sendto error") != std::string::npos &&
           text.find("[Network is unreachable]") != std::string::npos;
}

}  // namespace

// Must not lock Mutex(): the hook already holds it and std::mutex is not recursive, so locking
// again would deadlock. That same lock guards verbose_ and unreachableShown_.
void LibLog::Capture(int level, const char *msg) {
    std::string text(msg);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (verbose_ && IsUnreachableSend(text)) {
        if (!unreachableShown_)
            std::fprintf(stderr,
                         "%s (no default route: the copy sent without choosing an interface is "
                         "dropped; further ones are not shown)\n",
                         SafeText(text).c_str());
        unreachableShown_ = true;
    } else if (verbose_) {
        std::fprintf(stderr, "%s\n", SafeText(text).c_str());
    }
    // Every message is stored, including those not printed, so Find and Messages do not depend on
    // verbosity.
    auto &store = Store();
    store.push_back({level, std::move(text)});
    if (store.size() > kKeep) store.pop_front();
}

void LibLog::Clear() {
    std::lock_guard lock(Mutex());
    Store().clear();
}

std::vector<LibMessage> LibLog::Messages() const {
    std::lock_guard lock(Mutex());
    return {Store().begin(), Store().end()};
}

// Searches from the newest message back, and returns an empty string if none matches.
std::string LibLog::Find(std::string_view needle) const {
    std::lock_guard lock(Mutex());
    const auto &store = Store();
    for (auto it = store.rbegin(); it != store.rend(); ++it)
        if (it->text.find(needle) != std::string::npos) return it->text;
    return {};
}

std::string_view WithoutSource(std::string_view msg) {
    // "<source>:<line> "
    size_t colon = msg.find(':');
    if (colon == std::string_view::npos || colon == 0) return msg;
    size_t i = colon + 1;
    size_t digits = i;
    while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9') ++i;
    if (i == digits || i >= msg.size() || msg[i] != ' ') return msg;
    for (size_t k = 0; k < colon; ++k) {
        char c = msg[k];
        if (!((c >= 'a' && c <= 'z') || c == '_')) return msg;
    }
    return msg.substr(i + 1);
}

// Uses the last '[': "a [x] b [y]" gives "y". A missing bracket gives an empty string.
std::string BracketText(std::string_view msg) {
    size_t open = msg.rfind('[');
    if (open == std::string_view::npos) return {};
    size_t close = msg.find(']', open);
    if (close == std::string_view::npos) return {};
    return std::string(msg.substr(open + 1, close - open - 1));
}

}  // namespace lprb_tools
