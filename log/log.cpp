// Log context and the default sinks.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "lanprobe.h"

namespace {

// Composes a printf-style message on the stack and hands it to the sink registered for its level
// in the caller's context. The setter fills the slot that LPRBLog later reads, and an optional
// lock callback brackets formatting and delivery. The default sinks at the end match the slot type
// and write to stdout or syslog.
constexpr int kLogBufferSize = 8192;

// Levels 1 and 2 only. The unsigned view of the level is taken before the
// subtraction, so INT32_MIN and the other negative levels cannot overflow it.
bool ValidLevel(int32_t level) noexcept { return static_cast<uint32_t>(level) - 1U <= 1U; }

}  // namespace

extern "C" {

LPRB_API int32_t LPRBLogFuncSet(LPRB_LOG *log, int32_t level, LPRB_PFN_LOG pfnLogFunc) {
    if (log == nullptr || !ValidLevel(level)) return -1;
    // A null function is accepted and turns the level off, since LPRBLog returns 0 on an empty
    // slot.
    log->rgpfnLogFunc[level] = pfnLogFunc;
    return 0;
}

LPRB_API LPRB_PFN_LOG LPRBLogFuncGet(const LPRB_LOG *log, int32_t level) {
    if (log == nullptr || !ValidLevel(level)) return nullptr;
    return log->rgpfnLogFunc[level];
}

LPRB_API int32_t LPRBLogLock(const LPRB_LOG *log, int32_t fLock) {
    if (log == nullptr) return -1;
    if (log->pfnLock == nullptr) return 0;
    return log->pfnLock(fLock);
}

LPRB_API int32_t LPRBLog(const LPRB_LOG *log, int32_t level, const char *format, ...) {
    if (log == nullptr || !ValidLevel(level) || format == nullptr) return -1;
    LPRB_PFN_LOG sink = log->rgpfnLogFunc[level];
    if (sink == nullptr) return 0;
    // Only -1 counts as a refused lock. Past this point every path must reach the unlock below.
    if (LPRBLogLock(log, 1) == -1) return -1;

    char buffer[kLogBufferSize];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 8191 characters plus the NUL, and the cut message is still delivered.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';

    // The sink runs with the lock held and must copy the text if it keeps it, because the buffer
    // dies on return.
    int32_t result = sink(buffer);
    LPRBLogLock(log, 0);
    return result;
}

LPRB_API int32_t LPRBLogDefConsole(const char *szMsg) {
    if (szMsg != nullptr) std::fputs(szMsg, stdout);
    return 0;
}

LPRB_API int32_t LPRBLogDefSyslogDebug(const char *szMsg) {
    // The fixed "%s" keeps percent signs in the message from being read as conversions.
    syslog(LOG_DEBUG, "%s", szMsg != nullptr ? szMsg : "");
    return 0;
}

LPRB_API int32_t LPRBLogDefSyslogErr(const char *szMsg) {
    syslog(LOG_ERR, "%s", szMsg != nullptr ? szMsg : "");
    return 0;
}

}  // extern "C"
