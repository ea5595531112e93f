/*
 * Takes over the one UDP socket that a service manager may have opened for this process.
 * TakeActivatedSocket reads the environment, drops the variables, and then checks in turn the pid,
 * the number of sockets, the descriptor and what it is bound to. An empty *error tells the caller
 * to bind a socket itself; a filled one tells it that the handover was wrong.
 */
#include "listen_fds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace lanprobed {
namespace {

constexpr int kFirstFd = 3;  // SD_LISTEN_FDS_START

// A decimal number without sign or leading junk; nullopt otherwise.
std::optional<unsigned long> Number(const char *text) {
    // strtoul by itself skips leading blanks and accepts a sign, turning "-1" into a huge number,
    // so the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return v;
}

}  // namespace

std::optional<ActivatedSocket> TakeActivatedSocket(std::string *error) {
    error->clear();
    const std::optional<unsigned long> pid = Number(std::getenv("LISTEN_PID"));
    const char *fdsText = std::getenv("LISTEN_FDS");
    // Converted before the unsetenv calls, since the text from getenv may not outlive them.
    const std::optional<unsigned long> count = Number(fdsText);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Variables inherited from another process name a different pid; that is no error, so *error
    // stays empty.
    if (!pid || *pid != static_cast<unsigned long>(::getpid())) return std::nullopt;
    if (!count || *count == 0) return std::nullopt;
    if (*count != 1) {
        *error = "the service manager handed over " + std::to_string(*count) +
                 " sockets; lanprobed takes exactly one (check lanprobe.socket)";
        return std::nullopt;
    }
    const int fd = kFirstFd;
    // Reading the flags also shows whether the descriptor is open at all.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        *error = std::string("the socket handed over (descriptor 3) is not open: ") +
                 std::strerror(errno);
        return std::nullopt;
    }
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_in local{};
    socklen_t alen = sizeof local;
    // getsockname also succeeds on an unbound socket, which then reports port 0, so the port is
    // tested as well.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &alen) != 0 ||
        local.sin_family != AF_INET || local.sin_port == 0) {
        *error =
            "the socket handed over (descriptor 3) is no bound IPv4 UDP socket (check "
            "lanprobe.socket: ListenDatagram=0.0.0.0:1234)";
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return ActivatedSocket{fd, ntohs(local.sin_port), text};
}

}  // namespace lanprobed
