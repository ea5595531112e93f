// Small I/O helpers for the tools: whole-input reads with a size bound, and
// an owner for file descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lprb_tools {

// Owns one file descriptor; closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// All of a file ("-": standard input). Throws ToolError when it cannot be
// read or holds more than maxBytes.
std::string ReadInput(const std::string &path, size_t maxBytes);

// "12 34 56 78 ..." with 16 bytes a line, newline-terminated.
std::string ToHex(std::span<const uint8_t> bytes);
// Hex digits in pairs; white space and ':' between pairs are ignored.
// Throws ToolError naming the first bad character.
std::vector<uint8_t> ParseHex(std::string_view text);

}  // namespace lprb_tools
