// The event-loop receiver's drain rate: batches of datagrams are queued on
// its socket (untimed), then drained either by LPRBReceiverProcess (each
// decoded and handed to the callback) or by a bare recvfrom loop on the very
// same socket; only the draining is timed, both alternate in every
// iteration, and the ratio of the two is reported. A third loop, recvfrom
// with LPRBPacketRead into one record, does the receiver's work without its
// batching: the decode (which clears the whole 16 KB record first) is most
// of what separates the receiver from the bare loop. Everything runs on
// 127.0.0.1 in a network namespace of this process (plus a user namespace
// when not root): nothing reaches the machine's interfaces.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_net.h"
#include "lanprobe.h"

namespace {

using Clock = std::chrono::steady_clock;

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

const std::string &Namespace() {
    static const std::string why = EnterNamespace();
    return why;
}

struct Counter {
    long records = 0;
};

void OnRecord(void *pUser, const LPRB_NASINFO *, const LPRB_SOURCE *) {
    ++static_cast<Counter *>(pUser)->records;
}

// Queues n copies of the packet on 127.0.0.1:port.
void Queue(int feed, uint16_t port, long n) {
    static const std::vector<uint8_t> packet = lprb_bench::AnswerPacket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (long i = 0; i < n; ++i)
        ::sendto(feed, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to),
                 sizeof to);
}

void BM_ReceiverVsBareRecvfromDrain(benchmark::State &state) {
    if (const std::string &why = Namespace(); !why.empty()) {
        state.SkipWithError(("no network namespace: " + why).c_str());
        return;
    }
    const long batch = state.range(0);
    constexpr long kBatchesPerIteration = 64;
    Counter counter;
    LPRB_RECEIVER_OPTS o;
    LPRBReceiverOptsInit(&o);
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    o.fdSocket = probe;  // the receiver takes it over
    o.pfnRecord = OnRecord;
    o.pUser = &counter;
    LPRB_RECEIVER *r = nullptr;
    if (const int32_t rc = LPRBReceiverOpen(&r, &o); rc != 0) {
        state.SkipWithError(LPRBErrorText(rc));
        return;
    }
    const int fd = LPRBReceiverFd(r);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    const uint16_t port = ntohs(sa.sin_port);
    const int rcvbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const int feed = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    double recvSeconds = 0, bareSeconds = 0, readSeconds = 0;
    long recvCount = 0, bareCount = 0, readCount = 0;
    unsigned char buf[8192];
    static LPRB_NASINFO rec;
    for (auto _ : state) {
        for (long b = 0; b < kBatchesPerIteration; ++b) {
            Queue(feed, port, batch);
            long got = 0;
            const auto t0 = Clock::now();
            while (got < batch) {
                sockaddr_in from{};
                socklen_t cb = sizeof from;
                if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &cb) >
                    0)
                    ++got;
            }
            bareSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
            bareCount += got;

            Queue(feed, port, batch);
            got = 0;
            const auto t2 = Clock::now();
            while (got < batch) {
                sockaddr_in from{};
                socklen_t cb = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &cb);
                if (n > 0 && LPRBPacketRead(nullptr, buf, static_cast<int32_t>(n), &rec) > 0) ++got;
            }
            readSeconds += std::chrono::duration<double>(Clock::now() - t2).count();
            readCount += got;

            Queue(feed, port, batch);
            const long before = counter.records;
            const auto t1 = Clock::now();
            while (counter.records - before < batch)
                if (LPRBReceiverProcess(r) < 0) break;
            recvSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
            recvCount += counter.records - before;
        }
    }
    ::close(feed);
    LPRBReceiverClose(r);
    const double recvRate = static_cast<double>(recvCount) / recvSeconds;
    const double bareRate = static_cast<double>(bareCount) / bareSeconds;
    state.counters["receiver_dgram_per_s"] = recvRate;
    state.counters["bare_dgram_per_s"] = bareRate;
    const double readRate = static_cast<double>(readCount) / readSeconds;
    state.counters["receiver_over_bare"] = recvRate / bareRate;
    state.counters["recvfrom_read_dgram_per_s"] = readRate;
    state.counters["receiver_over_recvfrom_read"] = recvRate / readRate;
}
BENCHMARK(BM_ReceiverVsBareRecvfromDrain)
    ->Arg(16)
    ->Arg(64)
    ->Arg(128)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
