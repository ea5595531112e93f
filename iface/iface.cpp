// Interface record: gulDNS, the exported kernel queries (made in
// iface_query.cpp), enumeration entry and dump.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "iface_internal.h"
#include "lanprobe.h"
#include "log_internal.h"

namespace {

// Holds the process-wide DNS address gulDNS and the exported entry points that do not depend on
// how enumeration is done. The two queries pass -1 as the socket, so each opens its own for the
// call. LPRBIfaceInit resets gulDNS and hands over to the Linux enumeration; LPRBIfaceDump runs
// that same initialisation on a local array, so a dump also refreshes gulDNS, and logs what it
// finds.
constexpr char kLogSource[] = "iface";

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

}  // namespace

extern "C" {

LPRB_API uint32_t gulDNS = 0;

LPRB_API int32_t LPRBIfaceGetActive(const LPRB_LOG *log, const char *szIf) {
    return lprb::iface::QueryActive(log, -1, szIf);
}

LPRB_API int32_t LPRBIfaceGetNetSetting(const LPRB_LOG *log, LPRB_NETIF *pNetIf) {
    return lprb::iface::QueryNetSetting(log, -1, pNetIf);
}

LPRB_API int32_t LPRBIfaceInit(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t numNetIf) {
    // Must come before the enumeration, which leaves gulDNS alone when it finds no server and lets
    // a keyfile fill it only while it still equals kNoDNS.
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
    // With no server known, gulDNS is still 0xFFFFFFFF and this prints 255.255.255.255.
    LPRB_ERR(log, "Global DNS:\t%s\n", ToDotted(gulDNS).sz);
    for (int32_t i = 0; i < n && i < LPRB_IFACE_MAX; ++i) {
        const LPRB_NETIF &r = rgNetIf[i];
        // The precision bounds the read to the member's own text.
        LPRB_ERR(log, "[%.*s]\n", lprb::MemberTextLength(r.szName), r.szName);
        LPRB_ERR(log, "Mac Address:\t%02X:%02X:%02X:%02X:%02X:%02X\n", unsigned{r.rgbMac[0]},
                 unsigned{r.rgbMac[1]}, unsigned{r.rgbMac[2]}, unsigned{r.rgbMac[3]},
                 unsigned{r.rgbMac[4]}, unsigned{r.rgbMac[5]});
        LPRB_ERR(log, "IP:\t%s\n", ToDotted(r.ulIP).sz);
        LPRB_ERR(log, "Mask:\t%s\n", ToDotted(r.ulMask).sz);
        LPRB_ERR(log, "ulBroadCast:\t%s\n", ToDotted(r.ulBroadCast).sz);
        LPRB_ERR(log, "ulGateway:\t%s\n", ToDotted(r.ulGateway).sz);
        LPRB_ERR(log, "DNS:\t%s\n", ToDotted(r.ulDNS).sz);
        // YES means only that no configuration source marked the record static.
        LPRB_ERR(log, "DHCP:\t%s\n", r.fStatic == 0 ? "YES" : "NO");
        LPRB_ERR(log, "Active:\t%s\n", r.fActive != 0 ? "YES" : "NO");
    }
    return 0;
}

}  // extern "C"
