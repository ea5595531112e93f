/*
 * Records log messages in memory so that tests can search them. The sinks are plain functions
 * without an object, so a thread-local pointer tells them which capture receives a message.
 * Construction makes a capture current and destruction restores the one before, so captures must
 * be destroyed in reverse order on the thread that created them.
 */
#include "log_capture.h"

#include <cctype>

namespace lprb_test {
namespace {
thread_local LogCapture *g_current = nullptr;
}

LogCapture::LogCapture() : previous_(g_current) {
    g_current = this;
    log_.rgpfnLogFunc[LPRB_LOG_ERR] = &SinkErr;
    log_.rgpfnLogFunc[LPRB_LOG_DEBUG] = &SinkDebug;
}

LogCapture::~LogCapture() { g_current = previous_; }

int32_t LogCapture::SinkErr(const char *msg) {
    // A message logged on a thread without a capture is dropped.
    if (g_current != nullptr) g_current->messages_.push_back({LPRB_LOG_ERR, msg});
    return 0;
}

int32_t LogCapture::SinkDebug(const char *msg) {
    if (g_current != nullptr) g_current->messages_.push_back({LPRB_LOG_DEBUG, msg});
    return 0;
}

std::vector<std::string> LogCapture::texts(int level) const {
    std::vector<std::string> out;
    for (const auto &m : messages_)
        if (m.level == level) out.push_back(m.text);
    return out;
}

bool LogCapture::contains(int level, const std::string &needle) const { return count(level, needle) > 0; }

int LogCapture::count(int level, const std::string &needle) const {
    int n = 0;
    for (const auto &m : messages_)
        if (m.level == level && m.text.find(needle) != std::string::npos) ++n;
    return n;
}

std::string LogCapture::dump() const {
    std::string out;
    for (const auto &m : messages_) out += "[" + std::to_string(m.level) + "] " + m.text + (m.text.ends_with('\n') ? "" : "\n");
    return out;
}

bool IsArgMessage(const std::string &text, const std::string &source, const std::string &condition) {
    const std::string prefix = source + ":";
    if (text.rfind(prefix, 0) != 0) return false;
    std::size_t pos = prefix.size();
    // With source "a.c" and condition "p", the text "a.c:12 Invaild Argument (p)=[0]" plus a
    // newline fits. At least one digit is required.
    std::size_t digits = 0;
    while (pos + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[pos + digits]))) ++digits;
    if (digits == 0) return false;
    return text.substr(pos + digits) == " Invaild Argument (" + condition + ")=[0]\n";
}

}  // namespace lprb_test
