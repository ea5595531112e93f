// What the network benchmarks share: entering namespaces of their own (a
// user namespace too when plain unshare is refused, with this user mapped to
// root in it) and the answer datagram they all send.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace lprb_bench {

inline bool WriteText(const char *path, const char *text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, text, std::strlen(text));
    ::close(fd);
    return n == static_cast<ssize_t>(std::strlen(text));
}

// Unshares `flags` (CLONE_NEWNET and more) for the whole process. Empty on
// success, else why not.
inline std::string Unshare(int flags) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0 && ::unshare(flags) == 0) return {};
    if (::unshare(flags | CLONE_NEWUSER) != 0)
        return std::string("unshare refused: ") + std::strerror(errno);
    char map[64];
    WriteText("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
    if (!WriteText("/proc/self/uid_map", map)) return "uid_map";
    std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
    if (!WriteText("/proc/self/gid_map", map)) return "gid_map";
    return {};
}

// A small answer: the two required fields, a name, a MAC, a version and one
// more integer.
inline std::vector<uint8_t> AnswerPacket() {
    std::vector<uint8_t> p(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    auto field = [&](uint8_t id, const std::vector<uint8_t> &v) {
        p.push_back(id);
        p.push_back(static_cast<uint8_t>(v.size()));
        p.insert(p.end(), v.begin(), v.end());
    };
    auto text = [](const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
    field(0x01, {2, 0, 0, 0});
    field(0xa4, {0, 0, 2, 0});
    field(0x11, text("storage-host-01"));
    field(0x7c, text("02:00:00:00:00:01"));
    field(0x19, text("1.2.3-build42"));
    field(0x10, {1, 0, 0, 0});
    return p;
}

}  // namespace lprb_bench
