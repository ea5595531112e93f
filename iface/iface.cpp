// Interface record, kernel interface queries, enumeration entry and dump.
#include <arpa/inet.h>
#include <fcntl.h>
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
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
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

// Dotted decimal text of an address in network byte order.
struct Dotted {
    char sz[INET_ADDRSTRLEN];
};

Dotted ToDotted(uint32_t ulAddr) noexcept {
    Dotted d{};
    in_addr a{};
    a.s_addr = ulAddr;
    if (inet_ntop(AF_INET, &a, d.sz, sizeof d.sz) == nullptr) d.sz[0] = '\0';
    return d;
}

constexpr unsigned short kActiveNeed = IFF_UP | IFF_RUNNING;
constexpr unsigned short kActiveDeny = IFF_LOOPBACK | IFF_POINTOPOINT | IFF_SLAVE;
static_assert(kActiveNeed == 0x41 && kActiveDeny == 0x818);

}  // namespace

extern "C" {

LPRB_API uint32_t gulDNS = 0;

LPRB_API int32_t LPRBIfaceGetActive(const LPRB_LOG *log, const char *szIf) {
    LPRB_CHECK(log, nullptr != szIf, "(((void *)0) != szIf)", -1);

    const UniqueFd sock = OpenIoctlSocket(log);
    if (!sock) return -1;
    ifreq req{};
    SetRequestName(&req, szIf);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) < 0) {
        int err = errno;
        LPRB_ERR(log, "ioctl(SIOCGIFFLAGS) error:(%d)", err);
        return -1;
    }
    const auto flags = static_cast<unsigned short>(req.ifr_flags);
    if ((flags & kActiveNeed) == kActiveNeed && (flags & kActiveDeny) == 0) return 0;
    return -1;
}

LPRB_API int32_t LPRBIfaceGetNetSetting(const LPRB_LOG *log, LPRB_NETIF *pNetIf) {
    LPRB_CHECK(log, nullptr != pNetIf, "((void *)0) != pNetIf", -1);

    const UniqueFd sock = OpenIoctlSocket(log);
    if (!sock) return -1;
    ifreq req{};
    SetRequestName(&req, pNetIf->szName);
    req.ifr_addr.sa_family = AF_INET;

    if (::ioctl(sock.get(), SIOCGIFHWADDR, &req) < 0) {
        int err = errno;
        LPRB_ERR(log, "ioctl SIOCGIFHWADDR %.*s error:(%d)", lprb::MemberTextLength(pNetIf->szName),
                 pNetIf->szName, err);
        return -1;
    }
    static_assert(sizeof pNetIf->rgbMac == 6 && sizeof req.ifr_hwaddr.sa_data >= 6);
    std::memcpy(pNetIf->rgbMac, req.ifr_hwaddr.sa_data, sizeof pNetIf->rgbMac);

    // The addresses; a failure leaves the interface inactive.
    for (const AddressQuery &q : kAddressQueries) {
        if (::ioctl(sock.get(), q.request, &req) < 0) {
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

LPRB_API int32_t LPRBIfaceInit(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t numNetIf) {
    gulDNS = lprb::iface::kNoDNS;
    return LPRBIfaceInitLnx(log, rgNetIf, numNetIf);
}

LPRB_API int32_t LPRBIfaceDump(const LPRB_LOG *log) {
    LPRB_NETIF rgNetIf[LPRB_IFACE_MAX] = {};
    const int32_t n = LPRBIfaceInit(log, rgNetIf, LPRB_IFACE_MAX);
    if (n == -1) {
        LPRB_ERR(log, "fail to enum IP\n");
        return -1;
    }
    LPRB_ERR(log, "Global DNS:\t%s\n", ToDotted(gulDNS).sz);
    for (int32_t i = 0; i < n && i < LPRB_IFACE_MAX; ++i) {
        const LPRB_NETIF &r = rgNetIf[i];
        LPRB_ERR(log, "[%.*s]\n", lprb::MemberTextLength(r.szName), r.szName);
        LPRB_ERR(log, "Mac Address:\t%02X:%02X:%02X:%02X:%02X:%02X\n", unsigned{r.rgbMac[0]},
                 unsigned{r.rgbMac[1]}, unsigned{r.rgbMac[2]}, unsigned{r.rgbMac[3]},
                 unsigned{r.rgbMac[4]}, unsigned{r.rgbMac[5]});
        LPRB_ERR(log, "IP:\t%s\n", ToDotted(r.ulIP).sz);
        LPRB_ERR(log, "Mask:\t%s\n", ToDotted(r.ulMask).sz);
        LPRB_ERR(log, "ulBroadCast:\t%s\n", ToDotted(r.ulBroadCast).sz);
        LPRB_ERR(log, "ulGateway:\t%s\n", ToDotted(r.ulGateway).sz);
        LPRB_ERR(log, "DNS:\t%s\n", ToDotted(r.ulDNS).sz);
        LPRB_ERR(log, "DHCP:\t%s\n", r.fStatic == 0 ? "YES" : "NO");
        LPRB_ERR(log, "Active:\t%s\n", r.fActive != 0 ? "YES" : "NO");
    }
    return 0;
}

}  // extern "C"
