// UDP transport: single datagram send, the client that sends a packet out of
// every active interface, and the server loop that receives and decodes
// packets for the caller's callbacks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "lanprobe.h"
#include "log_internal.h"
#include "owners_internal.h"

namespace {

constexpr char kLogSource[] = "udp";

constexpr uint16_t kBoundSourcePort = LPRB_CLIENT_PORT;
constexpr int32_t kPacketBufferSize = LPRB_PKT_MAX;
constexpr int kReceiveBufferBytes = 65536;
constexpr time_t kWaitSeconds = 2;
constexpr uint32_t kMacFieldId = 0x7c;
constexpr uint32_t kMacTextLength = 17;  // "xx:xx:xx:xx:xx:xx"
constexpr size_t kMacTextBufferSize = 36;
constexpr uint32_t kAddressNone = 0x00000000U;
constexpr uint32_t kAddressAllOnes = 0xFFFFFFFFU;

// The limited broadcast text, NUL included: compared byte for byte so that it
// never depends on what inet_aton makes of it.
constexpr char kLimitedBroadcastText[] = "255.255.255.255";
// LPRBUDPSend compares all 16 bytes of this text with szAddr, so the member must be at least that
// long for the read to stay inside it.
static_assert(sizeof kLimitedBroadcastText <= sizeof(LPRB_CONN::szAddr));

using lprb::UniqueFd;

// Owns a malloc'd buffer that the packet writer may replace with realloc.
class HeapBuffer {
public:
    explicit HeapBuffer(unsigned char *p) noexcept : p_(p) {}
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;
    ~HeapBuffer() { std::free(p_); }

    unsigned char *get() const noexcept { return p_; }
    // Lets LPRBPacketWrite store a new pointer. The destructor frees whatever p_ holds by then,
    // and a pointer taken from get() before such a call must not be used after it.
    unsigned char **address() noexcept { return &p_; }

private:
    unsigned char *p_;
};

// Puts the caller's id count back into a send descriptor on every return.
class PktIdCountGuard {
public:
    // The count is read here, so send must not be null; LPRBUDPClient checks that before it
    // creates the guard.
    explicit PktIdCountGuard(LPRB_SEND *send) noexcept : send_(send), count_(send->nPktID) {}
    PktIdCountGuard(const PktIdCountGuard &) = delete;
    PktIdCountGuard &operator=(const PktIdCountGuard &) = delete;
    ~PktIdCountGuard() { Restore(); }

    void Restore() const noexcept { send_->nPktID = count_; }

private:
    LPRB_SEND *send_;
    int32_t count_;
};

// An IPv4 datagram socket, closed on exec.
UniqueFd OpenUdpSocket() noexcept {
    return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

// inet_aton on the descriptor's address text, read no further than its 18
// bytes even when the caller left it without a terminating NUL.
bool ConvertAddress(const LPRB_CONN &conn, in_addr *out) noexcept {
    char text[sizeof conn.szAddr + 1];
    std::memcpy(text, conn.szAddr, sizeof conn.szAddr);
    text[sizeof conn.szAddr] = '\0';
    return ::inet_aton(text, out) != 0;
}

bool SetIntOption(int fd, int name, int value) noexcept {
    return ::setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) == 0;
}

// The address goes in unchanged and must already be in network order, while the port is given in
// host order and converted here. Swapping the two conventions would still compile.
sockaddr_in MakeAddress(uint32_t ulAddrNetworkOrder, uint16_t usPortHost) noexcept {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = LPRBSocketHtons(usPortHost);
    addr.sin_addr.s_addr = ulAddrNetworkOrder;
    return addr;
}

// Waits up to kWaitSeconds for the socket to become readable: > 0 readable,
// 0 timed out, < 0 failed. select() cannot hold a descriptor at or above
// FD_SETSIZE, so such a socket is waited for with poll(), same timeout.
int WaitReadable(int fd) noexcept {
    if (fd < FD_SETSIZE) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(fd, &readSet);
        // Set and timeout are built anew on each call, because select may overwrite both.
        timeval timeout{};
        timeout.tv_sec = kWaitSeconds;
        timeout.tv_usec = 0;
        return ::select(fd + 1, &readSet, nullptr, nullptr, &timeout);
    }
    pollfd pfd{};
    pfd.fd = fd;
    pfd.events = POLLIN;
    return ::poll(&pfd, 1, static_cast<int>(kWaitSeconds * 1000));
}

