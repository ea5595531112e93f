// The browser: a host table over a receiver, with query rounds and events.
//
// Everything a datagram touches is allocated at open: the slots, two
// open-addressing indexes (MAC -> slot, sender address -> its hosts) and
// the scratch records. A host's record is kept as the datagram that carried
// it, in a buffer of its slot, which grows only when a longer datagram than
// any before arrives in that slot and is kept for the slot's next host.
#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "discovery_internal.h"
#include "lanprobe.h"
#include "log_internal.h"
#include "members_internal.h"

namespace {

constexpr char kLogSource[] = "browser";

constexpr int32_t kDefaultMaxHosts = 1024;
constexpr int32_t kDefaultMissedRounds = 3;
constexpr int32_t kDefaultNewcomerShare = 12;
constexpr int32_t kDefaultAdmitPerSecond = 256;
constexpr int32_t kDefaultConflictMs = 10000;
constexpr int32_t kDefaultRoundGapMs = 2000;
constexpr size_t kPendingRounds = 16;
// Steps of the walk for a newcomer's victim among the new hosts.
constexpr int kVictimWalk = 256;
constexpr uint32_t kPackedGrain = 256;

int64_t RealMs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

size_t PowerOfTwoAbove(size_t n) {
    size_t p = 16;
    while (p < 2 * n) p *= 2;
    return p;
}

// "xx:xx:xx:xx:xx:xx" (either case) as 48 bits; false when not well formed.
bool MacKey(const char *text, size_t width, uint64_t *key) {
    const std::string_view s(text, strnlen(text, width));
    if (!lprb::disc::WellFormedMac(s)) return false;
    uint64_t k = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i % 3 == 2) continue;
        const char c = s[i];
        const uint64_t d = c <= '9' ? static_cast<uint64_t>(c - '0')
                                    : static_cast<uint64_t>((c | 0x20) - 'a' + 10);
        k = (k << 4) | d;
    }
    *key = k;
    return true;
}

// A host's record is kept as the datagram that carried it (at most
// LPRB_PKT_MAX bytes, typically a few hundred) and decoded again when it is
// handed out: the same bytes are the same record, so an unchanged answer
// costs a comparison of its bytes.
void Decode(const unsigned char *bytes, size_t len, LPRB_NASINFO *rec) {
    if (LPRBPacketRead(nullptr, bytes, static_cast<int32_t>(len), rec) <= 0)
        std::memset(rec, 0, sizeof *rec);  // not reached: the bytes were read once
}

// What a member shows (its JSON): texts up to their NUL, arrays their
// counted elements, ulArrayCount at most 32.
bool MemberSame(const LPRB_NASINFO &a, const LPRB_NASINFO &b, const LPRB_MEMBER &m) {
    const char *pa = reinterpret_cast<const char *>(&a) + m.ulOffset;
    const char *pb = reinterpret_cast<const char *>(&b) + m.ulOffset;
    switch (m.ulKind) {
        case LPRB_MEMBER_TEXT: {
            const size_t la = strnlen(pa, m.ulSize);
            return la == strnlen(pb, m.ulSize) && std::memcmp(pa, pb, la) == 0;
        }
        case LPRB_MEMBER_ARRAY: {
            const uint32_t na = std::min<uint32_t>(a.ulArrayCount, LPRB_ARRAY_ELEMS);
            const uint32_t nb = std::min<uint32_t>(b.ulArrayCount, LPRB_ARRAY_ELEMS);
            for (uint32_t i = 0; i < LPRB_ARRAY_ELEMS; ++i) {
                const char *ea = pa + i * LPRB_ARRAY_ELEM_SIZE;
                const char *eb = pb + i * LPRB_ARRAY_ELEM_SIZE;
                const size_t la = i < na ? strnlen(ea, LPRB_ARRAY_ELEM_SIZE) : 0;
                const size_t lb = i < nb ? strnlen(eb, LPRB_ARRAY_ELEM_SIZE) : 0;
                if (la != lb || std::memcmp(ea, eb, la) != 0) return false;
            }
            return true;
        }
        case LPRB_MEMBER_RESERVED:
            return true;
        default:
            if (m.ulOffset == offsetof(LPRB_NASINFO, ulArrayCount))
                return std::min<uint32_t>(a.ulArrayCount, LPRB_ARRAY_ELEMS) ==
                       std::min<uint32_t>(b.ulArrayCount, LPRB_ARRAY_ELEMS);
            return std::memcmp(pa, pb, m.ulSize) == 0;
    }
}

struct Slot {
    uint64_t key = 0;
    bool used = false;
    bool established = false;
    int32_t prev = -1;  // in its list (new or established), by last heard
    int32_t next = -1;
    LPRB_SOURCE source{};
    int64_t firstMono = 0;
    int64_t lastMono = 0;
    int64_t firstReal = 0;
    int64_t lastReal = 0;
    uint64_t answers = 0;
    uint64_t lastRound = 0;
    unsigned char *packed = nullptr;
    uint32_t cbPacked = 0;
    uint32_t cbCap = 0;
};

