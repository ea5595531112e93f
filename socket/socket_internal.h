// Shared by the host list sources: the fixed paths and small owners.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lprb::hostlist {

inline constexpr char kPidPath[] = "/var/run/lanprobed.pid";
inline constexpr char kListPath[] = "/tmp/duvohosts.list";
inline constexpr char kMovedPath[] = "/tmp/duvohosts.list.tmp";

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int Release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Sleeps the whole time even when signals interrupt the wait.
inline void SleepSeconds(time_t seconds) noexcept {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace lprb::hostlist
