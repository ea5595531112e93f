// Shared by the host list sources: the fixed paths and a sleep.
#pragma once

#include <time.h>

#include <cerrno>

namespace lprb::hostlist {

inline constexpr char kPidPath[] = "/var/run/lanprobed.pid";
inline constexpr char kListPath[] = "/tmp/duvohosts.list";
inline constexpr char kMovedPath[] = "/tmp/duvohosts.list.tmp";

// Sleeps the whole time even when signals interrupt the wait.
inline void SleepSeconds(time_t seconds) noexcept {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace lprb::hostlist
