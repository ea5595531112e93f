// The browser's drain rate beside the receiver's: batches of answers from
// 250 known hosts (their MACs in turn, records unchanged) are queued on one
// socket (untimed), then drained by LPRBBrowserProcess (decode, table
// lookup, packed comparison) or by LPRBReceiverProcess on a second receiver
// over the same socket (decode and callback only); only the draining is
// timed, both alternate in every iteration, and the ratio is reported.
// Everything runs on 127.0.0.1 in a network namespace of this process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_net.h"
#include "lanprobe.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHosts = 250;

std::string EnterNamespace() {
    if (std::string failed = lprb_bench::Unshare(CLONE_NEWNET); !failed.empty()) return failed;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "socket";
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok ? std::string() : "lo up refused";
}

// The answer packet of host i: the shared answer with its own MAC text.
std::vector<std::vector<uint8_t>> Packets() {
    std::vector<std::vector<uint8_t>> out;
    const std::vector<uint8_t> base = lprb_bench::AnswerPacket();
    const char *mac = "02:00:00:00:00:01";
    auto at = std::search(base.begin(), base.end(), mac, mac + 17);
    for (int i = 0; i < kHosts; ++i) {
        std::vector<uint8_t> p = base;
        char text[18];
        std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
        std::memcpy(p.data() + (at - base.begin()), text, 17);
        out.push_back(std::move(p));
    }
    return out;
}

void Queue(int feed, uint16_t port, long n, long *next) {
    static const std::vector<std::vector<uint8_t>> packets = Packets();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (long i = 0; i < n; ++i) {
        const std::vector<uint8_t> &p = packets[static_cast<size_t>((*next)++ % kHosts)];
        ::sendto(feed, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
}

long gRecords = 0;
long gEvents = 0;

void BM_BrowserVsReceiverDrain(benchmark::State &state) {
    static const std::string why = EnterNamespace();
    if (!why.empty()) {
        state.SkipWithError(("no network namespace: " + why).c_str());
        return;
    }
    const long batch = state.range(0);
    constexpr long kBatchesPerIteration = 64;
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    const int rcvbuf = 4 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    socklen_t len = sizeof sa;
    ::getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &len);
    const uint16_t port = ntohs(sa.sin_port);

    LPRB_RECEIVER_OPTS ro;
    LPRBReceiverOptsInit(&ro);
    ro.fdSocket = ::dup(sock);
    ro.pfnRecord = [](void *, const LPRB_NASINFO *, const LPRB_SOURCE *) { ++gRecords; };
    LPRB_RECEIVER *r = nullptr;
    LPRB_BROWSER_OPTS bo;
    LPRBBrowserOptsInit(&bo);
    bo.fdSocket = sock;
    bo.pfnEvent = [](void *, const LPRB_BROWSE_EVENT *) { ++gEvents; };
    LPRB_BROWSER *b = nullptr;
    if (LPRBReceiverOpen(&r, &ro) != 0 || LPRBBrowserOpen(&b, &bo) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    const int feed = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    long next = 0;
    // The hosts enter the table first: the timed drains see known hosts.
    Queue(feed, port, kHosts, &next);
    LPRB_BROWSER_STATS st{};
    while (LPRBBrowserStats(b, &st) == 0 && st.recv.ullRecords < kHosts) LPRBBrowserProcess(b);

    double browserSeconds = 0, recvSeconds = 0;
    long browserCount = 0, recvCount = 0;
    for (auto _ : state) {
        for (long k = 0; k < kBatchesPerIteration; ++k) {
            Queue(feed, port, batch, &next);
            const long before = gRecords;
            const auto t0 = Clock::now();
            while (gRecords - before < batch)
                if (LPRBReceiverProcess(r) < 0) break;
            recvSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
            recvCount += gRecords - before;

            Queue(feed, port, batch, &next);
            LPRBBrowserStats(b, &st);
            const uint64_t start = st.recv.ullRecords;
            const auto t1 = Clock::now();
            uint64_t got = 0;
            while (got < static_cast<uint64_t>(batch)) {
                if (LPRBBrowserProcess(b) < 0) break;
                LPRBBrowserStats(b, &st);
                got = st.recv.ullRecords - start;
            }
            browserSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
            browserCount += static_cast<long>(got);
        }
    }
    ::close(feed);
    LPRBBrowserClose(b);
    LPRBReceiverClose(r);
    const double browserRate = static_cast<double>(browserCount) / browserSeconds;
    const double recvRate = static_cast<double>(recvCount) / recvSeconds;
    state.counters["browser_dgram_per_s"] = browserRate;
    state.counters["receiver_dgram_per_s"] = recvRate;
    state.counters["browser_over_receiver"] = browserRate / recvRate;
    state.counters["events"] = static_cast<double>(gEvents);
}
BENCHMARK(BM_BrowserVsReceiverDrain)
    ->Arg(16)
    ->Arg(64)
    ->Arg(128)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