struct List {
    int32_t head = -1;
    int32_t tail = -1;
    int32_t n = 0;
};

struct AddrEntry {
    uint32_t addr;
    int32_t total;  // hosts of this sender address in the table; 0 = empty entry
    int32_t fresh;  // of them, new (not established)
};

struct Pending {
    uint64_t round;
    int64_t windowEnd;
};

}  // namespace

struct LPRB_BROWSER {
    LPRB_RECEIVER *recv = nullptr;
    LPRB_BROWSER_OPTS opt{};
    std::string_view queryAddr;  // into queryAddrText
    char queryAddrText[18] = "";
    uint16_t queryPort = LPRB_QUERY_PORT;

    // Table.
    int32_t cap = 0;
    int32_t estCap = 0;
    lprb::disc::HeapArray<Slot> slots;
    lprb::disc::HeapArray<int32_t> freeSlots;
    int32_t nFree = 0;
    lprb::disc::HeapArray<int32_t> macIndex;  // slot or -1
    size_t macMask = 0;
    lprb::disc::HeapArray<AddrEntry> addrIndex;
    size_t addrMask = 0;
    uint64_t seed = 0;
    List fresh;
    List est;
    mutable lprb::disc::HeapArray<int32_t> order;  // for sorted snapshots

    // Rounds and timers.
    uint64_t round = 0;
    uint64_t lastCompleted = 0;
    Pending pending[kPendingRounds]{};
    size_t pendingHead = 0;
    size_t nPending = 0;
    int64_t nextQuery = -1;  // monotonic ms; -1 = none
    uint64_t rng = 0;
    double tokens = 0;
    int64_t lastAdmit = 0;

    // The clock of the datagrams of one process call: monotonic, and the
    // offset of the real-time clock from it.
    int64_t now = 0;
    int64_t realOffset = 0;

    // Scratch.
    LPRB_HOST evHost{};
    LPRB_NASINFO prevRec{};
    LPRB_NASINFO queryRec{};
    LPRB_SEND querySend{};

    LPRB_BROWSER_STATS stats{};
    bool inProcess = false;
    bool inCallback = false;
    bool closing = false;

    ~LPRB_BROWSER() {
        LPRBReceiverClose(recv);
        for (size_t i = 0; i < slots.size(); ++i) std::free(slots[i].packed);
    }
};

