#include "port_claim.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace lanprobed {
namespace {

socklen_t NameOf(uint16_t port, sockaddr_un *addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    // Abstract: the name begins with a NUL byte and is no file.
    const int n = std::snprintf(addr->sun_path + 1, sizeof addr->sun_path - 1,
                                "lanprobed-udp-port-%u", static_cast<unsigned>(port));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

bool TrustedUid(uid_t uid) {
    if (uid == 0 || uid == ::geteuid()) return true;
    passwd pw{};
    passwd *found = nullptr;
    char buf[1024];
    return ::getpwnam_r("lanprobe", &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
           found->pw_uid == uid;
}

}  // namespace

std::optional<PortClaim> PortClaim::Take(uint16_t port, std::string *error, std::string *note) {
    note->clear();
    sockaddr_un addr{};
    const socklen_t len = NameOf(port, &addr);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *error = std::string("cannot claim the port: socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), len) == 0) {
        if (::listen(fd.get(), 16) != 0) {
            *error = std::string("cannot claim the port: listen: ") + std::strerror(errno);
            return std::nullopt;
        }
        return PortClaim(std::move(fd));
    }
    if (errno != EADDRINUSE) {
        *error = std::string("cannot claim the port: bind: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Who holds it: the credentials its holder had when it began to listen.
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ucred holder{};
    socklen_t credLen = sizeof holder;
    const bool known =
        probe.valid() &&
        ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), len) == 0 &&
        ::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &holder, &credLen) == 0;
    if (known && TrustedUid(holder.uid)) {
        *error = "another lanprobed (pid " + std::to_string(holder.pid) +
                 ") collects the answers on UDP port " + std::to_string(port) +
                 ": one daemon a port (a scan may share the port, a second daemon may not)";
        return std::nullopt;
    }
    *note = known ? "the claim on UDP port " + std::to_string(port) + " is held by pid " +
                        std::to_string(holder.pid) + " of uid " + std::to_string(holder.uid) +
                        ", no lanprobed's: ignored"
                  : "the claim on UDP port " + std::to_string(port) +
                        " is held by a program that does not say who it is: ignored";
    return PortClaim(Fd());
}

void PortClaim::Drain() const {
    if (!fd_.valid()) return;
    for (;;) {
        const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        ::close(c);
    }
}

}  // namespace lanprobed
