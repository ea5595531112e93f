// UDP transport benchmarks, run inside network namespaces of their own:
//  - the server loop's sustained rate of accepted datagrams, fed on
//    loopback by a second thread, beside a bare blocking recvfrom loop on an
//    identical socket fed the same way, with the ratio of the two; and the
//    same pair draining batches queued while they were held, which measures
//    receive capacity where a streaming sender would be the bottleneck;
//  - heap allocations per datagram of the server loop (expected 0);
//  - one LPRBUDPClient call over 8 veth interfaces beside the bare system
//    calls such a call must make.
// Nothing leaves the namespaces: the veth peers live in a second namespace
// of this process, and /etc is an empty private tmpfs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "lanprobe.h"

// Measures an LPRB UDP server loop and client call against bare system calls doing comparable
// work. The main function first moves the process into private namespaces, then runs the
// registered benchmarks, which leave their averages in g_summary for the closing printout. The
// server runs are steered through callbacks: the record handler raises g_received, while the
// cancel hook starts the feeder or queues the next batch and ends the loop once enough has
// arrived. Because those callbacks take no user pointer here, the state of a run lives in globals
// that must be reset before LPRBUDPServer is entered.
extern char **environ;

// ------------------------------------------------ allocation counting

namespace {
// Both variables are per thread, so allocations made by a feeder thread never land in the count of
// the thread that runs the server loop. Counting is off until RunServer turns it on.
thread_local bool tCountAllocations = false;
thread_local long tAllocations = 0;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
// glibc's own allocator entry points. The replacements below forward to them, so blocks still come
// from the normal heap and the regular free can release them; no replacement for free is needed.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
// A definition in the executable takes precedence over the C library's, so calls from linked
// libraries are counted as well, including those that libstdc++'s operator new makes. Nothing in
// here may allocate through malloc itself, or it would recurse.
void *malloc(size_t n) {
    if (tCountAllocations) ++tAllocations;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    if (tCountAllocations) ++tAllocations;
    return __libc_calloc(n, size);
}
// Counts as one allocation whether the block grows in place or moves, since either way the caller
// went to the heap.
void *realloc(void *p, size_t n) {
    if (tCountAllocations) ++tAllocations;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ namespaces

bool g_sandboxed = false;
// Filled when EnterSandbox fails; the client benchmarks quote it when they skip themselves.
std::string g_sandboxWhy;
// Shared by the sandbox setup and BareClient: both derive interface names and addresses from the
// index 0 to 7, so the count and the naming scheme must change in both places together.
constexpr int kInterfaces = 8;
// Destination port for LPRBUDPClient and the bare sends alike, so that both address the same
// target.
constexpr uint16_t kQueryPort = 19999;

// Tries fixed paths instead of searching PATH; null means that none of them is executable.
const char *FindIp() {
    for (const char *c : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(c, X_OK) == 0) return c;
    return nullptr;
}

// Runs the ip tool with the given arguments and waits for it; true means that it exited normally
// with status 0. A start failure, a death by signal and a nonzero status all give false.
bool Ip(const std::vector<std::string> &args) {
    static const char *ip = FindIp();
    if (ip == nullptr) return false;
    // The array borrows the strings' storage, which is enough because args outlives the spawn.
    // posix_spawn needs the tool's own name first and a null pointer last.
    std::vector<char *> argv = {const_cast<char *>(ip)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, ip, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR repeats it; giving up
    // there would leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The ioctls act on the network namespace in which the socket was created, that is, the calling
// thread's. EnterSandbox relies on this to raise the peer ends from a thread that has moved to the
// other namespace.
bool SetUp(const char *name) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // Adds IFF_UP to the flags just read, because SIOCSIFFLAGS writes the whole set and a bare
    // IFF_UP would clear the others.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

// IFF_RUNNING differs from IFF_UP: it reports that the link is operational, which for a veth also
// requires its peer to be up. EnterSandbox polls this after raising both ends.
bool Running(const char *name) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    const bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
    ::close(s);
    return ok;
}

// Enters new network and mount namespaces (and a user namespace when
// needed), brings up lo, 8 veths whose peers sit in a second namespace, a
// default route and an empty /etc. The whole process stays in there.
bool EnterSandbox(std::string *why) {
    // The comma expression stores the reason and then yields false; the failure exits below use
    // the same form.
    if (std::string failed = lprb_bench::Unshare(CLONE_NEWNET | CLONE_NEWNS); !failed.empty())
        return *why = failed, false;
    // Must come before the tmpfs mount at the end: with shared propagation, a mount made in this
    // namespace could appear in the one it was copied from and hide the real /etc there.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return *why = "making / private refused", false;
    if (!SetUp("lo")) return *why = "lo up", false;
    if (FindIp() == nullptr) return *why = "iproute2's ip not found", false;

    // The peers' namespace: a helper unshares it, we keep a descriptor.
    int ready[2], hold[2];
    // The pipe "ready" carries the helper's one-byte result to the parent, and "hold" keeps the
    // helper alive until the parent closes its write end. O_CLOEXEC keeps the descriptors out of
    // the ip processes spawned meanwhile.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
        return *why = "pipe", false;
    const pid_t helper = ::fork();
    if (helper < 0) return *why = "fork", false;
    // The child closes its own copy of hold's write end; otherwise its read below would never see
    // end of file and the parent's waitpid would hang.
    if (helper == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        ::close(hold[1]);
        // Sent after the unshare has been attempted, so once the parent has read 'y' the new
        // namespace exists and its /proc entry points to it.
        const char c = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        // Nothing is ever written to this pipe. The read returns when the parent closes the write
        // end, which happens after the veths have been created.
        char d;
        (void)!::read(hold[0], &d, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    // Stays 0 if the helper dies without writing, since the parent has closed its copy of the
    // write end and the read then returns end of file. Anything but 'y' counts as failure.
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(helper));
    // The open descriptor keeps the peers' namespace, and with it the veth ends inside, alive
    // after the helper has exited.
    const int peerNs = c == 'y' ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    bool ok = peerNs >= 0;
    for (int i = 0; ok && i < kInterfaces; ++i) {
        const std::string name = "bv" + std::to_string(i);
        ok = Ip({"link", "add", name, "type", "veth", "peer", "name", "bp" + std::to_string(i),
                 "netns", std::to_string(helper)}) &&
             Ip({"addr", "add", "198.18." + std::to_string(i) + ".1/24", "broadcast", "+", "dev",
                 name}) &&
             SetUp(name.c_str());
    }
    ::close(hold[1]);
    ::waitpid(helper, nullptr, 0);
    if (!ok) return *why = "veth setup failed", false;
    // setns moves just the calling thread, so a short-lived thread visits the peers' namespace
    // while the main thread stays with the bv ends. The captured ok is read again after the join,
    // so the two threads never touch it at once.
    std::thread peers([&] {
        if (::setns(peerNs, CLONE_NEWNET) != 0) {
            ok = false;
            return;
        }
        for (int i = 0; i < kInterfaces; ++i) ok = ok && SetUp(("bp" + std::to_string(i)).c_str());
    });
    peers.join();
    if (!ok) return *why = "peer setup failed", false;
    // One deadline of 10 seconds covers all the interfaces together, not each in turn.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < kInterfaces; ++i)
        while (!Running(("bv" + std::to_string(i)).c_str()))
            if (Clock::now() > deadline)
                return *why = "no carrier", false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!Ip({"route", "add", "default", "dev", "bv0"})) return *why = "default route", false;
    if (::mount("tmpfs", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return *why = "tmpfs on /etc", false;
    return true;
}

// ------------------------------------------------ packets and sockets

using lprb_bench::AnswerPacket;

// Binds to port 0, so the kernel picks a free port, and hands that back in host byte order through
// getsockname. The caller owns the returned descriptor; the server runs close it at once and keep
// just the port number.
int BoundLoopbackSocket(uint16_t *port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    const int rcvbuf = 65536;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// A feeder thread: sends `total` copies of the packet to 127.0.0.1:port in
// batches, never more than kWindow ahead of what the receiver counted, so
// that the receive buffer never overflows and nothing is dropped.
class Feeder {
public:
    // Upper limit on datagrams sent but not yet counted. It must be at least kBatch, or the feeder
    // would never find room to send.
    static constexpr long kWindow = 48;
    static constexpr int kBatch = 16;

    // The counter is held by reference and read until the thread ends, so it must outlive the
    // feeder. RunBare ensures this with an inner scope, and RunServer uses a global counter.
    Feeder(uint16_t port, long total, const std::atomic<long> &received)
        : thread_([port, total, &received] { Run(port, total, received); }) {}
    // Blocks until everything has been sent or the feeder's own 60-second limit has passed.
    ~Feeder() { thread_.join(); }

private:
    static void Run(uint16_t port, long total, const std::atomic<long> &received) {
        static const std::vector<uint8_t> packet = AnswerPacket();
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // The message headers are built once and reused for each sendmmsg call; all 16 point to
        // the same packet bytes. They carry no address because the socket is connected.
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {const_cast<uint8_t *>(packet.data()), packet.size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        long sent = 0;
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (sent < total && Clock::now() < giveUp) {
            // Room is the window minus what is in flight. With 48 sent and 16 received it is 16,
            // so a full batch goes out and 48 are in flight again; with 15 received it is 15 and
            // the thread yields. The acquire load pairs with the receivers' release increments.
            const long room = kWindow - (sent - received.load(std::memory_order_acquire));
            if (room < kBatch) {
                std::this_thread::yield();
                continue;
            }
            const int n = static_cast<int>(std::min<long>(kBatch, total - sent));
            // May send fewer than n, so the return value is what advances the count; the remainder
            // goes out in a later pass. On an error nothing is added and the loop tries again
            // until the time limit.
            const int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
            if (r > 0) sent += r;
        }
        ::close(fd);
    }
    std::thread thread_;
};

// Server loop callbacks: count accepted records, stop after the total.
// The feeder starts from the first cancel check, when the socket is bound.
std::atomic<long> g_received{0};
// This and the globals below describe the current RunServer call, which sets the total, port and
// deadline before entering the server; the hook fills in the start time and the feeder.
long g_total = 0;
uint16_t g_serverPort = 0;
Clock::time_point g_serverDeadline;
Clock::time_point g_feedStart;
std::unique_ptr<Feeder> g_feeder;

// Called for a record the server loop has accepted. The increment is what opens the feeder's
// window again, and both cancel hooks read the same counter to see progress.
int32_t CountHandler(const LPRB_NASINFO *) {
    g_received.fetch_add(1, std::memory_order_release);
    return 0;
}
// Cancel hook of RunServer; a return of 1 asks the server loop to stop. The deadline keeps a run
// with missing datagrams from waiting forever, and the caller then sees fewer received than the
// total.
int32_t StartFeedingStopWhenDone() {
    if (!g_feeder) {
        const bool counting = tCountAllocations;
        tCountAllocations = false;  // the feeder's thread is not the loop's
        // Taken here rather than before LPRBUDPServer, so the server's own setup is left out of
        // the rate.
        g_feedStart = Clock::now();
        g_feeder = std::make_unique<Feeder>(g_serverPort, g_total, g_received);
        tCountAllocations = counting;
    }
    return g_received.load(std::memory_order_relaxed) >= g_total || Clock::now() > g_serverDeadline
               ? 1
               : 0;
}

// Result of one fed run. RunBare leaves allocations at 0 because it does not count them.
struct RateResult {
    double perSecond = 0;
    long allocations = 0;
    long received = 0;
};

// Runs the server on the calling thread until the hook stops it. Resetting g_feeder at the end
// matters for the next run too: the hook starts a feeder only when it finds none.
RateResult RunServer(long total) {
    ::close(BoundLoopbackSocket(&g_serverPort));  // a free port for the server
    g_received = 0;
    g_total = total;
    g_serverDeadline = Clock::now() + std::chrono::seconds(60);
    LPRB_CONN conn{};
    std::snprintf(conn.szAddr, sizeof conn.szAddr, "127.0.0.1");
    conn.usPort = g_serverPort;
    conn.pfnCancel = StartFeedingStopWhenDone;
    const LPRB_RECV recv = {nullptr, nullptr, CountHandler, nullptr};
    tAllocations = 0;
    // Counting spans the whole call, so allocations during startup are included and spread over
    // the datagrams: 50 of them over 100000 datagrams would show as 0.0005.
    tCountAllocations = true;
    LPRBUDPServer(&conn, &recv, nullptr, nullptr);
    tCountAllocations = false;
    // Read before the feeder is joined, so the wait for its thread does not enter the rate.
    const auto t1 = Clock::now();
    g_feeder.reset();
    RateResult r;
    r.perSecond = static_cast<double>(g_received.load()) /
                  std::chrono::duration<double>(t1 - g_feedStart).count();
    r.allocations = tAllocations;
    r.received = g_received.load();
    return r;
}

// Counterpart of RunServer: the same socket options, feeder and packet, with a blocking recvfrom
// in place of the server. The clock starts just before the feeder is created, as in the hook.
RateResult RunBare(long total) {
    uint16_t port = 0;
    const int fd = BoundLoopbackSocket(&port);
    std::atomic<long> received{0};
    unsigned char buf[8192];
    sockaddr_in from{};
    const auto t0 = Clock::now();
    {
        // The inner scope joins the feeder before the socket is closed and before the counter it
        // refers to goes away.
        Feeder feeder(port, total, received);
        while (received.load(std::memory_order_relaxed) < total) {
            socklen_t len = sizeof from;
            if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) > 0)
                received.fetch_add(1, std::memory_order_release);
        }
    }
    const auto t1 = Clock::now();
    ::close(fd);
    RateResult r;
    r.perSecond =
        static_cast<double>(received.load()) / std::chrono::duration<double>(t1 - t0).count();
    r.received = received.load();
    return r;
}

struct Summary {
    // Zero rates and times mean that the benchmark has not delivered a result, for instance
    // because it was filtered out or skipped; main tests them before printing a section.
    double serverRate = 0, bareRate = 0, allocsPerDatagram = -1;
    double serverDrainRate = 0, bareDrainRate = 0;
    double clientNs = 0, bareClientNs = 0, bareSendsNs = 0;
} g_summary;

// Both loops in each iteration, alternating, so that both see the same
// machine; the counters are averages over the iterations.
void BM_ServerLoopVsBareRecvfrom(benchmark::State &state) {
    const long total = state.range(0);
    double server = 0, bare = 0, allocs = 0;
    long n = 0;
    for (auto _ : state) {
        const RateResult b = RunBare(total);
        const RateResult s = RunServer(total);
        // A run cut short by the deadline would give a misleading rate, so the benchmark is
        // abandoned before anything reaches g_summary.
        if (s.received < total) {
            state.SkipWithError("server loop lost datagrams");
            return;
        }
        bare += b.perSecond;
        server += s.perSecond;
        allocs += static_cast<double>(s.allocations) / static_cast<double>(s.received);
        ++n;
    }
    g_summary.serverRate = server / static_cast<double>(n);
    g_summary.bareRate = bare / static_cast<double>(n);
    g_summary.allocsPerDatagram = allocs / static_cast<double>(n);
    state.counters["server_dgram_per_s"] = g_summary.serverRate;
    state.counters["bare_dgram_per_s"] = g_summary.bareRate;
    state.counters["server_over_bare"] = g_summary.serverRate / g_summary.bareRate;
    state.counters["server_allocs_per_dgram"] = g_summary.allocsPerDatagram;
}
BENCHMARK(BM_ServerLoopVsBareRecvfrom)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Receive capacity: batches of kDrainBatch datagrams are queued while the
// receiver is held (untimed), then drained; only the draining is timed. The
// server loop is held in its cancel hook, which runs at the start of every
// pass, so each timed stretch is exactly kDrainBatch whole passes.
constexpr long kDrainBatch = 48;

// State of one DrainServer call, shared with DrainHook. The target is the value of g_received at
// which the current batch is finished; it starts at 0, so the first hook call queues a batch at
// once.
struct Drain {
    int feed = -1;
    uint16_t port = 0;
    long target = 0;
    long total = 0;
    double seconds = 0;
    bool timing = false;
    bool lost = false;
    Clock::time_point start;
    Clock::time_point deadline;
} g_drain;

void QueueBatch(int feed, uint16_t port) {
    static const std::vector<uint8_t> packet = AnswerPacket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (long i = 0; i < kDrainBatch; ++i)
        ::sendto(feed, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to),
                 sizeof to);
}

// Holds the server loop while it refills the socket. First call: 0 handled meets target 0, nothing
// is timed yet, 48 datagrams are queued and the target becomes 48. Calls with 1 to 47 handled
// return straight away; at 48 the elapsed time is added and the next batch is queued, or 1 is
// returned if the total is reached.
int32_t DrainHook() {
    Drain &d = g_drain;
    const long handled = g_received.load(std::memory_order_relaxed);
    if (handled < d.target) {
        if (Clock::now() > d.deadline) {
            d.lost = true;
            return 1;
        }
        return 0;
    }
    // The stopwatch is read before the refill and restarted after it, which keeps the sending out
    // of the measured time.
    if (d.timing) d.seconds += std::chrono::duration<double>(Clock::now() - d.start).count();
    if (handled >= d.total) return 1;
    const bool counting = tCountAllocations;
    tCountAllocations = false;
    QueueBatch(d.feed, d.port);
    tCountAllocations = counting;
    d.target += kDrainBatch;
    d.timing = true;
    d.start = Clock::now();
    return 0;
}

double DrainServer(long total, int feed) {
    Drain &d = g_drain;
    // Clears the target, the seconds and the flags left by the previous run; the feed socket,
    // total, deadline and port are then set before the server starts calling the hook.
    d = Drain{};
    d.feed = feed;
    d.total = total;
    d.deadline = Clock::now() + std::chrono::seconds(60);
    ::close(BoundLoopbackSocket(&d.port));
    g_received = 0;
    LPRB_CONN conn{};
    std::snprintf(conn.szAddr, sizeof conn.szAddr, "127.0.0.1");
    conn.usPort = d.port;
    conn.pfnCancel = DrainHook;
    const LPRB_RECV recv = {nullptr, nullptr, CountHandler, nullptr};
    LPRBUDPServer(&conn, &recv, nullptr, nullptr);
    // A negative value marks a run that hit the deadline; the benchmark tests for it instead of
    // averaging it.
    return d.lost ? -1 : static_cast<double>(total) / d.seconds;
}

double DrainBare(long total, int feed) {
    uint16_t port = 0;
    const int fd = BoundLoopbackSocket(&port);
    // A one-second receive timeout: if a datagram is missing, recvfrom returns -1 and marks the
    // run as lost instead of blocking for good.
    const timeval limit = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    unsigned char buf[8192];
    sockaddr_in from{};
    double seconds = 0;
    bool lost = false;
    for (long done = 0; done < total && !lost; done += kDrainBatch) {
        QueueBatch(feed, port);
        const auto t0 = Clock::now();
        for (long i = 0; i < kDrainBatch; ++i) {
            socklen_t len = sizeof from;
            if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) <= 0)
                lost = true;
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    ::close(fd);
    return lost ? -1 : static_cast<double>(total) / seconds;
}

void BM_ServerLoopVsBareRecvfromDrain(benchmark::State &state) {
    // Rounds down to whole batches, which both drain functions depend on: 100000 / 48 * 48 gives
    // 99984, or 2083 batches.
    const long total = state.range(0) / kDrainBatch * kDrainBatch;
    const int feed = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    double server = 0, bare = 0;
    long n = 0;
    for (auto _ : state) {
        const double b = DrainBare(total, feed);
        const double s = DrainServer(total, feed);
        if (b < 0 || s < 0) {
            state.SkipWithError("datagrams lost while draining");
            break;
        }
        bare += b;
        server += s;
        ++n;
    }
    ::close(feed);
    // Without a single good iteration there is nothing to average, and the divisions below would
    // be by zero. After a later failure the averages cover the iterations that succeeded.
    if (n == 0) return;
    g_summary.serverDrainRate = server / static_cast<double>(n);
    g_summary.bareDrainRate = bare / static_cast<double>(n);
    state.counters["server_dgram_per_s"] = g_summary.serverDrainRate;
    state.counters["bare_dgram_per_s"] = g_summary.bareDrainRate;
    state.counters["server_over_bare"] = g_summary.serverDrainRate / g_summary.bareDrainRate;
}
BENCHMARK(BM_ServerLoopVsBareRecvfromDrain)
    ->Arg(100000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------- client

struct ClientQuery {
    // The record sits on the heap and send refers to it by raw pointer, so the ClientQuery must
    // live as long as the calls that use it. The unique_ptr also rules out copies, which would
    // otherwise share that pointer.
    ClientQuery() : nas(std::make_unique<LPRB_NASINFO>()) {
        *nas = LPRB_NASINFO{};
        nas->ulPktType = 1;
        nas->ulFieldA4 = 0x00020000;
        send.pnasInfo = nas.get();
        send.nPktID = 2;
        send.rgPktID[0] = 0x01;
        send.rgPktID[1] = 0xa4;
        std::snprintf(conn.szAddr, sizeof conn.szAddr, "255.255.255.255");
        conn.usPort = kQueryPort;
    }
    std::unique_ptr<LPRB_NASINFO> nas;
    LPRB_SEND send{};
    LPRB_CONN conn{};
};

void BM_ClientEightInterfaces(benchmark::State &state) {
    // A broadcast must not leave the private namespaces, so without them this benchmark reports an
    // error and sends nothing.
    if (!g_sandboxed) {
        state.SkipWithError(("no sandbox: " + g_sandboxWhy).c_str());
        return;
    }
    ClientQuery q;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        if (LPRBUDPClient(&q.conn, &q.send) != 0) {
            state.SkipWithError("LPRBUDPClient failed");
            return;
        }
    }
    // The library may call this function several times with growing iteration counts; each call
    // overwrites the value, so the summary shows the last one.
    g_summary.clientNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                         static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClientEightInterfaces)->Unit(benchmark::kMicrosecond);

// One datagram the way the client must send it: its own socket, the two
// options, the bind when bound, one sendto, close.
void BareSend(const std::vector<uint8_t> &packet, const sockaddr_in &to, const sockaddr_in *from) {
    // The options have to be set before they are needed: SO_REUSEADDR before the bind, and
    // SO_BROADCAST before the sendto, which is refused for a broadcast address otherwise.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (from != nullptr) ::bind(fd, reinterpret_cast<const sockaddr *>(from), sizeof *from);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to),
             sizeof to);
    ::close(fd);
}

// The system calls any implementation must make for one client call: read
// the interface list, query each interface's flags, hardware address and
// IPv4 addresses, then 8 bound sends and one unbound send.
void BareClient(bool enumerate, const std::vector<uint8_t> &packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kQueryPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    sockaddr_in from[kInterfaces];
    for (int i = 0; i < kInterfaces; ++i) {
        from[i] = {};
        from[i].sin_family = AF_INET;
        from[i].sin_port = htons(LPRB_CLIENT_PORT);
        from[i].sin_addr.s_addr = htonl(0xC6120001U | (static_cast<uint32_t>(i) << 8));
    }
    if (enumerate) {
        char buf[4096];
        const int dev = ::open("/proc/net/dev", O_RDONLY | O_CLOEXEC);
        // The contents are discarded; reading to the end is what makes the kernel produce the
        // whole list.
        while (::read(dev, buf, sizeof buf) > 0) {
        }
        ::close(dev);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (int i = 0; i < kInterfaces; ++i) {
            ifreq ifr{};
            std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "bv%d", i);
            for (unsigned long req :
                 {SIOCGIFFLAGS, SIOCGIFHWADDR, SIOCGIFADDR, SIOCGIFBRDADDR, SIOCGIFNETMASK}) {
                // The replies share one union with the address family, so each answer overwrites
                // it and it has to be set again before the next request.
                ifr.ifr_addr.sa_family = AF_INET;
                ::ioctl(s, req, &ifr);
            }
            benchmark::DoNotOptimize(ifr);
        }
        ::close(s);
    }
    for (int i = 0; i < kInterfaces; ++i) BareSend(packet, to, &from[i]);
    BareSend(packet, to, nullptr);
}

void BM_BareClientSyscalls(benchmark::State &state) {
    if (!g_sandboxed) {
        state.SkipWithError(("no sandbox: " + g_sandboxWhy).c_str());
        return;
    }
    // Argument 1 includes the interface queries and 0 leaves just the nine sends; the two results
    // go to separate summary fields.
    const bool enumerate = state.range(0) != 0;
    const std::vector<uint8_t> packet = AnswerPacket();
    const auto t0 = Clock::now();
    for (auto _ : state) BareClient(enumerate, packet);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                      static_cast<double>(state.iterations());
    (enumerate ? g_summary.bareClientNs : g_summary.bareSendsNs) = ns;
}
BENCHMARK(BM_BareClientSyscalls)
    ->ArgName("with_enumeration")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    // Has to run while the process is still single-threaded, since Linux refuses to create a user
    // namespace from a multithreaded process. Threads started afterwards inherit the new
    // namespaces.
    g_sandboxed = EnterSandbox(&g_sandboxWhy);
    if (!g_sandboxed) {
        std::fprintf(stderr, "udp bench: sandbox unavailable (%s); loopback only\n",
                     g_sandboxWhy.c_str());
        // Without a private network namespace nothing may broadcast: only
        // the loopback benchmark runs.
        benchmark::AddCustomContext("sandbox", "unavailable: " + g_sandboxWhy);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nUDP transport summary\n");
    if (g_summary.bareRate > 0) {
        std::printf("  fed by a second thread (rate bounded by the sender):\n");
        std::printf("    server loop        %12.0f accepted datagrams/s\n", g_summary.serverRate);
        std::printf("    bare recvfrom loop %12.0f datagrams/s\n", g_summary.bareRate);
        std::printf("    ratio server/bare  %12.3f\n", g_summary.serverRate / g_summary.bareRate);
        std::printf("  server heap allocations per datagram: %.4f\n", g_summary.allocsPerDatagram);
    }
    if (g_summary.bareDrainRate > 0) {
        std::printf("  draining queued batches (receive capacity):\n");
        std::printf("    server loop        %12.0f accepted datagrams/s\n",
                    g_summary.serverDrainRate);
        std::printf("    bare recvfrom loop %12.0f datagrams/s\n", g_summary.bareDrainRate);
        std::printf("    ratio server/bare  %12.3f\n",
                    g_summary.serverDrainRate / g_summary.bareDrainRate);
    }
    // The ratios need both sides, so the section is printed only if the client and the full bare
    // variant have run; the sends-only line has its own test.
    if (g_summary.clientNs > 0 && g_summary.bareClientNs > 0) {
        std::printf("  LPRBUDPClient, 8 interfaces      %10.1f us/call\n",
                    g_summary.clientNs / 1e3);
        std::printf("  bare syscalls (enumerate + send) %10.1f us/call  ratio %.2f\n",
                    g_summary.bareClientNs / 1e3, g_summary.clientNs / g_summary.bareClientNs);
        if (g_summary.bareSendsNs > 0)
            std::printf("  bare syscalls (sends only)       %10.1f us/call  ratio %.2f\n",
                        g_summary.bareSendsNs / 1e3, g_summary.clientNs / g_summary.bareSendsNs);
    }
    return 0;
}
