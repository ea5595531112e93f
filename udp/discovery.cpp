// Shared pieces of the event-loop receiver, the responder and the scan: the
// interface table (every interface, no cap), batched receiving with the
// arrival interface, sending out of one chosen interface, clocks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "discovery_internal.h"
#include "log_internal.h"

namespace {

constexpr char kLogSource[] = "discovery";

using lprb::disc::HeapArray;
using lprb::disc::Netif;

// Owns the list of getifaddrs.
class IfAddrs {
public:
    // Not copyable, because two owners would free the same list twice.
    IfAddrs() noexcept = default;
    IfAddrs(const IfAddrs &) = delete;
    IfAddrs &operator=(const IfAddrs &) = delete;
    ~IfAddrs() {
        if (list_ != nullptr) ::freeifaddrs(list_);
    }
    // Call at most once per object: a second call would overwrite list_ and lose the first list.
    // On failure errno is left for the caller to read.
    bool Load() noexcept { return ::getifaddrs(&list_) == 0; }
    const ifaddrs *get() const noexcept { return list_; }

private:
    ifaddrs *list_ = nullptr;
};

// An interface name without an alias label ("eth0:1" is eth0).
std::string_view BaseName(const char *szName) noexcept {
    // strnlen bounds the scan, so a name without a NUL within IFNAMSIZ bytes gives a view of
    // exactly IFNAMSIZ, which the size check in ListInterfaces rejects.
    std::string_view name(szName, strnlen(szName, IFNAMSIZ));
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(0, colon);
}

// Linear search over the first n entries; the pointer is into the table itself, so ListInterfaces
// can update the entry it finds.
Netif *FindByName(HeapArray<Netif> &table, size_t n, std::string_view name) noexcept {
    for (size_t i = 0; i < n; ++i)
        if (std::string_view(table[i].szName) == name) return &table[i];
    return nullptr;
}

// Six zero bytes, as for an interface that reported no six-byte hardware address, become
// "00:00:00:00:00:00".
void FormatMac(Netif *p) noexcept {
    std::snprintf(p->szMac, sizeof p->szMac, "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>(p->rgbMac[0]), static_cast<unsigned>(p->rgbMac[1]),
                  static_cast<unsigned>(p->rgbMac[2]), static_cast<unsigned>(p->rgbMac[3]),
                  static_cast<unsigned>(p->rgbMac[4]), static_cast<unsigned>(p->rgbMac[5]));
}

// Every interface of the machine, once each, with its index, flags, MAC and
// first IPv4 address. 0 and *pOut, *pn; LPRB_E_SOCKET when the kernel
// refuses the list, LPRB_E_NOMEM.
int32_t ListInterfaces(const LPRB_LOG *log, HeapArray<Netif> *pOut, size_t *pn) noexcept {
    IfAddrs addrs;
    if (!addrs.Load()) {
        // Saved first, because the logging call may change errno.
        const int err = errno;
        LPRB_ERR(log, "getifaddrs error: %d [%s]\n", err, std::strerror(err));
        return err == ENOMEM ? LPRB_E_NOMEM : LPRB_E_SOCKET;
    }
    // getifaddrs gives one entry per address, so the entry count is an upper bound for the number
    // of interfaces and table[n++] below can't run past the end.
    size_t nEntries = 0;
    for (const ifaddrs *p = addrs.get(); p != nullptr; p = p->ifa_next) ++nEntries;
    // Asks for at least one element, so that a null data() means lack of memory and not an empty
    // list.
    HeapArray<Netif> table(nEntries == 0 ? 1 : nEntries);
    if (table.data() == nullptr) return LPRB_E_NOMEM;

    size_t n = 0;
    for (const ifaddrs *p = addrs.get(); p != nullptr; p = p->ifa_next) {
        if (p->ifa_name == nullptr) continue;
        const std::string_view name = BaseName(p->ifa_name);
        if (name.empty() || name.size() >= IFNAMSIZ) continue;
        // Entries of one interface are merged: "eth0" with its MAC, "eth0" with an IPv4 address
        // and the alias "eth0:1" all end up in a single row.
        Netif *entry = FindByName(table, n, name);
        if (entry == nullptr) {
            char szName[IFNAMSIZ] = {};
            std::memcpy(szName, name.data(), name.size());
            const unsigned index = ::if_nametoindex(szName);
            if (index == 0) continue;  // gone meanwhile
            entry = &table[n++];
            std::memset(entry, 0, sizeof *entry);
            std::memcpy(entry->szName, szName, sizeof szName);
            entry->nIndex = static_cast<int32_t>(index);
        }
        // Flags accumulate: one entry that has the flag is enough to set it for the row.
        entry->fUp = entry->fUp || (p->ifa_flags & IFF_UP) != 0;
        entry->fLoopback = entry->fLoopback || (p->ifa_flags & IFF_LOOPBACK) != 0;
        // An entry may carry no address; its name and flags have been counted by now.
        if (p->ifa_addr == nullptr) continue;
        // The first nonzero IPv4 address wins and later ones, aliases included, are ignored. It
        // stays in network order; 0 means that the interface has none.
        if (p->ifa_addr->sa_family == AF_INET && entry->ulAddr == 0) {
            sockaddr_in sin;
            std::memcpy(&sin, p->ifa_addr, sizeof sin);
            entry->ulAddr = sin.sin_addr.s_addr;
        } else if (p->ifa_addr->sa_family == AF_PACKET) {
            sockaddr_ll sll;
            std::memcpy(&sll, p->ifa_addr, sizeof sll);
            // Hardware addresses of another length don't fit rgbMac and leave it zero.
            if (sll.sll_halen == sizeof entry->rgbMac)
                std::memcpy(entry->rgbMac, sll.sll_addr, sizeof entry->rgbMac);
        }
    }
    // Formatted after the walk, since the packet entry holding the MAC may come anywhere in the
    // list.
    for (size_t i = 0; i < n; ++i) FormatMac(&table[i]);
    *pOut = static_cast<HeapArray<Netif> &&>(table);
    *pn = n;
    return 0;
}

}  // namespace

