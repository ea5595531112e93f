// Network cards: the machine's IPv4 interfaces, as getifaddrs reports them.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "duvo_platform.h"
#include "duvo_platform_test.h"

// Answers requests for card number N from a fresh interface snapshot on each call, so no card list
// is kept between calls. MachineCard reduces the snapshot to one entry per interface, sorts the
// entries by interface index and copies the requested one out. The shared state is one atomic
// function pointer: while it is set, DUVONetGetCard1 hands valid requests to it instead of to
// MachineCard. MachineCard returns 1 for a card, 0 past the last one and -1 on failure, so a
// caller can count up from 0 until it gets 0.
static_assert(sizeof(DUVO_NETCARD) == DUVO_NETCARD_SIZE);
static_assert(offsetof(DUVO_NETCARD, szAddr) == DUVO_NETCARD_ADDR_OFFSET);
static_assert(DUVO_NETCARD_ADDR_OFFSET + DUVO_NETCARD_ADDR_LEN == DUVO_NETCARD_SIZE);
static_assert(sizeof(DUVO_NETCARD::szAddr) >= INET_ADDRSTRLEN);
static_assert(sizeof(DUVO_NETCARD::szName) >= IF_NAMESIZE);

namespace {

std::atomic<DUVO_PFN_GET_CARD> gCardSource{nullptr};

// More interfaces than this are not reported; the order stays stable.
constexpr size_t kMaxCards = 256;

// Owns the getifaddrs list. Card entries point into that list, so this object must outlive them.
// Call Load once per object, because a second call would overwrite the pointer to the first list.
class IfAddrs {
public:
    IfAddrs() noexcept = default;
    IfAddrs(const IfAddrs &) = delete;
    IfAddrs &operator=(const IfAddrs &) = delete;
    ~IfAddrs() {
        if (list_ != nullptr) freeifaddrs(list_);
    }
    bool Load() noexcept { return getifaddrs(&list_) == 0; }
    const ifaddrs *First() const noexcept { return list_; }

private:
    ifaddrs *list_ = nullptr;
};

struct Card {
    const ifaddrs *inet = nullptr;  // the card's first IPv4 address
    const ifaddrs *link = nullptr;  // its AF_PACKET entry, when listed
    unsigned index = 0;
};

const ifaddrs *FindLink(const ifaddrs *first, const char *name) noexcept {
    for (const ifaddrs *ifa = first; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_PACKET &&
            std::strcmp(ifa->ifa_name, name) == 0)
            return ifa;
    }
    return nullptr;
}

// Prefers the index in the AF_PACKET entry and asks the system by name otherwise. A result of 0
// means the name has no interface, for instance because it went away after the snapshot, and
// MachineCard skips it.
unsigned IndexOf(const ifaddrs *link, const char *name) noexcept {
    if (link != nullptr) {
        sockaddr_ll sll;
        std::memcpy(&sll, link->ifa_addr, sizeof sll);
        if (sll.sll_ifindex > 0) return static_cast<unsigned>(sll.sll_ifindex);
    }
    return if_nametoindex(name);
}

bool Eligible(const ifaddrs *ifa) noexcept {
    return ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET &&
           (ifa->ifa_flags & IFF_UP) != 0 && (ifa->ifa_flags & IFF_LOOPBACK) == 0;
}

int32_t MachineCard(int32_t index, DUVO_NETCARD *card) noexcept {
    IfAddrs list;
    if (!list.Load()) return -1;

    std::array<Card, kMaxCards> cards{};
    size_t count = 0;
    for (const ifaddrs *ifa = list.First(); ifa != nullptr && count < cards.size();
         ifa = ifa->ifa_next) {
        if (!Eligible(ifa)) continue;
        const ifaddrs *link = FindLink(list.First(), ifa->ifa_name);
        const unsigned ifindex = IndexOf(link, ifa->ifa_name);
        if (ifindex == 0) continue;
        const bool known = std::any_of(cards.begin(), cards.begin() + count,
                                       [ifindex](const Card &c) { return c.index == ifindex; });
        if (!known) cards[count++] = Card{ifa, link, ifindex};
    }
    std::sort(cards.begin(), cards.begin() + count,
              [](const Card &a, const Card &b) { return a.index < b.index; });
    // DUVONetGetCard1 has already refused negative values, so the cast keeps the number. With two
    // cards, indexes 0 and 1 succeed and 2 gives 0.
    if (static_cast<size_t>(index) >= count) return 0;

    const Card &c = cards[static_cast<size_t>(index)];
    // Starting from zeros keeps szName terminated after strncpy and leaves the hardware address
    // zero when there is no link entry or its length differs. The caller's record is written only
    // once everything has succeeded.
    DUVO_NETCARD out{};
    std::strncpy(out.szName, c.inet->ifa_name, sizeof out.szName - 1);
    out.ulIndex = c.index;
    if (c.link != nullptr) {
        sockaddr_ll sll;
        std::memcpy(&sll, c.link->ifa_addr, sizeof sll);
        if (sll.sll_halen == sizeof out.rgbHwAddr)
            std::memcpy(out.rgbHwAddr, sll.sll_addr, sizeof out.rgbHwAddr);
    }
    sockaddr_in sin;
    std::memcpy(&sin, c.inet->ifa_addr, sizeof sin);
    if (inet_ntop(AF_INET, &sin.sin_addr, out.szAddr, sizeof out.szAddr) == nullptr) return -1;
    *card = out;
    return 1;
}

}  // namespace

extern "C" {

DUVO_API int32_t DUVONetGetCard1(int32_t index, int32_t flags, DUVO_NETCARD *card) {
    if (index < 0 || flags != 0 || card == nullptr) return -1;
    // The pointer is loaded once and then used from the local copy, so a concurrent reset to null
    // cannot slip in between the test and the call.
    if (DUVO_PFN_GET_CARD source = gCardSource.load(); source != nullptr)
        return source(index, flags, card);
    return MachineCard(index, card);
}

DUVO_API void DUVOTestSetCardSource(DUVO_PFN_GET_CARD pfn) { gCardSource.store(pfn); }

}  // extern "C"
