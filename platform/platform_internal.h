// Helpers shared by the sources of the platform library.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <utility>

namespace duvo {

// A file descriptor with one owner; closed on every path.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int Release() noexcept { return std::exchange(fd_, -1); }
    void Reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Allocation of the list and hash code; honours DUVOTestFailAlloc.
void *Malloc(size_t size) noexcept;
void *Realloc(void *p, size_t size) noexcept;
// A NUL-terminated copy of `len` bytes of `src`, or null.
char *CopyText(const char *src, size_t len) noexcept;

}  // namespace duvo
