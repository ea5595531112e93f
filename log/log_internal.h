// Internal call-site helpers shared by every source of the library.
//
// Each translation unit defines `kLogSource` (its file name without the
// extension) before using these macros. A message is composed only when the
// context and the sink of its level are both set, so costly arguments such as
// strerror(errno) are evaluated only when they will be printed.
#pragma once

#include <cstring>

#include "lanprobe.h"

namespace lprb {

// Characters of a fixed-width text member for a "%.*s": never more than the
// member holds, whether or not the caller left a NUL in it.
template <size_t N>
int MemberTextLength(const char (&sz)[N]) noexcept {
    return static_cast<int>(strnlen(sz, N));
}

inline bool LogEnabled(const LPRB_LOG *log, int32_t level) noexcept {
    return log != nullptr && log->rgpfnLogFunc[level] != nullptr;
}

}  // namespace lprb

// "%s:%d <fmt>" at the given level, prefixed with the source and line.
#define LPRB_MSG(log, level, fmt, ...)                                                    \
    do {                                                                                  \
        if (::lprb::LogEnabled((log), (level)))                                           \
            LPRBLog((log), (level), "%s:%d " fmt, kLogSource, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define LPRB_ERR(log, fmt, ...) LPRB_MSG(log, LPRB_LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LPRB_DBG(log, fmt, ...) LPRB_MSG(log, LPRB_LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)

// Logs a refused argument with the exact condition text, then returns `ret`.
#define LPRB_CHECK(log, cond, text, ret)                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            LPRB_ERR(log, "Invaild Argument (%s)=[%d]\n", text, 0);             \
            return ret;                                                         \
        }                                                                       \
    } while (0)
