// Internal pieces shared by the event-loop receiver, the responder and the
// blocking scan: the interface table, batched receiving with the arrival
// interface, sending out of one interface, clocks and small owners.
//
// Nothing here is exported from liblanprobe.so. Every function is noexcept
// and reports failure by result; nothing allocates except where a comment
// says so (opening, refreshing an interface table).
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "lanprobe.h"
#include "owners_internal.h"

namespace lprb::disc {

inline constexpr uint32_t kMacFieldId = 0x7c;
inline constexpr size_t kMacTextLength = 17;  // "xx:xx:xx:xx:xx:xx"
inline constexpr size_t kIfNameSize = sizeof(LPRB_SOURCE{}.szIfName);
static_assert(kIfNameSize == IFNAMSIZ);

// An array of trivially copyable T from calloc, freed when it goes out of
// scope. Empty after a failed allocation.
template <typename T>
class HeapArray {
public:
    HeapArray() noexcept = default;
    explicit HeapArray(size_t n) noexcept
        : p_(n == 0 ? nullptr : static_cast<T *>(std::calloc(n, sizeof(T)))),
          n_(p_ == nullptr ? 0 : n) {}
    HeapArray(HeapArray &&o) noexcept : p_(o.p_), n_(o.n_) {
        o.p_ = nullptr;
        o.n_ = 0;
    }
    HeapArray &operator=(HeapArray &&o) noexcept {
        if (this != &o) {
            std::free(p_);
            p_ = o.p_;
            n_ = o.n_;
            o.p_ = nullptr;
            o.n_ = 0;
        }
        return *this;
    }
    HeapArray(const HeapArray &) = delete;
    HeapArray &operator=(const HeapArray &) = delete;
    ~HeapArray() { std::free(p_); }

    T *data() const noexcept { return p_; }
    size_t size() const noexcept { return n_; }
    T &operator[](size_t i) const noexcept { return p_[i]; }
    std::span<T> span() const noexcept { return {p_, n_}; }

private:
    T *p_ = nullptr;
    size_t n_ = 0;
};

// One interface of the machine.
struct Netif {
    int32_t nIndex;                  // kernel interface index
    char szName[kIfNameSize];        // NUL-terminated
    uint32_t ulAddr;                 // first IPv4 address, network order; 0 = none
    unsigned char rgbMac[6];         // hardware address (zeros when it has none)
    char szMac[kMacTextLength + 1];  // rgbMac as "xx:xx:xx:xx:xx:xx"
    bool fUp;
    bool fLoopback;
};

// The interfaces a receiver or responder uses, and the names of every
// interface known when the table was built (for naming arrivals).
struct NetifTable {
    HeapArray<Netif> chosen;
    HeapArray<Netif> known;
    size_t nChosen = 0;
    size_t nKnown = 0;