// Sends the server's own query; false when the client failed.
bool SendQuery(const LPRB_LOG *log, const LPRB_CONN *queryConn, LPRB_SEND *querySend) noexcept {
    if (LPRBUDPClient(queryConn, querySend) == -1) {
        LPRB_ERR(log, "broadcast query packet error!\n");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Needs no set-up and returns 0 in every case; log is accepted but not used.
LPRB_API int32_t LPRBSocketInit(const LPRB_LOG *log) {
    (void)log;
    return 0;
}

// Opens a socket for this one datagram and closes it on return through UniqueFd. Success is
// reported as cbPKTOutput, so a caller compares the result with its own length, as LPRBUDPClient
// does. With fBind 0 the system picks source address and port, and pNetIf merely has to be
// non-null.
LPRB_API int32_t LPRBUDPSend(const LPRB_LOG *log, const unsigned char *szPKTOutput,
                             int32_t cbPKTOutput, const LPRB_CONN *plprbConn,
                             const LPRB_NETIF *pNetIf, int32_t fBind) {
    LPRB_CHECK(log, szPKTOutput != nullptr, "((void *)0) != szPKTOutput", 0);
    LPRB_CHECK(log, cbPKTOutput > 0, "0 < cbPKTOutput", 0);
    LPRB_CHECK(log, plprbConn != nullptr, "((void *)0) != plprbConn", 0);
    LPRB_CHECK(log, pNetIf != nullptr, "NULL != pNetIf", 0);

    if (LPRBSocketInit(log) == -1) {
        LPRB_ERR(log, "Init socket error.\n");
        return -1;
    }

    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    if (fBind != 0) {
        // Binding to 0 would mean every local address instead of this interface's own, and all
        // ones is no address a host can send from.
        if (pNetIf->ulIP == kAddressNone || pNetIf->ulIP == kAddressAllOnes) {
            LPRB_ERR(log, "fail to init Iface [%.*s] src addr [%X]\n",
                     lprb::MemberTextLength(pNetIf->szName), pNetIf->szName,
                     static_cast<unsigned int>(pNetIf->ulIP));
            return -1;
        }
        // The fixed source port gives the receivers of a bound send a known port to answer to.
        local = MakeAddress(pNetIf->ulIP, kBoundSourcePort);
    }

    in_addr dest{};
    if (std::memcmp(plprbConn->szAddr, kLimitedBroadcastText, sizeof kLimitedBroadcastText) == 0) {
        dest.s_addr = kAddressAllOnes;
    } else if (!ConvertAddress(*plprbConn, &dest)) {
        LPRB_ERR(log, "fail to translate IP addr\n");
        return -1;
    }

    UniqueFd sock = OpenUdpSocket();
    if (!sock) {
        LPRB_ERR(log, "create socket error.\n");
        return -1;
    }
    // Has to come before bind: it lets the fixed source port be shared with another socket that
    // set the option too, as LPRBUDPServer does on its own socket.
    if (!SetIntOption(sock.get(), SO_REUSEADDR, 1))
        LPRB_ERR(log, "control setsockopt (SO_REUSEADDR)\n");
    // Without this option the system refuses a broadcast destination. A failure is only logged,
    // since a unicast destination does not need it.
    if (!SetIntOption(sock.get(), SO_BROADCAST, 1))
        LPRB_ERR(log, "control setsockopt (SO_BROADCAST)\n");

    if (fBind != 0 &&
        ::bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        // Copied at once, because the calls made for logging may change errno.
        const int err = errno;
        LPRB_ERR(log, "bind(sockfd=%d, brdcast.sin_addr.s_addr = %lu) error!! error: %d [%s]\n",
                 sock.get(), static_cast<unsigned long>(local.sin_addr.s_addr), err,
                 std::strerror(err));
        return -1;
    }

    const sockaddr_in to = MakeAddress(dest.s_addr, plprbConn->usPort);
    const ssize_t sent = ::sendto(sock.get(), szPKTOutput, static_cast<size_t>(cbPKTOutput), 0,
                                  reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent == static_cast<ssize_t>(cbPKTOutput)) return cbPKTOutput;

    const int err = errno;
    LPRB_ERR(log, "sendto error ret=[%d] %d [%s]\n", static_cast<int>(sent), err,
             std::strerror(err));
    return -1;
}

// Builds the packet anew for each active interface, because it carries that interface's MAC, and
// sends it bound to that interface's address. A failed send is logged and the loop goes on; a
// cancel or a failed encoding ends the call with -1. A result of 0 means that the loop ran
// through, not that a datagram left.
LPRB_API int32_t LPRBUDPClient(const LPRB_CONN *plprbConn, LPRB_SEND *plprbSend) {
    if (plprbConn == nullptr) return -1;
    const LPRB_LOG *log = plprbConn->pLog;
    LPRB_CHECK(log, plprbSend != nullptr, "NULL != plprbSend", -1);
    LPRB_CHECK(log, plprbSend->pnasInfo != nullptr, "((void *)0) != plprbSend->pnasInfo", -1);
    LPRB_CHECK(log, plprbSend->nPktID > 0, "0 < plprbSend->nPktID", -1);

    // The loop changes nPktID to add its own id. Restoring it on return lets the same descriptor
    // be passed again, as LPRBUDPServer does for its repeated queries.
    const PktIdCountGuard countGuard(plprbSend);
    const int32_t nCallerIds = plprbSend->nPktID;

    HeapBuffer packet(static_cast<unsigned char *>(std::calloc(1, kPacketBufferSize)));
    if (packet.get() == nullptr) return -1;
    // Must follow the real size of the buffer, so it is passed by address together with the
    // pointer that LPRBPacketWrite may replace.
    int32_t cbPacketBuffer = kPacketBufferSize;

    LPRB_NETIF rgNetIf[LPRB_IFACE_MAX];
    std::memset(rgNetIf, 0, sizeof rgNetIf);
    int32_t nNetIf = LPRBIfaceInit(log, rgNetIf, LPRB_IFACE_MAX);
    if (nNetIf <= 0) {
        LPRB_ERR(log, "get physical interface error or no interface\n");
        return -1;
    }
    LPRB_ERR(log, "LPRBIfaceInit number of interafce: %d\n", static_cast<int>(nNetIf));
    // Keeps the loop inside rgNetIf whatever count was returned.
    if (nNetIf > LPRB_IFACE_MAX) nNetIf = LPRB_IFACE_MAX;

    int32_t cbLastPacket = 0;
    for (int32_t i = 0; i < nNetIf; ++i) {
        if (plprbConn->pfnCancel != nullptr && plprbConn->pfnCancel() == 1) return -1;

        const LPRB_NETIF &netIf = rgNetIf[i];
        if (netIf.fActive == 0) continue;

        char szMac[kMacTextBufferSize] = {};
        // Two digits per byte keep the length fixed: the bytes 0, 26, 43, 60, 77, 94 give
        // "00:1a:2b:3c:4d:5e", which is the 17 characters of kMacTextLength without the NUL.
        std::snprintf(
            szMac, sizeof szMac, "%02x:%02x:%02x:%02x:%02x:%02x",
            static_cast<unsigned int>(netIf.rgbMac[0]), static_cast<unsigned int>(netIf.rgbMac[1]),
            static_cast<unsigned int>(netIf.rgbMac[2]), static_cast<unsigned int>(netIf.rgbMac[3]),
            static_cast<unsigned int>(netIf.rgbMac[4]), static_cast<unsigned int>(netIf.rgbMac[5]));

        // The caller's ids followed by exactly one 0x7c for this interface.
        plprbSend->nPktID = nCallerIds;
        (void)LPRBSendPktIDSet(log, plprbSend, kMacFieldId, szMac, kMacTextLength);

        // Clears the previous interface's packet. The length comes from cbPacketBuffer and not
        // from kPacketBufferSize, since an earlier pass may have changed the size.
        std::memset(packet.get(), 0, static_cast<size_t>(cbPacketBuffer));
        const int32_t cbPacket = LPRBPacketWrite(log, packet.address(), &cbPacketBuffer, plprbSend);
        if (cbPacket <= 0) {
            LPRB_ERR(log, "fail to create output-packet content.\n");
            return -1;
        }
        // Stays 0 when no interface is active, which skips the extra send after the loop.
        // Otherwise the buffer still holds the packet of the last active interface, with that
        // interface's MAC in it.
        cbLastPacket = cbPacket;

        if (LPRBUDPSend(log, packet.get(), cbPacket, plprbConn, &netIf, 1) != cbPacket)
            LPRB_ERR(log, "UDPSend error. interface: %.*s\n", lprb::MemberTextLength(netIf.szName),
                     netIf.szName);
    }

    // One more copy of the last packet, routed by the system.
    if (cbLastPacket > 0)
        (void)LPRBUDPSend(log, packet.get(), cbLastPacket, plprbConn, &rgNetIf[0], 0);
    return 0;
}

// Runs on the caller's thread, callbacks included. It returns 0 when the time limit passes or the
// cancel hook returns 1, and -1 when the set-up or one of its own queries fails. A datagram that
// cannot be received or decoded is logged and skipped.
LPRB_API int32_t LPRBUDPServer(const LPRB_CONN *plprbConn, const LPRB_RECV *plprbRecv,
                               const LPRB_CONN *plprbQueryConn, LPRB_SEND *plprbQuerySend) {
    if (plprbConn == nullptr) return -1;
    const LPRB_LOG *log = plprbConn->pLog;
    LPRB_CHECK(log, plprbRecv != nullptr, "NULL != plprbRecv", -1);

    if (LPRBSocketInit(log) == -1) {
        LPRB_ERR(log, "Init socket error.\n");
        return -1;
    }

    const UniqueFd sock = OpenUdpSocket();
    if (!sock) {
        LPRB_ERR(log, "create socket error.\n");
        return -1;
    }
    if (!SetIntOption(sock.get(), SO_REUSEADDR, 1))
        LPRB_ERR(log, "control setsockopt (SO_REUSEADDR)\n");
    // A refused size is not fatal: the socket keeps the buffer it has.
    if (!SetIntOption(sock.get(), SO_RCVBUF, kReceiveBufferBytes)) {
        const int err = errno;
        LPRB_ERR(log, "set sock opt error: %s\n", std::strerror(err));
    }

    in_addr local{};
    if (!ConvertAddress(*plprbConn, &local)) {
        LPRB_ERR(log, "fail to translate IP addr\n");
        return -1;
    }
    const sockaddr_in servaddr = MakeAddress(local.s_addr, plprbConn->usPort);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&servaddr), sizeof servaddr) != 0) {
        const int err = errno;
        LPRB_ERR(log, "bind(sockfd=%d, servaddr.sin_addr.s_addr = %lu) error!! errno: %d [%s]\n",
                 sock.get(), static_cast<unsigned long>(servaddr.sin_addr.s_addr), err,
                 std::strerror(err));
        return -1;
    }

    // Working storage for the whole loop: nothing is allocated per datagram.
    unsigned char rgbReceive[kPacketBufferSize];
    LPRB_NASINFO nasInfo;
    const time_t start = ::time(nullptr);
    int64_t nextQuery = 0;  // seconds after start
    bool fQuerySent = false;

    for (;;) {
        const int64_t elapsed = static_cast<int64_t>(::time(nullptr) - start);
        // The comparison is strict and in whole seconds: a limit of 10 ends the loop on the first
        // turn that sees 11. Zero or a negative value means no limit. An idle wait can delay this
        // test and the cancel hook by up to kWaitSeconds.
        if (plprbConn->nSeconds > 0 && plprbConn->nSeconds < elapsed) return 0;
        if (plprbConn->pfnCancel != nullptr && plprbConn->pfnCancel() == 1) return 0;
        if (plprbRecv->pfnProgress != nullptr)
            plprbRecv->pfnProgress(plprbConn->nSeconds, static_cast<int32_t>(elapsed), 0);

        if (plprbQueryConn != nullptr) {
            // Read again because the progress callback may have taken time.
            const int64_t now = static_cast<int64_t>(::time(nullptr) - start);
            const int32_t interval = plprbQueryConn->nSeconds;
            if (interval > 0) {
                // With an interval of 5 the queries go out on the first turns where now exceeds 0,
                // 5 and 10, so the first one leaves after about a second. Adding to the due time
                // rather than to now keeps late turns from shifting the schedule; a loop that has
                // fallen behind sends one query per turn until it catches up.
                if (nextQuery < now) {
                    // LPRBUDPClient also returns -1 when the query descriptor's own cancel hook
                    // returns 1, so that hook ends the server with -1, unlike the one in
                    // plprbConn.
                    if (!SendQuery(log, plprbQueryConn, plprbQuerySend)) return -1;
                    nextQuery += interval;
                }
            } else if (interval == -1 && !fQuerySent) {
                if (!SendQuery(log, plprbQueryConn, plprbQuerySend)) return -1;
                fQuerySent = true;
            }
        }

        // A timeout starts a new turn as well, so the time limit, the cancel hook and the queries
        // are served even without traffic.
        if (WaitReadable(sock.get()) <= 0) continue;

        std::memset(rgbReceive, 0, sizeof rgbReceive);
        sockaddr_in from{};
        socklen_t cbFrom = sizeof from;
        // An empty datagram makes recvfrom return 0 without setting errno; clearing it first keeps
        // an older error out of the message below.
        errno = 0;
        // A datagram longer than the buffer is cut to its size, and the rest is discarded.
        const ssize_t cbReceived = ::recvfrom(sock.get(), rgbReceive, sizeof rgbReceive, 0,
                                              reinterpret_cast<sockaddr *>(&from), &cbFrom);
        if (cbReceived <= 0) {
            const int err = errno;
            LPRB_DBG(log, "recvfrom error! errno: %d [%s]\n", err, std::strerror(err));
            continue;
        }

        // The record is reused for each datagram, so fields from the previous sender must not show
        // through.
        std::memset(&nasInfo, 0, sizeof nasInfo);
        const int32_t ret =
            LPRBPacketRead(log, rgbReceive, static_cast<int32_t>(cbReceived), &nasInfo);
        if (ret <= 0) {
            LPRB_ERR(log, "PacketRead Error! ret=[%d]\n", static_cast<int>(ret));
            continue;
        }

        // Only a result of exactly 1 lets the record through. The filter runs before pfnLock(1),
        // so it cannot count on the lock being held.
        if (plprbRecv->pfnFilter != nullptr && plprbRecv->pfnFilter(&nasInfo) != 1) continue;
        if (plprbRecv->pfnLock != nullptr) plprbRecv->pfnLock(1);
        // The handler gets a pointer to storage that the next datagram overwrites, so it must copy
        // what it wants to keep.
        if (plprbRecv->pfnHandler != nullptr) plprbRecv->pfnHandler(&nasInfo);
        if (plprbRecv->pfnLock != nullptr) plprbRecv->pfnLock(0);
    }
}

}  // extern "C"
