// Kernel interface queries: activity from the flags, the hardware address
// and the IPv4 addresses. Built into the shared library and the internal
// static one alike (no data is defined here), so that enumeration can make
// all its queries on one socket.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "iface_internal.h"
#include "lanprobe.h"
#include "log_internal.h"

namespace {

// Messages of the interface record's queries carry the record's source name.
constexpr char kLogSource[] = "iface";

using lprb::UniqueFd;

// The request names the interface by its first 15 characters at most: the
// name field holds 16 bytes with the NUL.
void SetRequestName(ifreq *pReq, const char *szName) noexcept {
    static_assert(sizeof pReq->ifr_name == IFNAMSIZ && IFNAMSIZ == 16);
    size_t len = strnlen(szName, sizeof pReq->ifr_name - 1);
    std::memcpy(pReq->ifr_name, szName, len);
    pReq->ifr_name[len] = '\0';
}

// A datagram socket for the interface queries; empty after the message when
// none can be opened.
UniqueFd OpenIoctlSocket(const LPRB_LOG *log) noexcept {
    UniqueFd sock = lprb::iface::OpenQuerySocket();
    if (!sock) {
        int err = errno;
        LPRB_ERR(log, "Open socket error:(%d)", err);
    }
    return sock;
}

// The address queries in the order they are made, each with the member it fills.
struct AddressQuery {
    unsigned long request;
    const char *name;
    uint32_t LPRB_NETIF::*member;
};
constexpr AddressQuery kAddressQueries[] = {
    {SIOCGIFADDR, "SIOCGIFADDR", &LPRB_NETIF::ulIP},
    {SIOCGIFBRDADDR, "SIOCGIFBRDADDR", &LPRB_NETIF::ulBroadCast},
    {SIOCGIFNETMASK, "SIOCGIFNETMASK", &LPRB_NETIF::ulMask},
};

uint32_t RequestAddress(const ifreq &req) noexcept {
    sockaddr_in sin;
    static_assert(sizeof sin <= sizeof req.ifr_addr);
    std::memcpy(&sin, &req.ifr_addr, sizeof sin);
    return sin.sin_addr.s_addr;
}

constexpr unsigned short kActiveNeed = IFF_UP | IFF_RUNNING;
constexpr unsigned short kActiveDeny = IFF_LOOPBACK | IFF_POINTOPOINT | IFF_SLAVE;
static_assert(kActiveNeed == 0x41 && kActiveDeny == 0x818);

}  // namespace

namespace lprb::iface {

UniqueFd OpenQuerySocket() noexcept {
    return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

int32_t QueryActive(const LPRB_LOG *log, int sockGiven, const char *szIf) noexcept {
    LPRB_CHECK(log, nullptr != szIf, "(((void *)0) != szIf)", -1);

    const UniqueFd own = sockGiven < 0 ? OpenIoctlSocket(log) : UniqueFd();
    const int sock = sockGiven < 0 ? own.get() : sockGiven;
    if (sock < 0) return -1;
    ifreq req{};
    SetRequestName(&req, szIf);
    if (::ioctl(sock, SIOCGIFFLAGS, &req) < 0) {
        int err = errno;
        LPRB_ERR(log, "ioctl(SIOCGIFFLAGS) error:(%d)", err);
        return -1;
    }
    const auto flags = static_cast<unsigned short>(req.ifr_flags);
    if ((flags & kActiveNeed) == kActiveNeed && (flags & kActiveDeny) == 0) return 0;
    return -1;
}

int32_t QueryNetSetting(const LPRB_LOG *log, int sockGiven, LPRB_NETIF *pNetIf) noexcept {
    LPRB_CHECK(log, nullptr != pNetIf, "((void *)0) != pNetIf", -1);

    const UniqueFd own = sockGiven < 0 ? OpenIoctlSocket(log) : UniqueFd();
    const int sock = sockGiven < 0 ? own.get() : sockGiven;
    if (sock < 0) return -1;
    ifreq req{};
    SetRequestName(&req, pNetIf->szName);
    req.ifr_addr.sa_family = AF_INET;

    if (::ioctl(sock, SIOCGIFHWADDR, &req) < 0) {
        int err = errno;
        LPRB_ERR(log, "ioctl SIOCGIFHWADDR %.*s error:(%d)", lprb::MemberTextLength(pNetIf->szName),
                 pNetIf->szName, err);
        return -1;
    }
    static_assert(sizeof pNetIf->rgbMac == 6 && sizeof req.ifr_hwaddr.sa_data >= 6);
    std::memcpy(pNetIf->rgbMac, req.ifr_hwaddr.sa_data, sizeof pNetIf->rgbMac);

    // The addresses; a failure leaves the interface inactive.
    for (const AddressQuery &q : kAddressQueries) {
        if (::ioctl(sock, q.request, &req) < 0) {
            int err = errno;
            pNetIf->fActive = 0;
            LPRB_ERR(log, "ioctl %s %.*s error:(%d)", q.name,
                     lprb::MemberTextLength(pNetIf->szName), pNetIf->szName, err);
            return -1;
        }
        pNetIf->*q.member = RequestAddress(req);
    }
    return 0;
}

}  // namespace lprb::iface