namespace lprb::disc {

// Searches the interfaces selected for use; null when the index belongs to an interface that was
// not chosen.
const Netif *NetifTable::ChosenByIndex(int32_t nIndex) const noexcept {
    for (size_t i = 0; i < nChosen; ++i)
        if (chosen[i].nIndex == nIndex) return &chosen[i];
    return nullptr;
}

// Searches every listed interface, so a caller can tell an interface that exists but wasn't chosen
// from an unknown one.
const Netif *NetifTable::KnownByIndex(int32_t nIndex) const noexcept {
    for (size_t i = 0; i < nKnown; ++i)
        if (known[i].nIndex == nIndex) return &known[i];
    return nullptr;
}

// Checks what BuildNetifTable relies on, as that dereferences each name untested. A null array is
// fine as long as nNames is 0.
bool NamesValid(const char *const *rgszName, int32_t nNames) noexcept {
    if (nNames < 0) return false;
    if (nNames > 0 && rgszName == nullptr) return false;
    for (int32_t i = 0; i < nNames; ++i)
        if (rgszName[i] == nullptr) return false;
    return true;
}

// Builds both lists from one snapshot of the interfaces. With names, exactly those are chosen, in
// the order given; without, every interface that is up, has an IPv4 address and isn't loopback.
// The table is left untouched on failure, except with LPRB_E_NOUSABLE, where known is filled and
// chosen is empty.
int32_t BuildNetifTable(const LPRB_LOG *log, const char *const *rgszName, int32_t nNames,
                        NetifTable *pTable) noexcept {
    HeapArray<Netif> known;
    size_t nKnown = 0;
    if (const int32_t r = ListInterfaces(log, &known, &nKnown); r != 0) return r;

    // nKnown slots are enough for either branch, because a name given twice is stored once.
    HeapArray<Netif> chosen(nKnown == 0 ? 1 : nKnown);
    if (chosen.data() == nullptr) return LPRB_E_NOMEM;
    size_t nChosen = 0;
    if (nNames > 0) {
        for (int32_t i = 0; i < nNames; ++i) {
            // The name must match a base name: "eth0:1" finds nothing, as alias labels were cut
            // off when the table was built. A text of IFNAMSIZ or more characters is refused
            // unsearched, not matched by its beginning.
            const std::string_view want(rgszName[i], strnlen(rgszName[i], IFNAMSIZ));
            const Netif *found = want.size() < IFNAMSIZ ? FindByName(known, nKnown, want) : nullptr;
            // A named interface needs an address but need not be up, and may be the loopback one.
            // One bad name fails the whole call.
            if (found == nullptr || found->ulAddr == 0) {
                LPRB_ERR(log, "interface %.*s: %s\n", static_cast<int>(want.size()), want.data(),
                         found == nullptr ? "no such interface" : "no IPv4 address");
                return LPRB_E_NOIFACE;
            }
            // Drops duplicates: "eth0", "eth1", "eth0" chooses two interfaces.
            if (FindByName(chosen, nChosen, want) == nullptr) chosen[nChosen++] = *found;
        }
    } else {
        for (size_t i = 0; i < nKnown; ++i)
            if (known[i].fUp && !known[i].fLoopback && known[i].ulAddr != 0)
                chosen[nChosen++] = known[i];
    }
    // Moved in before the check for an empty choice, so the caller has the known interfaces even
    // then.
    pTable->known = static_cast<HeapArray<Netif> &&>(known);
    pTable->nKnown = nKnown;
    pTable->chosen = static_cast<HeapArray<Netif> &&>(chosen);
    pTable->nChosen = nChosen;
    if (nChosen == 0) {
        LPRB_ERR(log, "no interface is up with an IPv4 address\n");
        return LPRB_E_NOUSABLE;
    }
    return 0;
}

// Clears the whole struct first, so fields not set here read as zero. ulAddr is in network order,
// as in Netif.
void FillSource(const Netif &netif, LPRB_SOURCE *pSource) noexcept {
    std::memset(pSource, 0, sizeof *pSource);
    pSource->ulAddr = netif.ulAddr;
    pSource->nIfIndex = netif.nIndex;
    std::memcpy(pSource->szIfName, netif.szName, sizeof pSource->szIfName);
}

namespace {

bool SetOption(int fd, int level, int name, int value) noexcept {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Must directly follow the failed call, because it reads errno; it returns the code so that
// callers can log and return in one statement.
int32_t SocketError(const LPRB_LOG *log, const char *what) noexcept {
    const int err = errno;
    LPRB_ERR(log, "%s error: %d [%s]\n", what, err, std::strerror(err));
    return LPRB_E_SOCKET;
}

}  // namespace

// ulAddr is in network order, usPort in host order; port 0 lets the kernel pick one, which
// BoundPort can then read. *pFd is set on success alone; on each error path sock closes the
// descriptor.
int32_t OpenBoundSocket(const LPRB_LOG *log, uint32_t ulAddr, uint16_t usPort, bool fReuseAddr,
                        UniqueFd *pFd) noexcept {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return SocketError(log, "socket");
    // Has to be set before bind, which is where the kernel looks at it.
    if (fReuseAddr && !SetOption(sock.get(), SOL_SOCKET, SO_REUSEADDR, 1))
        return SocketError(log, "setsockopt(SO_REUSEADDR)");
    if (!SetOption(sock.get(), SOL_SOCKET, SO_BROADCAST, 1))
        return SocketError(log, "setsockopt(SO_BROADCAST)");
    // Makes the kernel attach the arrival interface to each datagram; Batch::At reads it from
    // there.
    if (!SetOption(sock.get(), IPPROTO_IP, IP_PKTINFO, 1))
        return SocketError(log, "setsockopt(IP_PKTINFO)");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(usPort);
    local.sin_addr.s_addr = ulAddr;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        const int err = errno;
        LPRB_ERR(log, "bind to UDP port %u error: %d [%s]\n", static_cast<unsigned>(usPort), err,
                 std::strerror(err));
        // A taken port and a missing permission get their own codes, so a caller can tell them
        // from other socket failures.
        if (err == EADDRINUSE) return LPRB_E_ADDRINUSE;
        if (err == EACCES || err == EPERM) return LPRB_E_ACCESS;
        return LPRB_E_SOCKET;
    }
    *pFd = static_cast<UniqueFd &&>(sock);
    return 0;
}

// Gives a caller's descriptor the non-blocking, close-on-exec, broadcast and packet-info settings
// that OpenBoundSocket gives its own. It doesn't bind and takes no ownership: no path here closes
// fd.
int32_t AdoptSocket(const LPRB_LOG *log, int fd) noexcept {
    int type = 0;
    socklen_t cbType = sizeof type;
    sockaddr_in local{};
    socklen_t cbLocal = sizeof local;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &cbType) != 0 || type != SOCK_DGRAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &cbLocal) != 0 ||
        local.sin_family != AF_INET) {
        LPRB_ERR(log, "descriptor %d is not an IPv4 UDP socket\n", fd);
        return LPRB_E_INVAL;
    }
    // Reads the flags and adds one, so that the others set on the descriptor survive.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return SocketError(log, "fcntl");
    const int fdfl = ::fcntl(fd, F_GETFD);
    if (fdfl < 0 || ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) != 0) return SocketError(log, "fcntl");
    if (!SetOption(fd, SOL_SOCKET, SO_BROADCAST, 1))
        return SocketError(log, "setsockopt(SO_BROADCAST)");
    if (!SetOption(fd, IPPROTO_IP, IP_PKTINFO, 1))
        return SocketError(log, "setsockopt(IP_PKTINFO)");
    return 0;
}

