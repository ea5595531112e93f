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

#include "lanprobe.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WriteText(const char *path, const char *text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, text, std::strlen(text));
    ::close(fd);
    return n == static_cast<ssize_t>(std::strlen(text));
}

// A network namespace holding only lo, up. Empty text, or why not.
std::string EnterNamespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid != 0 || ::unshare(CLONE_NEWNET) != 0) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWUSER) != 0)
            return std::string("unshare refused: ") + std::strerror(errno);
        char map[64];
        WriteText("/proc/self/setgroups", "deny");
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        if (!WriteText("/proc/self/uid_map", map)) return "uid_map";
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        if (!WriteText("/proc/self/gid_map", map)) return "gid_map";
    }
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

std::vector<uint8_t> AnswerPacket() {
    std::vector<uint8_t> p(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    auto field = [&](uint8_t id, const std::vector<uint8_t> &v) {
        p.push_back(id);
        p.push_back(static_cast<uint8_t>(v.size()));
        p.insert(p.end(), v.begin(), v.end());
    };
    auto text = [](const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
    field(0x01, {2, 0, 0, 0});
    field(0xa4, {0, 0, 2, 0});
    field(0x11, text("storage-host-01"));
    field(0x7c, text("02:00:00:00:00:01"));
    field(0x19, text("1.2.3-build42"));
    field(0x10, {1, 0, 0, 0});
    return p;
}

struct Counter {
    long records = 0;
};

void OnRecord(void *pUser, const LPRB_NASINFO *, const LPRB_SOURCE *) {
    ++static_cast<Counter *>(pUser)->records;
}

// Queues n copies of the packet on 127.0.0.1:port.
void Queue(int feed, uint16_t port, long n) {
    static const std::vector<uint8_t> packet = AnswerPacket();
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
