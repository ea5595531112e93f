// The blocking scan: a poll loop over a receiver that queries, repeats the
// query, and keeps the newest answer of each host (told apart by MAC) in
// bounded memory until its time limit or its stop condition.
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "discovery_internal.h"
#include "lanprobe.h"
#include "log_internal.h"

namespace {

constexpr char kLogSource[] = "scan";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kCancelPoll{50};  // the cancel hook is asked at least this often
constexpr size_t kFirstCapacity = 16;
// Later than any real time, so `now >= nextQuery` stays false and std::min picks the deadline
// instead: without an interval the scan queries once.
constexpr Clock::time_point kNoQuery = Clock::time_point::max();

// Whole milliseconds to wait until `until`, rounded up so that a wait never
// ends before it.
int WaitMs(Clock::time_point now, Clock::time_point until) noexcept {
    if (until <= now) return 0;
    // For example, 1500 us gives (1500 + 999) / 1000 = 2 ms, and an exact 2000 us stays 2 ms.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    const auto ms = (us + 999) / 1000;
    // The cap keeps the value inside the int that poll takes. A longer wait is merely split, as
    // the scan loop works out the time left on each turn.
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

using lprb::disc::HeapArray;

// The view ends at the NUL or at the end of the field, whichever comes first, so a completely
// filled field is not read past. It points into rec and lives no longer than that record.
std::string_view MacOf(const LPRB_NASINFO &rec) noexcept {
    return {rec.szMacAddr, strnlen(rec.szMacAddr, sizeof rec.szMacAddr)};
}

bool SameMac(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// State of one scan, filled by Take through the record callback and read by the loop in LPRBScan.
// The first nHosts entries of hosts are in use, each with a different MAC. pOpts must be set
// before the first record arrives, because Take and Done use it unchecked.
struct Collector {
    const LPRB_SCAN_OPTS *pOpts = nullptr;
    size_t nHostMax = 0;
    HeapArray<LPRB_SCAN_HOST> hosts;  // grows by doubling up to nHostMax
    size_t nHosts = 0;
    uint64_t nDropped = 0;
    HeapArray<bool> macFound;  // one per pOpts->rgszMac
    int32_t nMacFound = 0;
    // Set when hosts could not grow. The record callback returns nothing, so this flag carries the
    // failure to LPRBScan, which returns LPRB_E_NOMEM.
    bool fNoMem = false;

    // The pointer holds only until the next Add, which may move the array.
    LPRB_SCAN_HOST *Find(std::string_view mac) noexcept {
        for (size_t i = 0; i < nHosts; ++i)
            if (SameMac(MacOf(hosts[i].nasInfo), mac)) return &hosts[i];
        return nullptr;
    }

    // Hands out the next slot already counted in nHosts, so the caller must fill it. Null means
    // that the limit is reached or, with fNoMem set, that memory ran out.
    LPRB_SCAN_HOST *Add() noexcept {
        if (nHosts == nHostMax) return nullptr;
        if (nHosts == hosts.size()) {
            // With nHostMax 40 the capacities are 16, 32 and 40; with nHostMax 10 the first array
            // already has its final size of 10.
            const size_t want = std::min(nHostMax, std::max(kFirstCapacity, hosts.size() * 2));
            HeapArray<LPRB_SCAN_HOST> bigger(want);
            if (bigger.data() == nullptr) {
                fNoMem = true;
                return nullptr;
            }
            if (nHosts > 0)
                std::memcpy(bigger.data(), hosts.data(), nHosts * sizeof(LPRB_SCAN_HOST));
            hosts = static_cast<HeapArray<LPRB_SCAN_HOST> &&>(bigger);
        }
        return &hosts[nHosts++];
    }

    // A known MAC overwrites its entry, so repeats need no room and still get through when the
    // array is full. nDropped counts records, not hosts: one host without a slot that answers
    // three times adds 3.
    void Take(const LPRB_NASINFO &rec, const LPRB_SOURCE &source) noexcept {
        const std::string_view mac = MacOf(rec);
        if (!lprb::disc::WellFormedMac(mac)) {
            ++nDropped;
            return;
        }
        LPRB_SCAN_HOST *host = Find(mac);
        if (host == nullptr) {
            host = Add();
            if (host == nullptr) {
                ++nDropped;
                return;
            }
            // Listed MACs are ticked off only when a host is first stored. The loop does not stop
            // at a match, so a MAC listed twice sets both flags and nMacFound can still reach
            // nMac.
            for (int32_t j = 0; j < pOpts->nMac; ++j) {
                if (!macFound[static_cast<size_t>(j)] && SameMac(pOpts->rgszMac[j], mac)) {
                    macFound[static_cast<size_t>(j)] = true;
                    ++nMacFound;
                }
            }
        }
        host->nasInfo = rec;
        host->source = source;
    }

    // Either condition is enough on its own. A zero nCount or nMac switches its condition off, and
    // with both zero the result stays false.
    bool Done() const noexcept {
        if (pOpts->nCount > 0 && nHosts >= static_cast<size_t>(pOpts->nCount)) return true;
        return pOpts->nMac > 0 && nMacFound == pOpts->nMac;
    }
};

void OnRecord(void *pUser, const LPRB_NASINFO *pnasInfo, const LPRB_SOURCE *pSource) {
    static_cast<Collector *>(pUser)->Take(*pnasInfo, *pSource);
}

// Owns a receiver.
struct ReceiverOwner {
    LPRB_RECEIVER *p = nullptr;
    ReceiverOwner() noexcept = default;
    // A copy would close the same receiver a second time.
    ReceiverOwner(const ReceiverOwner &) = delete;
    ReceiverOwner &operator=(const ReceiverOwner &) = delete;
    ~ReceiverOwner() { LPRBReceiverClose(p); }
};

bool MacsValid(const char *const *rgszMac, int32_t nMac) noexcept {
    if (nMac < 0 || (nMac > 0 && rgszMac == nullptr)) return false;
    for (int32_t i = 0; i < nMac; ++i)
        if (rgszMac[i] == nullptr || !lprb::disc::WellFormedMac(rgszMac[i])) return false;
    return true;
}

// Why the loop ended.
enum class End { kDone, kTimeLimit, kCanceled };

}  // namespace

extern "C" {

LPRB_API void LPRBScanOptsInit(LPRB_SCAN_OPTS *pOpts) {
    if (pOpts == nullptr) return;
    // The zeros are defaults too: no repeated query, no host count, no MAC list and no cancel
    // hook.
    std::memset(pOpts, 0, sizeof *pOpts);
    pOpts->usQueryPort = LPRB_QUERY_PORT;
    pOpts->usListenPort = LPRB_CLIENT_PORT;
    pOpts->nTimeoutMs = 2000;
}

// After a time limit or a cancel the hosts found so far are still sorted and copied out, so
// LPRB_E_TIMEOUT and LPRB_E_CANCELED come with usable results. The other error returns leave the
// output arguments untouched.
LPRB_API int32_t LPRBScan(const LPRB_SCAN_OPTS *pOpts, LPRB_SCAN_HOST *rgHost, int32_t nHostMax,
                          int32_t *pnFound, uint64_t *pnDropped) {
    if (pOpts == nullptr) return LPRB_E_INVAL;
    const LPRB_LOG *log = pOpts->pLog;
    LPRB_CHECK(log, pOpts->nTimeoutMs > 0, "0 < pOpts->nTimeoutMs", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->nIntervalMs >= 0, "0 <= pOpts->nIntervalMs", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->nCount >= 0, "0 <= pOpts->nCount", LPRB_E_INVAL);
    LPRB_CHECK(log, MacsValid(pOpts->rgszMac, pOpts->nMac), "valid pOpts->rgszMac, pOpts->nMac",
               LPRB_E_INVAL);
    LPRB_CHECK(log, lprb::disc::NamesValid(pOpts->rgszIfName, pOpts->nIfName),
               "valid pOpts->rgszIfName, pOpts->nIfName", LPRB_E_INVAL);
    LPRB_CHECK(log, nHostMax >= 0, "0 <= nHostMax", LPRB_E_INVAL);
    LPRB_CHECK(log, rgHost != nullptr || nHostMax == 0, "NULL != rgHost", LPRB_E_INVAL);
    uint32_t ulDest = 0;
    // The parsed value serves only as a check; LPRBReceiverQuery is given the text itself.
    if (pOpts->szAddr != nullptr && lprb::disc::ParseAddress(pOpts->szAddr, &ulDest) != 0) {
        LPRB_ERR(log, "destination %.32s is not a dotted IPv4 address\n", pOpts->szAddr);
        return LPRB_E_ADDR;
    }

    // Declared before recv so that it is destroyed after it: the receiver holds a pointer to this
    // object.
    Collector c;
    c.pOpts = pOpts;
    c.nHostMax = static_cast<size_t>(nHostMax);
    c.macFound = HeapArray<bool>(static_cast<size_t>(pOpts->nMac));
    if (pOpts->nMac > 0 && c.macFound.data() == nullptr) return LPRB_E_NOMEM;

    LPRB_RECEIVER_OPTS ro;
    LPRBReceiverOptsInit(&ro);
    ro.usPort = pOpts->usListenPort;
    ro.rgszIfName = pOpts->rgszIfName;
    ro.nIfName = pOpts->nIfName;
    ro.pfnRecord = &OnRecord;
    ro.pUser = &c;
    ro.pLog = log;
    ReceiverOwner recv;
    if (const int32_t rc = LPRBReceiverOpen(&recv.p, &ro); rc != 0) return rc;

    // The query: the library's own template, decoded, so that it carries
    // exactly its packet type and field 0xa4.
    LPRB_NASINFO query;
    if (LPRBPacketRead(log, stLPRBBroadCastV11, static_cast<int32_t>(LPRBBroadCastSizeV11),
                       &query) <= 0)
        return LPRB_E_ENCODE;
    LPRB_SEND send;
    std::memset(&send, 0, sizeof send);
    send.pnasInfo = &query;
    (void)LPRBSendPktIDAdd(log, &send, 0x01u, 0xa4u, 0u);

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + milliseconds(pOpts->nTimeoutMs);
    Clock::time_point nextQuery = start;
    bool fQueried = false;
    End end = End::kTimeLimit;
    pollfd pfd{};
    pfd.fd = LPRBReceiverFd(recv.p);
    pfd.events = POLLIN;
    // Each turn asks the cancel hook, sends a due query, tests the stop condition and only then
    // the time limit. A record from the last wait that completes the condition therefore ends the
    // scan as kDone, not as a timeout.
    for (;;) {
        if (pOpts->pfnCancel != nullptr && pOpts->pfnCancel() == 1) {
            end = End::kCanceled;
            break;
        }
        Clock::time_point now = Clock::now();
        if (now >= nextQuery) {
            const int32_t rc = LPRBReceiverQuery(recv.p, &send, pOpts->szAddr, pOpts->usQueryPort);
            // The first query must go; a later one may miss while
            // interfaces come and go.
            if (rc < 0 && !fQueried) return rc;
            fQueried = true;
            // Counted from this turn rather than from the previous due time, so a late turn shifts
            // the later queries instead of bunching them.
            nextQuery = pOpts->nIntervalMs > 0 ? now + milliseconds(pOpts->nIntervalMs) : kNoQuery;
        }
        if (c.fNoMem) return LPRB_E_NOMEM;
        if (c.Done()) {
            end = End::kDone;
            break;
        }
        now = Clock::now();
        if (now >= deadline) break;
        Clock::time_point until = std::min(deadline, nextQuery);
        if (pOpts->pfnCancel != nullptr) until = std::min(until, now + kCancelPoll);
        const int ready = ::poll(&pfd, 1, WaitMs(now, until));
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            LPRB_ERR(log, "poll error: %d [%s]\n", err, std::strerror(err));
            return LPRB_E_RECV;
        }
        if (ready > 0) {
            const int32_t rc = LPRBReceiverProcess(recv.p);
            if (rc < 0) return rc;
        }
    }
    // Needed for a cancel: if memory ran out during the last wait and the hook then returns 1, the
    // loop ends before its own fNoMem test.
    if (c.fNoMem) return LPRB_E_NOMEM;

    // Sorted by MAC (case aside) through an index, so that the large
    // records move once.
    HeapArray<size_t> order(c.nHosts);
    if (c.nHosts > 0 && order.data() == nullptr) return LPRB_E_NOMEM;
    for (size_t i = 0; i < c.nHosts; ++i) order[i] = i;
    std::sort(order.data(), order.data() + c.nHosts, [&c](size_t a, size_t b) {
        return ::strncasecmp(c.hosts[a].nasInfo.szMacAddr, c.hosts[b].nasInfo.szMacAddr,
                             lprb::disc::kMacTextLength) < 0;
    });
    for (size_t i = 0; i < c.nHosts; ++i) rgHost[i] = c.hosts[order[i]];
    if (pnFound != nullptr) *pnFound = static_cast<int32_t>(c.nHosts);
    if (pnDropped != nullptr) *pnDropped = c.nDropped;

    if (end == End::kCanceled) return LPRB_E_CANCELED;
    // Running out of time is an error only if there was a condition to meet; otherwise it is the
    // normal end and the host count is returned.
    if (end == End::kTimeLimit && (pOpts->nCount > 0 || pOpts->nMac > 0)) return LPRB_E_TIMEOUT;
    return static_cast<int32_t>(c.nHosts);
}

}  // extern "C"
