/*
 * Tells the service manager that startup is done, by one connectionless datagram to the socket the
 * environment names. An unset or empty variable counts as success, so the daemon also runs without
 * a manager.
 */
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "files.h"

namespace lanprobed {

bool NotifyReady(std::string *error) {
    const char *env = std::getenv("NOTIFY_SOCKET");
    if (env == nullptr || env[0] == '\0') return true;
    const std::string_view name(env);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A name must leave one byte of sun_path free, so a path keeps its terminating NUL from the
    // zeroed addr.
    if ((name[0] != '/' && name[0] != '@') || name.size() >= sizeof addr.sun_path) {
        *error = "NOTIFY_SOCKET is no socket path: " + std::string(name);
        return false;
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract: no file, no terminating NUL
    // "/run/n" counts 6 + 1 bytes past the offset; "@n" counts 2, since extra bytes would become
    // part of an abstract name.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (name[0] == '@' ? 0 : 1));
    Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    constexpr std::string_view kReady = "READY=1";
    if (!sock.valid() || ::sendto(sock.get(), kReady.data(), kReady.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&addr), len) < 0) {
        *error = "READY=1 not sent to " + std::string(name) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace lanprobed