    const Netif *ChosenByIndex(int32_t nIndex) const noexcept;
    const Netif *KnownByIndex(int32_t nIndex) const noexcept;
};

// Builds a table: with names (nNames > 0), exactly those interfaces, each of
// which must exist and have an IPv4 address (else LPRB_E_NOIFACE, its name
// logged at level 1); without, every interface that is up, has an IPv4
// address and is not loopback (none: LPRB_E_NOUSABLE, and *pTable then
// holds the known interfaces and no chosen one). Allocates. 0 or a negative
// LPRB_E_* code; on any other failure *pTable is left as it was.
int32_t BuildNetifTable(const LPRB_LOG *log, const char *const *rgszName, int32_t nNames,
                        NetifTable *pTable) noexcept;

// Fills a source record from an interface of a table (address: the
// interface's own).
void FillSource(const Netif &netif, LPRB_SOURCE *pSource) noexcept;

// The argument check shared by the Opts of the receiver and the responder:
// nNames >= 0, names non-null when nNames > 0, each name non-null.
bool NamesValid(const char *const *rgszName, int32_t nNames) noexcept;

// A UDP socket set up for discovery: non-blocking, close-on-exec,
// SO_BROADCAST and IP_PKTINFO on, SO_REUSEADDR as asked, bound to
// ulAddr:usPort. 0 and *pFd set, or LPRB_E_SOCKET / LPRB_E_ADDRINUSE /
// LPRB_E_ACCESS.
int32_t OpenBoundSocket(const LPRB_LOG *log, uint32_t ulAddr, uint16_t usPort, bool fReuseAddr,
                        UniqueFd *pFd) noexcept;

// Takes over a caller's bound IPv4 UDP socket: checks what it is and sets
// O_NONBLOCK, FD_CLOEXEC, SO_BROADCAST and IP_PKTINFO. 0, or LPRB_E_INVAL
// (not an IPv4 datagram socket) / LPRB_E_SOCKET; the descriptor is not
// closed on failure.
int32_t AdoptSocket(const LPRB_LOG *log, int fd) noexcept;

// The port a socket is bound to (host order), 0 when unknown.
uint16_t BoundPort(int fd) noexcept;

// Receive storage for batches of datagrams with their sender and arrival
// interface, allocated once. A full batch costs one more call to learn that
// nothing else is queued, so a batch holds more than the usual burst; its
// pages (256 KiB) become resident only where datagrams land, a page or two
// per slot, which is why it holds no more.
class Batch {
public:
    static constexpr size_t kDatagrams = 32;
    static constexpr size_t kBytes = LPRB_PKT_MAX;
    // Datagrams one process call reads at most, so that a flood cannot keep
    // the caller's loop from its other work (the descriptor stays readable).
    static constexpr size_t kMaxPerProcess = 1024;
    static constexpr int kMaxBatchesPerProcess = static_cast<int>(kMaxPerProcess / kDatagrams);
    static_assert(kMaxPerProcess % kDatagrams == 0);

    // False when memory ran out.
    bool Allocate() noexcept;

    // One recvmmsg without blocking: the number of datagrams (> 0), 0 when
    // nothing is queued, -1 with errno on failure.
    int Receive(int fd) noexcept;

    struct View {
        std::span<const unsigned char> bytes;
        bool fTruncated;   // longer than kBytes
        uint32_t ulAddr;   // network order
        uint16_t usPort;   // host order
        int32_t nIfIndex;  // 0 when unknown
    };
    View At(size_t i) const noexcept;

private:
    struct Control {
        alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };
    HeapArray<unsigned char> bytes_;
    HeapArray<mmsghdr> msgs_;
    HeapArray<iovec> iov_;
    HeapArray<sockaddr_in> from_;
    HeapArray<Control> control_;
    size_t nFilled_ = 0;  // headers the last call filled in, to set again
};

// Sends one datagram out of one interface (IP_PKTINFO with its index and
// address) to ulAddr:usPort. 0, or the errno of the failure.
int SendOutOf(int fd, const Netif &netif, uint32_t ulAddr, uint16_t usPort,
              std::span<const unsigned char> bytes) noexcept;

// Copies one record's send list onto a copy of the record and writes the
// packet with field 0x7c naming szMac, into buf (kBytes, from malloc).
// The packet length, or 0 when the writer refused.
int32_t WriteWithMac(const LPRB_LOG *log, const LPRB_SEND &send, const char *szMac,
                     LPRB_NASINFO *pScratch, unsigned char **pBuf, int32_t *pcbBuf) noexcept;

// Monotonic milliseconds.
int64_t NowMs() noexcept;

// A random 64-bit seed from getrandom (falling back to the clock).
uint64_t RandomSeed() noexcept;

// A dotted IPv4 text: 0 and *pulAddr (network order), or LPRB_E_ADDR.
int32_t ParseAddress(const char *szText, uint32_t *pulAddr) noexcept;

// A MAC text "xx:xx:xx:xx:xx:xx" of hexadecimal digits (either case),
// exactly 17 characters before the NUL within the 36 bytes of szMacAddr.
bool WellFormedMac(std::string_view text) noexcept;

}  // namespace lprb::disc