namespace {

using Browser = LPRB_BROWSER;

size_t MacHash(const Browser &b, uint64_t key) {
    uint64_t h = (key ^ b.seed) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return static_cast<size_t>(h) & b.macMask;
}

size_t AddrHash(const Browser &b, uint32_t addr) {
    uint64_t h = (addr ^ (b.seed >> 17)) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 31;
    return static_cast<size_t>(h) & b.addrMask;
}

int32_t FindSlot(const Browser &b, uint64_t key) {
    for (size_t i = MacHash(b, key);; i = (i + 1) & b.macMask) {
        const int32_t s = b.macIndex[i];
        if (s < 0) return -1;
        if (b.slots[static_cast<size_t>(s)].key == key) return s;
    }
}

void IndexInsert(Browser &b, uint64_t key, int32_t slot) {
    size_t i = MacHash(b, key);
    while (b.macIndex[i] >= 0) i = (i + 1) & b.macMask;
    b.macIndex[i] = slot;
}

// Linear probing's deletion: later entries of the run move back into the gap.
void IndexErase(Browser &b, uint64_t key) {
    size_t i = MacHash(b, key);
    while (b.slots[static_cast<size_t>(b.macIndex[i])].key != key) i = (i + 1) & b.macMask;
    size_t gap = i;
    for (size_t j = (gap + 1) & b.macMask; b.macIndex[j] >= 0; j = (j + 1) & b.macMask) {
        const size_t home = MacHash(b, b.slots[static_cast<size_t>(b.macIndex[j])].key);
        // Entry j may move to the gap when its home is not in (gap, j].
        if (((j - home) & b.macMask) >= ((j - gap) & b.macMask)) {
            b.macIndex[gap] = b.macIndex[j];
            gap = j;
        }
    }
    b.macIndex[gap] = -1;
}

AddrEntry *FindAddr(Browser &b, uint32_t addr) {
    for (size_t i = AddrHash(b, addr);; i = (i + 1) & b.addrMask) {
        AddrEntry &e = b.addrIndex[i];
        if (e.total == 0) return nullptr;
        if (e.addr == addr) return &e;
    }
}

int32_t AddrTotal(Browser &b, uint32_t addr) {
    const AddrEntry *e = FindAddr(b, addr);
    return e != nullptr ? e->total : 0;
}

void AddrAdd(Browser &b, uint32_t addr, int32_t total, int32_t fresh) {
    size_t i = AddrHash(b, addr);
    while (b.addrIndex[i].total != 0 && b.addrIndex[i].addr != addr) i = (i + 1) & b.addrMask;
    AddrEntry &e = b.addrIndex[i];
    e.addr = addr;
    e.total += total;
    e.fresh += fresh;
    if (e.total > 0) return;
    // Emptied: backward-shift deletion as for the MAC index.
    size_t gap = i;
    for (size_t j = (gap + 1) & b.addrMask; b.addrIndex[j].total != 0; j = (j + 1) & b.addrMask) {
        const size_t home = AddrHash(b, b.addrIndex[j].addr);
        if (((j - home) & b.addrMask) >= ((j - gap) & b.addrMask)) {
            b.addrIndex[gap] = b.addrIndex[j];
            gap = j;
        }
    }
    b.addrIndex[gap] = AddrEntry{0, 0, 0};
}

List &ListOf(Browser &b, const Slot &s) { return s.established ? b.est : b.fresh; }

void Unlink(Browser &b, int32_t idx) {
    Slot &s = b.slots[static_cast<size_t>(idx)];
    List &l = ListOf(b, s);
    if (s.prev >= 0)
        b.slots[static_cast<size_t>(s.prev)].next = s.next;
    else
        l.head = s.next;
    if (s.next >= 0)
        b.slots[static_cast<size_t>(s.next)].prev = s.prev;
    else
        l.tail = s.prev;
    s.prev = s.next = -1;
    --l.n;
}

void LinkTail(Browser &b, int32_t idx) {
    Slot &s = b.slots[static_cast<size_t>(idx)];
    List &l = ListOf(b, s);
    s.prev = l.tail;
    s.next = -1;
    if (l.tail >= 0)
        b.slots[static_cast<size_t>(l.tail)].next = idx;
    else
        l.head = idx;
    l.tail = idx;
    ++l.n;
}

void LinkHead(Browser &b, int32_t idx) {
    Slot &s = b.slots[static_cast<size_t>(idx)];
    List &l = ListOf(b, s);
    s.prev = -1;
    s.next = l.head;
    if (l.head >= 0)
        b.slots[static_cast<size_t>(l.head)].prev = idx;
    else
        l.tail = idx;
    l.head = idx;
    ++l.n;
}

void FillHost(const Browser &b, int32_t idx, LPRB_HOST *h) {
    const Slot &s = b.slots[static_cast<size_t>(idx)];
    Decode(s.packed, s.cbPacked, &h->nasInfo);
    h->source = s.source;
    h->llFirstSeen = s.firstReal;
    h->llLastSeen = s.lastReal;
    h->ullAnswers = s.answers;
    h->fEstablished = s.established ? 1 : 0;
}

// Calls back; false when the callback closed the browser.
bool Emit(Browser &b, LPRB_BROWSE_EVENT &ev) {
    ev.nHosts = b.fresh.n + b.est.n;
    b.inCallback = true;
    b.opt.pfnEvent(b.opt.pUser, &ev);
    b.inCallback = false;
    return !b.closing;
}

// Forgets a host, telling GONE first; false when the callback closed.
bool Remove(Browser &b, int32_t idx, int32_t reason, bool tell) {
    Slot &s = b.slots[static_cast<size_t>(idx)];
    if (tell) FillHost(b, idx, &b.evHost);
    Unlink(b, idx);
    IndexErase(b, s.key);
    AddrAdd(b, s.source.ulAddr, -1, s.established ? 0 : -1);
    s.used = false;
    s.established = false;
    b.freeSlots[static_cast<size_t>(b.nFree++)] = idx;
    ++b.stats.ullGone;
    if (!tell) return true;
    LPRB_BROWSE_EVENT ev{};
    ev.nKind = LPRB_EVENT_GONE;
    ev.nReason = reason;
    ev.pHost = &b.evHost;
    ev.ullRound = b.round;
    return Emit(b, ev);
}

// Stores a packed record in a slot; false when memory ran out.
bool Store(Slot &s, const unsigned char *packed, size_t len) {
    if (len > s.cbCap) {
        const auto want =
            static_cast<uint32_t>((len + kPackedGrain - 1) / kPackedGrain * kPackedGrain);
        auto *p = static_cast<unsigned char *>(std::realloc(s.packed, want));
        if (p == nullptr) return false;
        s.packed = p;
        s.cbCap = want;
    }
    std::memcpy(s.packed, packed, len);
    s.cbPacked = static_cast<uint32_t>(len);
    return true;
}

bool Stale(const Browser &b, const Slot &s, int64_t now) {
    if (b.lastCompleted >= 2) return b.lastCompleted >= s.lastRound + 2;
    return now - s.lastMono >= 2 * static_cast<int64_t>(b.opt.nRoundGapMs);
}

// A new host heard again a round later becomes established where there is
// room, or in the place of an established host that stopped answering.
void TryPromote(Browser &b, int32_t idx, int64_t now) {
    Slot &s = b.slots[static_cast<size_t>(idx)];
    if (s.established || now - s.firstMono < b.opt.nRoundGapMs) return;
    if (b.est.n >= b.estCap) {
        const int32_t oldest = b.est.head;
        if (oldest < 0 || !Stale(b, b.slots[static_cast<size_t>(oldest)], now)) return;
        Slot &o = b.slots[static_cast<size_t>(oldest)];
        Unlink(b, oldest);
        o.established = false;
        LinkHead(b, oldest);  // heard longest ago: first to give way
        AddrAdd(b, o.source.ulAddr, 0, 1);
        ++b.stats.ullDemoted;
    }
    Unlink(b, idx);
    s.established = true;
    LinkTail(b, idx);
    AddrAdd(b, s.source.ulAddr, 0, -1);
}

// The new host to make room with: among the new hosts heard longest ago,
// the first of the sender address that holds the most new hosts (a flood
// from one address makes room with its own entries); -1 when every host is
// established.
int32_t Victim(Browser &b) {
    int32_t best = b.fresh.head;
    int32_t bestCount = 0;
    int steps = 0;
    for (int32_t i = b.fresh.head; i >= 0 && steps < kVictimWalk;
         i = b.slots[static_cast<size_t>(i)].next, ++steps) {
        const AddrEntry *e = FindAddr(b, b.slots[static_cast<size_t>(i)].source.ulAddr);
        const int32_t count = e != nullptr ? e->fresh : 0;
        if (count > bestCount) {
            best = i;
            bestCount = count;
        }
    }
    return best;
}

bool Admit(Browser &b, uint32_t addr, int64_t now) {
    const double burst = b.opt.nAdmitBurst;
    if (now > b.lastAdmit) {
        b.tokens = std::min(burst, b.tokens + static_cast<double>(now - b.lastAdmit) *
                                                  b.opt.nAdmitPerSecond / 1000.0);
        b.lastAdmit = now;
    }
    // The first host of a sender address the table does not hold passes.
    if (AddrTotal(b, addr) == 0) return true;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

void OnRecord(void *user, const LPRB_NASINFO *rec, const LPRB_SOURCE *src) {
    Browser &b = *static_cast<Browser *>(user);
    if (b.closing) return;
    uint64_t key;
    if (!MacKey(rec->szMacAddr, sizeof rec->szMacAddr, &key)) {
        ++b.stats.ullBadMac;
        return;
    }
    if (b.opt.pfnAccept != nullptr) {
        b.inCallback = true;
        const int32_t ok = b.opt.pfnAccept(b.opt.pUser, rec, src);
        b.inCallback = false;
        if (b.closing) return;
        if (ok != 1) {
            ++b.stats.ullNotAccepted;
            return;
        }
    }
    const int64_t now = b.now;
    const unsigned char *pb = nullptr;
    int32_t cb = 0;
    if (LPRBReceiverDatagram(b.recv, &pb, &cb) != 0 || cb <= 0) return;  // not reached
    const std::span<const unsigned char> bytes(pb, static_cast<size_t>(cb));
    const size_t len = bytes.size();
    int32_t idx = FindSlot(b, key);
    if (idx >= 0) {
        Slot &s = b.slots[static_cast<size_t>(idx)];
        const bool conflict =
            (s.source.ulAddr != src->ulAddr || s.source.nIfIndex != src->nIfIndex) &&
            now - s.lastMono < b.opt.nConflictMs;
        const LPRB_SOURCE before = s.source;
        if (s.source.ulAddr != src->ulAddr) {
            AddrAdd(b, s.source.ulAddr, -1, s.established ? 0 : -1);
            AddrAdd(b, src->ulAddr, 1, s.established ? 0 : 1);
        }
        s.source = *src;
        s.lastMono = now;
        s.lastReal = now + b.realOffset;
        ++s.answers;
        s.lastRound = b.round;
        Unlink(b, idx);
        LinkTail(b, idx);
        TryPromote(b, idx, now);
        uint64_t changed[2] = {0, 0};
        if (len != s.cbPacked || std::memcmp(s.packed, bytes.data(), len) != 0) {
            Decode(s.packed, s.cbPacked, &b.prevRec);
            for (size_t m = 0; m < LPRB_MEMBER_COUNT; ++m)
                if (!MemberSame(b.prevRec, *rec, lprb::rec::Member(m)))
                    changed[m / 64] |= uint64_t{1} << (m % 64);
            if (!Store(s, bytes.data(), len)) {
                LPRB_ERR(b.opt.pLog, "no memory for the record of a host; its last one is kept\n");
                changed[0] = changed[1] = 0;
            }
        }
        if (conflict) {
            ++b.stats.ullConflicts;
            FillHost(b, idx, &b.evHost);
            LPRB_BROWSE_EVENT ev{};
            ev.nKind = LPRB_EVENT_CONFLICT;
            ev.pHost = &b.evHost;
            ev.pOther = &before;
            ev.ullRound = b.round;
            if (!Emit(b, ev)) return;
        }
        if (changed[0] != 0 || changed[1] != 0) {
            ++b.stats.ullChanged;
            FillHost(b, idx, &b.evHost);
            LPRB_BROWSE_EVENT ev{};
            ev.nKind = LPRB_EVENT_CHANGED;
            ev.pHost = &b.evHost;
            ev.rgullChanged[0] = changed[0];
            ev.rgullChanged[1] = changed[1];
            ev.ullRound = b.round;
            (void)Emit(b, ev);
        }
        return;
    }
    if (!Admit(b, src->ulAddr, now)) {
        ++b.stats.ullRefusedRate;
        return;
    }
    if (b.nFree == 0) {
        const int32_t victim = (b.opt.ulFlags & LPRB_BROWSE_KEEP_FIRST) != 0 ? -1 : Victim(b);
        if (victim < 0) {
            ++b.stats.ullRefusedFull;
            return;
        }
        ++b.stats.ullEvicted;
        if (!Remove(b, victim, LPRB_GONE_EVICTED, true)) return;
    }
    idx = b.freeSlots[static_cast<size_t>(--b.nFree)];
    Slot &s = b.slots[static_cast<size_t>(idx)];
    if (!Store(s, bytes.data(), len)) {
        ++b.nFree;
        LPRB_ERR(b.opt.pLog, "no memory for the record of a new host; it is left out\n");
        return;
    }
    s.key = key;
    s.used = true;
    s.established = false;
    s.source = *src;
    s.firstMono = s.lastMono = now;
    s.firstReal = s.lastReal = now + b.realOffset;
    s.answers = 1;
    s.lastRound = b.round;
    LinkTail(b, idx);
    IndexInsert(b, key, idx);
    AddrAdd(b, src->ulAddr, 1, 1);
    ++b.stats.ullNew;
    FillHost(b, idx, &b.evHost);
    LPRB_BROWSE_EVENT ev{};
    ev.nKind = LPRB_EVENT_NEW;
    ev.pHost = &b.evHost;
    ev.ullRound = b.round;
    (void)Emit(b, ev);
}

int32_t SendQuery(Browser &b, int64_t now) {
    const int32_t rc = LPRBReceiverQuery(
        b.recv, &b.querySend, b.queryAddrText[0] != '\0' ? b.queryAddrText : nullptr, b.queryPort);
    if (b.opt.nIntervalMs > 0) {
        // +-10% so that many browsers started together drift apart.
        b.rng ^= b.rng << 13;
        b.rng ^= b.rng >> 7;
        b.rng ^= b.rng << 17;
        const int64_t span = b.opt.nIntervalMs / 5;
        const int64_t jitter =
            span > 0 ? static_cast<int64_t>(b.rng % static_cast<uint64_t>(span + 1)) - span / 2 : 0;
        b.nextQuery = now + b.opt.nIntervalMs + jitter;
    }
    if (rc < 0) return rc;
    ++b.round;
    ++b.stats.ullRounds;
    // The window counts from when the query has gone out: sending reads the
    // interfaces first, which can take a while on a busy machine.
    now = lprb::disc::NowMs();
    if (b.nPending == kPendingRounds) {
        // More rounds in their window than kept: the oldest ends now.
        b.pending[b.pendingHead].windowEnd = now;
    }
    if (b.nPending < kPendingRounds) {
        b.pending[(b.pendingHead + b.nPending) % kPendingRounds] =
            Pending{b.round, now + b.opt.nWindowMs};
        ++b.nPending;
    }
    return rc;
}

// Ends the rounds whose window passed, expires, queries; false when a
// callback closed the browser.
bool RunTimers(Browser &b) {
    int64_t now = lprb::disc::NowMs();
    while (b.nPending > 0 && b.pending[b.pendingHead].windowEnd <= now) {
        const uint64_t r = b.pending[b.pendingHead].round;
        b.pendingHead = (b.pendingHead + 1) % kPendingRounds;
        --b.nPending;
        b.lastCompleted = r;
        if (b.opt.nMissedRounds > 0) {
            for (int32_t i = 0; i < b.cap; ++i) {
                const Slot &s = b.slots[static_cast<size_t>(i)];
                if (s.used && r >= s.lastRound + static_cast<uint64_t>(b.opt.nMissedRounds))
                    if (!Remove(b, i, LPRB_GONE_MISSED, true)) return false;
            }
        }
        LPRB_BROWSE_EVENT ev{};
        ev.nKind = LPRB_EVENT_ALL_FOR_NOW;
        ev.ullRound = r;
        if (!Emit(b, ev)) return false;
    }
    if (b.opt.nExpireMs > 0) {
        for (List *l : {&b.fresh, &b.est}) {
            while (l->head >= 0 &&
                   now - b.slots[static_cast<size_t>(l->head)].lastMono >= b.opt.nExpireMs)
                if (!Remove(b, l->head, LPRB_GONE_EXPIRED, true)) return false;
        }
    }
    now = lprb::disc::NowMs();
    if (b.nextQuery >= 0 && now >= b.nextQuery) {
        const int32_t rc = SendQuery(b, now);
        if (rc < 0) LPRB_ERR(b.opt.pLog, "query not sent: %s\n", LPRBErrorText(rc));
    }
    return true;
}

bool IsBrowserBusy(const Browser *b) { return b->inCallback; }

}  // namespace

extern "C" {

LPRB_API void LPRBBrowserOptsInit(LPRB_BROWSER_OPTS *pOpts) {
    if (pOpts == nullptr) return;
    std::memset(pOpts, 0, sizeof *pOpts);
    pOpts->usPort = LPRB_CLIENT_PORT;
    pOpts->fdSocket = -1;
}

LPRB_API int32_t LPRBBrowserOpen(LPRB_BROWSER **ppBrowser, const LPRB_BROWSER_OPTS *pOpts) {
    if (pOpts == nullptr) return LPRB_E_INVAL;
    const LPRB_LOG *log = pOpts->pLog;
    LPRB_CHECK(log, ppBrowser != nullptr, "NULL != ppBrowser", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->pfnEvent != nullptr, "NULL != pOpts->pfnEvent", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->nIntervalMs >= 0 && pOpts->nWindowMs >= 0 && pOpts->nExpireMs >= 0,
               "0 <= pOpts->nIntervalMs, nWindowMs, nExpireMs", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->nMissedRounds >= -1, "-1 <= pOpts->nMissedRounds", LPRB_E_INVAL);
    LPRB_CHECK(log, (pOpts->ulFlags & ~LPRB_BROWSE_KEEP_FIRST) == 0, "known pOpts->ulFlags",
               LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->nMaxHosts >= 0 && pOpts->nMaxHosts <= (1 << 20),
               "0 <= pOpts->nMaxHosts <= 1048576", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->nNewcomerShare >= -1 && pOpts->nNewcomerShare <= 50,
               "-1 <= pOpts->nNewcomerShare <= 50", LPRB_E_INVAL);
    LPRB_CHECK(log,
               pOpts->nAdmitBurst >= 0 && pOpts->nAdmitPerSecond >= 0 && pOpts->nConflictMs >= 0 &&
                   pOpts->nRoundGapMs >= 0,
               "0 <= pOpts->nAdmitBurst, nAdmitPerSecond, nConflictMs, nRoundGapMs", LPRB_E_INVAL);
    if (pOpts->szQueryAddr != nullptr) {
        uint32_t a;
        if (lprb::disc::ParseAddress(pOpts->szQueryAddr, &a) != 0) {
            LPRB_ERR(log, "destination %.32s is not a dotted IPv4 address\n", pOpts->szQueryAddr);
            return LPRB_E_ADDR;
        }
    }

    auto *b = new (std::nothrow) LPRB_BROWSER;
    if (b == nullptr) return LPRB_E_NOMEM;
    LPRB_BROWSER_OPTS &o = b->opt;
    o = *pOpts;
    if (o.szQueryAddr != nullptr)
        std::snprintf(b->queryAddrText, sizeof b->queryAddrText, "%s", o.szQueryAddr);
    o.szQueryAddr = nullptr;
    o.szBindAddr = nullptr;
    o.rgszIfName = nullptr;
    b->queryPort = o.usQueryPort != 0 ? o.usQueryPort : LPRB_QUERY_PORT;
    if (o.nWindowMs == 0) o.nWindowMs = LPRB_BROWSE_WINDOW_MS;
    if (o.nMissedRounds == 0) o.nMissedRounds = kDefaultMissedRounds;
    if (o.nMaxHosts == 0) o.nMaxHosts = kDefaultMaxHosts;
    if (o.nNewcomerShare == 0) o.nNewcomerShare = kDefaultNewcomerShare;
    if (o.nNewcomerShare < 0) o.nNewcomerShare = 0;
    if (o.nAdmitBurst == 0) o.nAdmitBurst = o.nMaxHosts;
    if (o.nAdmitPerSecond == 0) o.nAdmitPerSecond = kDefaultAdmitPerSecond;
    if (o.nConflictMs == 0) o.nConflictMs = kDefaultConflictMs;
    if (o.nRoundGapMs == 0) o.nRoundGapMs = kDefaultRoundGapMs;

    b->cap = o.nMaxHosts;
    const int32_t reserve = b->cap * o.nNewcomerShare / 100;
    b->estCap = std::max(1, b->cap - reserve);
    b->slots = lprb::disc::HeapArray<Slot>(static_cast<size_t>(b->cap));
    b->freeSlots = lprb::disc::HeapArray<int32_t>(static_cast<size_t>(b->cap));
    b->order = lprb::disc::HeapArray<int32_t>(static_cast<size_t>(b->cap));
    const size_t macSize = PowerOfTwoAbove(static_cast<size_t>(b->cap));
    b->macIndex = lprb::disc::HeapArray<int32_t>(macSize);
    b->macMask = macSize - 1;
    b->addrIndex = lprb::disc::HeapArray<AddrEntry>(macSize);
    b->addrMask = macSize - 1;
    if (b->slots.data() == nullptr || b->freeSlots.data() == nullptr ||
        b->order.data() == nullptr || b->macIndex.data() == nullptr ||
        b->addrIndex.data() == nullptr) {
        delete b;
        return LPRB_E_NOMEM;
    }
    // calloc'd: every slot is zero, so unused, with no buffer. Its links
    // are set when it enters a list, so a slot's memory is touched only
    // once a host takes it (a large table costs nothing until it fills).
    for (int32_t i = 0; i < b->cap; ++i) b->freeSlots[static_cast<size_t>(i)] = b->cap - 1 - i;
    b->nFree = b->cap;
    for (size_t i = 0; i < macSize; ++i) b->macIndex[i] = -1;
    b->seed = lprb::disc::RandomSeed();
    b->rng = b->seed | 1;
    b->tokens = o.nAdmitBurst;
    b->lastAdmit = lprb::disc::NowMs();

    if (LPRBPacketRead(nullptr, stLPRBBroadCastV11, static_cast<int32_t>(LPRBBroadCastSizeV11),
                       &b->queryRec) <= 0) {
        delete b;
        return LPRB_E_ENCODE;
    }
    b->querySend.pnasInfo = &b->queryRec;
    b->querySend.nPktID = 2;
    b->querySend.rgPktID[0] = 0x01;
    b->querySend.rgPktID[1] = 0xa4;

    LPRB_RECEIVER_OPTS r;
    LPRBReceiverOptsInit(&r);
    r.usPort = pOpts->usPort;
    r.szBindAddr = pOpts->szBindAddr;
    r.rgszIfName = pOpts->rgszIfName;
    r.nIfName = pOpts->nIfName;
    r.fdSocket = pOpts->fdSocket;
    r.pfnRecord = &OnRecord;
    r.pUser = b;
    r.pLog = log;
    if (const int32_t rc = LPRBReceiverOpen(&b->recv, &r); rc != 0) {
        b->recv = nullptr;
        delete b;
        return rc;
    }
    if (o.nIntervalMs > 0) b->nextQuery = lprb::disc::NowMs();  // the first at once
    *ppBrowser = b;
    return 0;
}

LPRB_API int32_t LPRBBrowserFd(const LPRB_BROWSER *pBrowser) {
    if (pBrowser == nullptr || pBrowser->closing) return LPRB_E_INVAL;
    return LPRBReceiverFd(pBrowser->recv);
}

LPRB_API int32_t LPRBBrowserProcess(LPRB_BROWSER *pBrowser) {
    if (pBrowser == nullptr || pBrowser->closing) return LPRB_E_INVAL;
    if (IsBrowserBusy(pBrowser) || pBrowser->inProcess) return LPRB_E_BUSY;
    LPRB_BROWSER &b = *pBrowser;
    b.inProcess = true;
    b.now = lprb::disc::NowMs();
    b.realOffset = RealMs() - b.now;
    const int32_t n = LPRBReceiverProcess(b.recv);
    if (!b.closing) (void)RunTimers(b);
    b.inProcess = false;
    if (b.closing) {
        const LPRB_PFN_RELEASE release = b.opt.pfnRelease;
        void *user = b.opt.pUser;
        delete pBrowser;
        if (release != nullptr) release(user);
    }
    return n;
}

LPRB_API int32_t LPRBBrowserTimeout(const LPRB_BROWSER *pBrowser) {
    if (pBrowser == nullptr || pBrowser->closing) return -1;
    const LPRB_BROWSER &b = *pBrowser;
    int64_t due = -1;
    auto consider = [&due](int64_t t) {
        if (due < 0 || t < due) due = t;
    };
    if (b.nPending > 0) consider(b.pending[b.pendingHead].windowEnd);
    if (b.nextQuery >= 0) consider(b.nextQuery);
    if (b.opt.nExpireMs > 0) {
        for (const List *l : {&b.fresh, &b.est})
            if (l->head >= 0)
                consider(b.slots[static_cast<size_t>(l->head)].lastMono + b.opt.nExpireMs);
    }
    if (due < 0) return -1;
    const int64_t left = due - lprb::disc::NowMs();
    if (left <= 0) return 0;
    return static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
}

LPRB_API int32_t LPRBBrowserQuery(LPRB_BROWSER *pBrowser) {
    if (pBrowser == nullptr || pBrowser->closing) return LPRB_E_INVAL;
    return SendQuery(*pBrowser, lprb::disc::NowMs());
}

LPRB_API int32_t LPRBBrowserHosts(const LPRB_BROWSER *pBrowser, LPRB_HOST *rgHost, int32_t nMax) {
    if (pBrowser == nullptr || nMax < 0 || (rgHost == nullptr && nMax > 0)) return LPRB_E_INVAL;
    const LPRB_BROWSER &b = *pBrowser;
    int32_t n = 0;
    for (int32_t i = 0; i < b.cap; ++i)
        if (b.slots[static_cast<size_t>(i)].used) b.order[static_cast<size_t>(n++)] = i;
    std::sort(b.order.data(), b.order.data() + n, [&b](int32_t x, int32_t y) {
        return b.slots[static_cast<size_t>(x)].key < b.slots[static_cast<size_t>(y)].key;
    });
    for (int32_t i = 0; i < n && i < nMax; ++i)
        FillHost(b, b.order[static_cast<size_t>(i)], &rgHost[i]);
    return n;
}

LPRB_API int32_t LPRBBrowserNext(const LPRB_BROWSER *pBrowser, int32_t *pnCursor,
                                 LPRB_HOST *pHost) {
    if (pBrowser == nullptr || pnCursor == nullptr || pHost == nullptr || *pnCursor < 0)
        return LPRB_E_INVAL;
    const LPRB_BROWSER &b = *pBrowser;
    for (int32_t i = *pnCursor; i < b.cap; ++i) {
        if (!b.slots[static_cast<size_t>(i)].used) continue;
        FillHost(b, i, pHost);
        *pnCursor = i + 1;
        return 1;
    }
    *pnCursor = b.cap;
    return 0;
}

LPRB_API int32_t LPRBBrowserHost(const LPRB_BROWSER *pBrowser, const char *szMac,
                                 LPRB_HOST *pHost) {
    if (pBrowser == nullptr || szMac == nullptr || pHost == nullptr) return LPRB_E_INVAL;
    uint64_t key;
    if (!MacKey(szMac, lprb::disc::kMacTextLength + 1, &key)) return LPRB_E_INVAL;
    const int32_t idx = FindSlot(*pBrowser, key);
    if (idx < 0) return 0;
    FillHost(*pBrowser, idx, pHost);
    return 1;
}

LPRB_API int32_t LPRBBrowserStats(const LPRB_BROWSER *pBrowser, LPRB_BROWSER_STATS *pStats) {
    if (pBrowser == nullptr || pStats == nullptr) return LPRB_E_INVAL;
    *pStats = pBrowser->stats;
    (void)LPRBReceiverStats(pBrowser->recv, &pStats->recv);
    pStats->nHosts = pBrowser->fresh.n + pBrowser->est.n;
    pStats->nEstablished = pBrowser->est.n;
    return 0;
}

LPRB_API void LPRBBrowserClose(LPRB_BROWSER *pBrowser) {
    if (pBrowser == nullptr || pBrowser->closing) return;
    if (pBrowser->inProcess) {
        pBrowser->closing = true;  // freed when Process returns
        return;
    }
    const LPRB_PFN_RELEASE release = pBrowser->opt.pfnRelease;
    void *user = pBrowser->opt.pUser;
    delete pBrowser;
    if (release != nullptr) release(user);
}

LPRB_API int32_t LPRBReceiverQueryStandard(LPRB_RECEIVER *pRecv, const char *szAddr,
                                           uint16_t usPort) {
    if (pRecv == nullptr) return LPRB_E_INVAL;
    LPRB_NASINFO q{};
    if (LPRBPacketRead(nullptr, stLPRBBroadCastV11, static_cast<int32_t>(LPRBBroadCastSizeV11),
                       &q) <= 0)
        return LPRB_E_ENCODE;
    LPRB_SEND send{};
    send.pnasInfo = &q;
    send.nPktID = 2;
    send.rgPktID[0] = 0x01;
    send.rgPktID[1] = 0xa4;
    return LPRBReceiverQuery(pRecv, &send, szAddr, usPort);
}

}  // extern "C"
