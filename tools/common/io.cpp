/*
 * Moves bytes between files, hex text and memory for the tools, reporting bad input by throwing
 * ToolError. A file opened by ReadInput belongs to a UniqueFd, so the descriptor is closed on the
 * error paths as well.
 */
#include "io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"

namespace lprb_tools {

UniqueFd &UniqueFd::operator=(UniqueFd &&o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ReadInput(const std::string &path, size_t maxBytes) {
    const bool stdinInput = path == "-";
    const std::string name = stdinInput ? "stdin" : path;
    UniqueFd owned;
    // Standard input is used without an owner, so it stays open after the read.
    int fd = STDIN_FILENO;
    if (!stdinInput) {
        owned = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!owned) throw ToolError(fmt::format("{}: {}", name, std::strerror(errno)));
        fd = owned.get();
    }
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            throw ToolError(fmt::format("{}: {}", name, std::strerror(errno)));
        }
        if (n == 0) break;
        // Tested before appending, so data stays within the limit; exactly maxBytes is accepted.
        if (data.size() + static_cast<size_t>(n) > maxBytes)
            throw ToolError(fmt::format("{}: more than {} bytes", name, maxBytes));
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// Seventeen bytes give two lines, and empty input gives an empty string without a newline.
std::string ToHex(std::span<const uint8_t> bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += fmt::format("{:02x}", bytes[i]);
        out += (i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ';
    }
    return out;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<uint8_t> ParseHex(std::string_view text) {
    std::vector<uint8_t> out;
    // Holds the first digit of a pair, or -1 between pairs. For "4a" it becomes 4, then 4 << 4 |
    // 10 gives 0x4a.
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') {
            // Separators may stand only between pairs, so "12:34" parses and "1 2" is refused.
            if (high >= 0)
                throw ToolError(fmt::format("bad hex input: lone digit before offset {}", i));
            continue;
        }
        int d = HexDigit(c);
        if (d < 0) {
            throw ToolError(fmt::format("bad hex input: {} at offset {} is not a hex digit",
                                        (c >= 0x20 && c < 0x7f)
                                            ? fmt::format("'{}'", c)
                                            : fmt::format("byte 0x{:02x}", static_cast<uint8_t>(c)),
                                        i));
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) throw ToolError("bad hex input: odd number of hex digits");
    return out;
}

}  // namespace lprb_tools