// Host order; 0 when the query fails, and also for a socket not yet bound.
uint16_t BoundPort(int fd) noexcept {
    sockaddr_in local{};
    socklen_t cb = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &cb) != 0) return 0;
    return ntohs(local.sin_port);
}

// Wires each header once to its own slice of buffer, sender address and control space, so that
// Receive has just the lengths to reset. Must succeed before Receive or At is used.
bool Batch::Allocate() noexcept {
    bytes_ = HeapArray<unsigned char>(kDatagrams * kBytes);
    msgs_ = HeapArray<mmsghdr>(kDatagrams);
    iov_ = HeapArray<iovec>(kDatagrams);
    from_ = HeapArray<sockaddr_in>(kDatagrams);
    control_ = HeapArray<Control>(kDatagrams);
    if (bytes_.data() == nullptr || msgs_.data() == nullptr || iov_.data() == nullptr ||
        from_.data() == nullptr || control_.data() == nullptr)
        return false;
    for (size_t i = 0; i < kDatagrams; ++i) {
        // One block holds all datagrams: slot i starts at i * kBytes, the same sum At uses.
        iov_[i].iov_base = bytes_.data() + i * kBytes;
        iov_[i].iov_len = kBytes;
        msghdr &h = msgs_[i].msg_hdr;
        h.msg_name = &from_[i];
        h.msg_iov = &iov_[i];
        h.msg_iovlen = 1;
        h.msg_control = control_[i].bytes;
    }
    // Marks every header as used, so the first Receive sets the lengths of all of them.
    nFilled_ = kDatagrams;
    return true;
}

