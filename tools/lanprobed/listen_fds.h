// Sockets handed over by the service manager (socket activation): when
// LISTEN_PID names this process, LISTEN_FDS descriptors from 3 on are ours.
// The variables are removed once read, so that no child takes them for its
// own; the descriptors get FD_CLOEXEC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lanprobed {

struct ActivatedSocket {
    int fd = -1;          // a bound IPv4 UDP socket
    uint16_t port = 0;    // its local port
    std::string address;  // its local address, dotted
};

// nullopt with *error empty: not socket-activated (the daemon binds itself).
// nullopt with *error: activated, but not with exactly one bound IPv4 UDP
// socket (what was handed over is said).
std::optional<ActivatedSocket> TakeActivatedSocket(std::string *error);

}  // namespace lanprobed
