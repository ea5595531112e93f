// The library's messages, as a tool sees them: always captured (the last
// few, to explain a failure in one line), and echoed on stderr when the user
// asked for --verbose. One process-wide context; its lock hook makes it safe
// to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lanprobe.h"

namespace lprb_tools {

struct LibMessage {
    int level;
    std::string text;  // without the trailing newline
};

class LibLog {
public:
    static LibLog &Get();

    LPRB_LOG *log() { return &log_; }
    void SetVerbose(bool verbose);
    bool verbose() const { return verbose_; }

    // Forgets what was captured so far.
    void Clear();
    // The captured messages, oldest first.
    std::vector<LibMessage> Messages() const;
    // The newest captured message containing needle, or empty.
    std::string Find(std::string_view needle) const;

private:
    LibLog();
    static int32_t Lock(int32_t fLock);
    static int32_t SinkErr(const char *msg);
    static int32_t SinkDebug(const char *msg);
    void Capture(int level, const char *msg);

    LPRB_LOG log_{};
    bool verbose_ = false;
    bool unreachableShown_ = false;  // guarded like the store
};

// "udp:123 bind(...)" -> "bind(...)": the message without its source prefix.
std::string_view WithoutSource(std::string_view msg);
// The text between the last '[' and the following ']' (strerror in the
// library's system-call messages), or empty.
std::string BracketText(std::string_view msg);

}  // namespace lprb_tools