// Returns the number of datagrams, 0 when none is waiting, or -1 with errno set. Never waits for
// data. A call overwrites the buffers, so views from At are good until the next one.
int Batch::Receive(int fd) noexcept {
    // The kernel writes back only the lengths and flags of the headers it
    // fills; the buffers and pointers stay as Allocate set them.
    for (size_t i = 0; i < nFilled_; ++i) {
        msghdr &h = msgs_[i].msg_hdr;
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_controllen = sizeof control_[i].bytes;
        h.msg_flags = 0;
        msgs_[i].msg_len = 0;
    }
    // Headers up to the old count are now reset; the rest were not touched since their last reset.
    // If nothing arrives, the next call has none to redo.
    nFilled_ = 0;
    for (;;) {
        const int n = ::recvmmsg(fd, msgs_.data(), kDatagrams, MSG_DONTWAIT, nullptr);
        if (n >= 0) {
            nFilled_ = static_cast<size_t>(n);
            return n;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        // A failed call may have filled some headers in before it failed.
        nFilled_ = kDatagrams;
        return -1;
    }
}

// i must be below the count Receive last returned. The view points into the batch's own buffer and
// copies no payload.
Batch::View Batch::At(size_t i) const noexcept {
    const msghdr &h = msgs_[i].msg_hdr;
    View v{};
    // Keeps the span inside the slot whatever length was reported; a datagram too long for it is
    // cut and shows in fTruncated.
    const size_t len = msgs_[i].msg_len < kBytes ? msgs_[i].msg_len : kBytes;
    v.bytes = {bytes_.data() + i * kBytes, len};
    v.fTruncated = (h.msg_flags & MSG_TRUNC) != 0;
    // Without a complete IPv4 sender, address and port keep the defaults of View. The address
    // stays in network order, the port becomes host order.
    if (h.msg_namelen >= sizeof(sockaddr_in) && from_[i].sin_family == AF_INET) {
        v.ulAddr = from_[i].sin_addr.s_addr;
        v.usPort = ntohs(from_[i].sin_port);
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(&h), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            // Copied out, because control data need not be aligned for in_pktinfo.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            v.nIfIndex = info.ipi_ifindex;
        }
    }
    return v;
}

