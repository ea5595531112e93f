// A log context whose sinks record every message with its level.
#pragma once

#include <string>
#include <vector>

#include "lanprobe.h"

namespace lprb_test {

struct LoggedMessage {
    int level;
    std::string text;
};

// Installs capture sinks for both levels in `log` on construction; the
// messages of every LogCapture alive land in the newest one.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    LPRB_LOG *log() { return &log_; }
    const std::vector<LoggedMessage> &messages() const { return messages_; }
    void clear() { messages_.clear(); }

    // Messages of one level, in order.
    std::vector<std::string> texts(int level) const;
    // True when some message of `level` contains `needle`.
    bool contains(int level, const std::string &needle) const;
    // Number of messages of `level` that contain `needle`.
    int count(int level, const std::string &needle) const;
    // Everything captured, one message per line, for failure output.
    std::string dump() const;

private:
    static int32_t SinkErr(const char *msg);
    static int32_t SinkDebug(const char *msg);

    LPRB_LOG log_{};
    std::vector<LoggedMessage> messages_;
    LogCapture *previous_ = nullptr;
};

// The exact text of the refused-argument message for a source and condition
// (the line number is not compared).
bool IsArgMessage(const std::string &text, const std::string &source, const std::string &condition);

}  // namespace lprb_test