// Returns 0 or an errno value, not an LPRB code. ulAddr is in network order, usPort in host order.
int SendOutOf(int fd, const Netif &netif, uint32_t ulAddr, uint16_t usPort,
              std::span<const unsigned char> bytes) noexcept {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(usPort);
    to.sin_addr.s_addr = ulAddr;
    iovec iov{const_cast<unsigned char *>(bytes.data()), bytes.size()};
    // Aligned because the bytes are accessed as a cmsghdr; CMSG_SPACE includes the padding that
    // CMSG_LEN below leaves out.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = sizeof to;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // The index picks the outgoing interface past the routing table's choice, which matters for
    // broadcasts; ipi_spec_dst makes that interface's address the source.
    info.ipi_ifindex = netif.nIndex;
    info.ipi_spec_dst.s_addr = netif.ulAddr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &h, MSG_NOSIGNAL);
        // A datagram goes out whole or not at all, so any other count is reported as EMSGSIZE; a
        // signal just repeats the send.
        if (sent == static_cast<ssize_t>(bytes.size())) return 0;
        if (sent < 0 && errno == EINTR) continue;
        return sent < 0 ? errno : EMSGSIZE;
    }
}

// Writes the packet with szMac as its MAC field, leaving send and its info unchanged: the info is
// copied to *pScratch and the ID list to a local. Returns the length, or 0 for any failure,
// including an ID list that is empty or has reached LPRB_SEND_PKTID_MAX.
int32_t WriteWithMac(const LPRB_LOG *log, const LPRB_SEND &send, const char *szMac,
                     LPRB_NASINFO *pScratch, unsigned char **pBuf, int32_t *pcbBuf) noexcept {
    if (send.nPktID <= 0 || send.nPktID >= LPRB_SEND_PKTID_MAX) return 0;
    *pScratch = *send.pnasInfo;
    LPRB_SEND copy;
    copy.pnasInfo = pScratch;
    copy.nPktID = send.nPktID;
    // Copies the nPktID entries in use; those beyond are left unset and must not be read.
    std::memcpy(copy.rgPktID, send.rgPktID,
                sizeof(copy.rgPktID[0]) * static_cast<size_t>(send.nPktID));
    if (LPRBSendPktIDSet(log, &copy, kMacFieldId, szMac, kMacTextLength) != 0) return 0;
    const int32_t len = LPRBPacketWrite(log, pBuf, pcbBuf, &copy);
    return len > 0 ? len : 0;
}

// For intervals and deadlines: the monotonic clock doesn't jump when the wall time is set, but its
// value is no date. 12 s and 345678901 ns give 12345.
int64_t NowMs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Asks the kernel without blocking; if it can't deliver all eight bytes at once, time and process
// ID are mixed instead, so that a seed is returned in every case.
uint64_t RandomSeed() noexcept {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
        return seed;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
           static_cast<uint64_t>(::getpid());
}

int32_t ParseAddress(const char *szText, uint32_t *pulAddr) noexcept {
    in_addr a{};
    if (::inet_pton(AF_INET, szText, &a) != 1) return LPRB_E_ADDR;
    *pulAddr = a.s_addr;
    return 0;
}

bool WellFormedMac(std::string_view text) noexcept {
    if (text.size() != kMacTextLength) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Every third character, at 2, 5, 8 and so on, must be a colon and the others hex digits
        // of either case: "00:1A:2b:..." passes, "00-1A-..." fails at index 2.
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace lprb::disc
