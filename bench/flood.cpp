// lanprobe_flood: sends a stream of mixed datagrams at a discovery port and
// counts what comes back. A drill tool: run it inside network namespaces only.
//
//   lanprobe_flood --to ADDR:PORT [--count N] [--macs M] [--rate PPS]
//                  [--roll-call|--queries|--fake-macs [--fat]] [--listen PORT]
//                  [--linger MS] [--expect N] [--seed S]
//   lanprobe_flood --to ADDR:PORT --answer-queries PORT [--macs M [--mac-prefix HH] |
//                  --fake-macs --count N] [--rate PPS]
//
// The stream cycles through a fixed mix: valid answers from M hosts (MACs
// 02:4c:46:xx:xx:xx, accepted by the daemon), answers the daemon must refuse
// (no MAC; MAC 02:bb:... with field 0x54 zero; type 3 without its fields),
// valid queries (which a responder answers), random garbage and every edge
// case of the transport: 0, 1, 7, 8, 8192, 8193 bytes, 64 and 65 fields,
// zero-length, overlong and truncated fields, an id byte without a length,
// oversize datagrams (9000 and 65000 bytes). --roll-call sends each valid
// answer exactly once instead, --queries sends only valid queries, --fake-macs
// sends N valid answers each from a MAC never used before (02:fa:46:xx:xx:xx,
// counting up), the flood that would push real hosts out of a table; with --fat each of
// those answers fills its text members, arrays and long text with bytes 0x9b (a C1
// control, not UTF-8 alone, so every escape grows it) up to 64 fields and about
// 8192 bytes, the largest answer a reader takes. With --listen, datagrams
// arriving on PORT (a responder's answers) are counted; those less than 100 ms apart belong to one
// answer (a responder sends one copy per interface); min_gap_ms is the
// shortest time between two datagrams (-1 when fewer than two came), which
// on a responder with one link is the shortest time between two answers.
// --count 0 with --listen only counts, until SIGINT or SIGTERM, or with
// --expect N until N answers came and --linger MS more passed (a window in
// which no further answer may come). The summary
// is one line of key=value pairs on stdout.
//
// --answer-queries PORT plays a peer that keeps its hosts established: for
// every query from --to's address heard on PORT it sends one answer from each of its hosts to
// --to (the M valid hosts, their MACs 02:HH:46:xx:xx:xx with --mac-prefix,
// 02:4c:46:xx:xx:xx by default, or with --fake-macs the N fake MACs from
// 02:fa:46:00:00:00 up, the same ones every round), paced by --rate, until
// SIGINT or SIGTERM. Queries that came while it sent are answered once.
// Each query heard is said on stdout as it comes ("query=K at=SECONDS",
// K counting from 1, seconds since the start), then the summary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lanprobe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Field {
    uint8_t id;
    Bytes value;
};

Bytes Packet(const std::vector<Field> &fields) {
    Bytes p(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    for (const Field &f : fields) {
        p.push_back(f.id);
        p.push_back(static_cast<uint8_t>(f.value.size()));
        p.insert(p.end(), f.value.begin(), f.value.end());
    }
    return p;
}

Field Int(uint8_t id, uint32_t v) {
    return {id,
            {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 24)}};
}

Field Text(uint8_t id, const std::string &s) { return {id, Bytes(s.begin(), s.end())}; }

std::string Mac(unsigned prefix, unsigned i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "02:%02x:46:%02x:%02x:%02x", prefix, (i >> 16) & 0xffu,
                  (i >> 8) & 0xffu, i & 0xffu);
    return buf;
}

// An answer the daemon takes: type 2, 0xa4 at least 240, 0x54 non-zero, a MAC.
Bytes ValidAnswer(unsigned i, unsigned prefix = 0x4c) {
    char name[32], ip[32];
    std::snprintf(name, sizeof name, "flood-%u", i);
    std::snprintf(ip, sizeof ip, "198.19.%u.%u", (i >> 8) & 0xffu, i & 0xffu);
    return Packet({Int(0x01, 2), Int(0xa4, 0x00020000), Int(0x54, 1), Text(0x11, name),
                   Text(0x7c, Mac(prefix, i)), Text(0x19, ip)});
}

// A valid answer as large as the reader takes: every text member full, the
// long text in pieces, then array elements, up to 64 fields and 8192 bytes.
Bytes FatAnswer(unsigned i, unsigned prefix) {
    Bytes p = ValidAnswer(i, prefix);
    size_t fields = 6;
    auto add = [&](uint8_t id, size_t len) {
        if (fields >= 64 || p.size() + 2 + len > LPRB_PKT_MAX) return false;
        p.push_back(id);
        p.push_back(static_cast<uint8_t>(len));
        p.insert(p.end(), len, 0x9b);
        ++fields;
        return true;
    };
    // Text members by field id, with their capacity (NUL included).
    static constexpr std::pair<uint8_t, size_t> kTexts[] = {
        {0x50, 20},  {0x51, 20},  {0x52, 260}, {0x53, 260}, {0x56, 128}, {0x57, 128},
        {0x58, 128}, {0x59, 128}, {0x5a, 128}, {0x5b, 128}, {0x70, 68},  {0xa2, 36},
        {0xa1, 68},  {0x17, 260}, {0x2d, 260}, {0x2e, 260}, {0x2f, 260}, {0x2c, 1540},
        {0x32, 132}, {0x35, 260}, {0x36, 260}, {0x43, 260}, {0x44, 132}, {0x45, 132},
        {0x4a, 496}, {0x78, 48},  {0x7f, 48},  {0x37, 36},  {0x39, 36}};
    for (const auto &[id, cap] : kTexts)
        if (!add(id, std::min<size_t>(cap - 1, 255))) return p;
    if (!add(0x2a, 255)) return p;
    for (int k = 0; k < 4; ++k)
        if (!add(0x72, 255)) return p;
    const Field count = Int(0xbb, LPRB_ARRAY_ELEMS);
    if (fields < 64 && p.size() + 6 <= LPRB_PKT_MAX) {
        p.push_back(count.id);
        p.push_back(4);
        p.insert(p.end(), count.value.begin(), count.value.end());
        ++fields;
    }
    for (uint8_t id : {0xbc, 0xbd, 0xbe, 0xbf})
        for (int k = 0; k < LPRB_ARRAY_ELEMS; ++k)
            if (!add(id, LPRB_ARRAY_ELEM_SIZE - 1)) return p;
    return p;
}

Bytes Query(std::vector<Field> extra = {}) {
    std::vector<Field> f = {Int(0x01, 1), Int(0xa4, 0x00020000)};
    f.insert(f.end(), extra.begin(), extra.end());
    return Packet(f);
}

Bytes OfSize(size_t total) {
    Bytes p = Query();
    while (p.size() + 2 <= total) {
        const size_t len = std::min<size_t>(total - p.size() - 2, 255);
        p.push_back(0x1a);
        p.push_back(static_cast<uint8_t>(len));
        p.insert(p.end(), len, static_cast<uint8_t>('a' + p.size() % 26));
    }
    p.resize(total, 'z');
    return p;
}

Bytes OfFields(int n) {
    std::vector<Field> extra;
    for (int i = 2; i < n; ++i) extra.push_back(Text(0x11, "f" + std::to_string(i)));
    return Query(extra);
}

// The fixed datagrams of the mix (everything but valid answers and garbage).
std::vector<Bytes> EdgeTable() {
    Bytes header(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    Bytes truncated = Query({Text(0x11, "sentence")});
    truncated[truncated.size() - 9] = 30;  // claims 30 bytes, 8 follow
    Bytes lengthless = Query();
    lengthless.push_back(0x11);
    return {
        {},
        Bytes(header.begin(), header.begin() + 1),
        Bytes(header.begin(), header.begin() + 7),
        header,
        OfSize(8192),
        OfSize(8193),
        OfFields(64),
        OfFields(65),
        Query({Text(0x11, "")}),
        Query({Text(0x11, std::string(40, 'x'))}),
        truncated,
        lengthless,
        Packet({Int(0x01, 3), Int(0xa4, 0x00020000)}),
        Packet({{0x02, {1, 2}}}),
        OfSize(9000),
        OfSize(65000),
        // Answers the daemon refuses: no MAC; field 0x54 zero.
        Packet({Int(0x01, 2), Int(0xa4, 0x00020000), Int(0x54, 1), Text(0x11, "no-mac")}),
        Packet({Int(0x01, 2), Int(0xa4, 0x00020000), Int(0x54, 0), Text(0x11, "zero-54"),
                Text(0x7c, Mac(0xbb, 1))}),
        Packet({Int(0x01, 2), Int(0xa4, 100), Int(0x54, 1), Text(0x11, "low-a4"),
                Text(0x7c, Mac(0xbb, 2))}),
    };
}

struct Options {
    sockaddr_in to{};
    unsigned long count = 1000000;
    unsigned macs = 1000;
    unsigned long rate = 0;  // datagrams per second, 0: as fast as possible
    bool rollCall = false;
    bool queriesOnly = false;
    bool fakeMacs = false;
    bool fat = false;
    int listenPort = 0;
    long lingerMs = 1500;
    unsigned long expect = 0;  // listen-only: end --linger ms after this many answers
    unsigned seed = 1;
    int answerPort = 0;      // --answer-queries
    unsigned prefix = 0x4c;  // second byte of the valid hosts' MACs
};

[[noreturn]] void Usage(const char *why) {
    std::fprintf(
        stderr,
        "lanprobe_flood: %s\nusage: lanprobe_flood --to ADDR:PORT [--count N] "
        "[--macs M] [--rate PPS] [--roll-call|--queries|--fake-macs [--fat]] [--listen PORT] "
        "[--linger MS] [--expect N] "
        "[--seed S]\n       lanprobe_flood --to ADDR:PORT --answer-queries PORT "
        "[--macs M [--mac-prefix HH] | --fake-macs --count N] [--rate PPS]\n",
        why);
    std::exit(2);
}

Options Parse(int argc, char **argv) {
    Options o;
    bool haveTo = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        if (a == "--to") {
            const std::string v = value();
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos) Usage("--to wants ADDR:PORT");
            o.to.sin_family = AF_INET;
            o.to.sin_port = htons(static_cast<uint16_t>(std::stoul(v.substr(colon + 1))));
            if (inet_pton(AF_INET, v.substr(0, colon).c_str(), &o.to.sin_addr) != 1)
                Usage("--to: not an IPv4 address");
            haveTo = true;
        } else if (a == "--count") {
            o.count = std::stoul(value());
        } else if (a == "--macs") {
            o.macs = static_cast<unsigned>(std::stoul(value()));
        } else if (a == "--rate") {
            o.rate = std::stoul(value());
        } else if (a == "--roll-call") {
            o.rollCall = true;
        } else if (a == "--queries") {
            o.queriesOnly = true;
        } else if (a == "--fake-macs") {
            o.fakeMacs = true;
        } else if (a == "--fat") {
            o.fat = true;
        } else if (a == "--listen") {
            o.listenPort = std::stoi(value());
        } else if (a == "--linger") {
            o.lingerMs = std::stol(value());
        } else if (a == "--expect") {
            o.expect = std::stoul(value());
        } else if (a == "--answer-queries") {
            o.answerPort = std::stoi(value());
            if (o.answerPort < 1 || o.answerPort > 65535) Usage("--answer-queries: a port");
        } else if (a == "--mac-prefix") {
            o.prefix = static_cast<unsigned>(std::stoul(value(), nullptr, 16));
            if (o.prefix > 0xff || o.prefix == 0xfa || o.prefix == 0xbb)
                Usage("--mac-prefix: a byte in hex, not fa or bb");
        } else if (a == "--seed") {
            o.seed = static_cast<unsigned>(std::stoul(value()));
        } else {
            Usage(("unknown argument " + a).c_str());
        }
    }
    if (!haveTo && (o.count > 0 || o.rollCall || o.answerPort > 0)) Usage("--to is required");
    if (o.prefix != 0x4c && o.answerPort == 0) Usage("--mac-prefix goes with --answer-queries");
    if (o.answerPort > 0 && (o.rollCall || o.queriesOnly || o.listenPort > 0))
        Usage("--answer-queries goes with --macs or --fake-macs only");
    if (o.macs == 0 || o.macs > 0xffffff) Usage("--macs: 1 to 16777215");
    if (o.fat && !o.fakeMacs) Usage("--fat goes with --fake-macs");
    if (o.fakeMacs && o.count > 0xffffff) Usage("--fake-macs: --count at most 16777215");
    return o;
}

// The valid answer must decode to what the daemon takes; a wrong codec
// assumption here would make every later figure meaningless.
bool SelfCheck() {
    for (const Bytes &a : {ValidAnswer(7), FatAnswer(7, 0x4c)}) {
        LPRB_NASINFO rec{};
        if (LPRBPacketRead(nullptr, a.data(), static_cast<int32_t>(a.size()), &rec) <= 0 ||
            rec.ulPktType != 2 || rec.ulFieldA4 != 0x00020000 || rec.ulField54 != 1 ||
            Mac(0x4c, 7) != rec.szMacAddr)
            return false;
    }
    return true;
}

class AnswerCounter {
public:
    explicit AnswerCounter(int port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        timeval tv{0, 100 * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Gaps between the kernel's arrival stamps: a late wake-up of the
        // counting thread shortens none.
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            std::perror("lanprobe_flood: bind of --listen");
            std::exit(1);
        }
        thread_ = std::thread([this] { Loop(); });
    }
    ~AnswerCounter() {
        Stop();
        ::close(fd_);
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    unsigned long datagrams() const { return datagrams_; }
    unsigned long answers() const { return answers_; }
    // Milliseconds; -1 when fewer than two datagrams came.
    double minGapMs() const { return minGapNs_ < 0 ? -1.0 : static_cast<double>(minGapNs_) / 1e6; }

private:
    void Loop() {
        unsigned char buf[9000];
        Clock::time_point burst{};
        bool any = false;
        long long lastStamp = 0;
        while (!stop_) {
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (::recvmsg(fd_, &msg, 0) < 0) continue;
            const Clock::time_point t = Clock::now();
            long long stamp = -1;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                stamp = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
            }
            if (stamp < 0)
                stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
            if (datagrams_ > 0) {
                const long long gap = stamp - lastStamp;
                if (minGapNs_ < 0 || gap < minGapNs_) minGapNs_ = gap;
            }
            lastStamp = stamp;
            ++datagrams_;
            if (!any || t - burst > std::chrono::milliseconds(100)) {
                ++answers_;
                burst = t;
                any = true;
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> datagrams_{0};
    std::atomic<unsigned long> answers_{0};
    std::atomic<long long> minGapNs_{-1};
    std::thread thread_;
};

// Sends D to O.to, waiting out a full local queue; false when it failed.
bool SendOne(int fd, const Options &o, const Bytes &d) {
    for (;;) {
        const ssize_t r = ::sendto(fd, d.data(), d.size(), 0,
                                   reinterpret_cast<const sockaddr *>(&o.to), sizeof o.to);
        if (r >= 0) return true;
        if (errno != ENOBUFS) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// --answer-queries: a round of answers for every query heard, until a stop signal.
int AnswerQueries(const Options &o, int fd, const std::vector<Bytes> &answers,
                  const sigset_t &stops) {
    struct Socket {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ~Socket() {
            if (fd >= 0) ::close(fd);
        }
    } sock;
    const int in = sock.fd;
    const int one = 1;
    ::setsockopt(in, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval tv{0, 100 * 1000};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.answerPort));
    if (::bind(in, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("lanprobe_flood: bind of --answer-queries");
        return 1;
    }
    const unsigned long hosts = o.fakeMacs ? o.count : answers.size();
    const Clock::time_point start = Clock::now();
    const timespec none{0, 0};
    unsigned long queries = 0, rounds = 0, sent = 0, failed = 0;
    auto stopped = [&] { return sigtimedwait(&stops, nullptr, &none) >= 0; };
    // A datagram from --to's address that reads as a query (type 1): one
    // more round asked for. Queries of other hosts on the LAN start none.
    auto take = [&](int flags) {
        unsigned char buf[LPRB_PKT_MAX];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(in, buf, sizeof buf, flags, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n <= 0) return n == 0 ? 0 : -1;
        if (from.sin_addr.s_addr != o.to.sin_addr.s_addr) return 0;
        LPRB_NASINFO rec{};
        if (LPRBPacketRead(nullptr, buf, static_cast<int32_t>(n), &rec) <= 0 || rec.ulPktType != 1)
            return 0;
        ++queries;
        std::printf("query=%lu at=%.3f\n", queries,
                    std::chrono::duration<double>(Clock::now() - start).count());
        std::fflush(stdout);
        return 1;
    };
    Bytes fake;
    bool stop = false;
    while (!stop && !stopped()) {
        if (take(0) != 1) continue;
        while (take(MSG_DONTWAIT) >= 0) {
        }
        ++rounds;
        const Clock::time_point begin = Clock::now();
        for (unsigned long i = 0; i < hosts; ++i) {
            // Asleep between answers, not spinning: on a small machine the
            // daemon needs the core.
            if (o.rate > 0)
                std::this_thread::sleep_until(
                    begin +
                    std::chrono::nanoseconds(static_cast<long long>(i * 1000000000.0 / o.rate)));
            if (i % 256 == 255 && stopped()) {
                stop = true;
                break;
            }
            if (o.fakeMacs) fake = ValidAnswer(static_cast<unsigned>(i), 0xfa);
            (SendOne(fd, o, o.fakeMacs ? fake : answers[i]) ? sent : failed)++;
        }
    }
    std::printf("queries=%lu rounds=%lu hosts=%lu sent=%lu failed=%lu seconds=%.3f\n", queries,
                rounds, hosts, sent, failed,
                std::chrono::duration<double>(Clock::now() - start).count());
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = Parse(argc, argv);
    // Stop signals are taken by sigwait (listen-only mode), on every thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    if (!SelfCheck()) {
        std::fprintf(stderr, "lanprobe_flood: the valid answer does not decode as one\n");
        return 1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    const int sndbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    std::vector<Bytes> answers;
    answers.reserve(o.macs);
    for (unsigned i = 0; i < o.macs; ++i) answers.push_back(ValidAnswer(i, o.prefix));
    const std::vector<Bytes> edges = EdgeTable();
    std::mt19937 rng(o.seed);
    std::vector<Bytes> garbage(64);
    for (Bytes &g : garbage) {
        g.resize(std::uniform_int_distribution<size_t>(0, 1400)(rng));
        for (uint8_t &b : g) b = static_cast<uint8_t>(rng());
        // Half of it behind a valid header, so the field walk runs on it.
        if (g.size() >= LPRBHeaderSize && (rng() & 1u))
            std::memcpy(g.data(), stLPRBHeader, LPRBHeaderSize);
    }

    if (o.answerPort > 0) {
        const int rc = AnswerQueries(o, fd, answers, stops);
        ::close(fd);
        return rc;
    }

    std::unique_ptr<AnswerCounter> counter;
    if (o.listenPort > 0) counter = std::make_unique<AnswerCounter>(o.listenPort);

    const unsigned long total = o.rollCall ? o.macs : o.count;
    unsigned long sent = 0, failed = 0, valid = 0, edge = 0, junk = 0, queries = 0;
    const Clock::time_point start = Clock::now();
    Bytes fake;
    for (unsigned long i = 0; i < total; ++i) {
        const Bytes *d;
        static const Bytes query = Query();
        if (o.fakeMacs) {
            fake = o.fat ? FatAnswer(static_cast<unsigned>(i), 0xfa)
                         : ValidAnswer(static_cast<unsigned>(i), 0xfa);
            d = &fake;
            ++valid;
        } else if (o.rollCall) {
            d = &answers[i];
            ++valid;
        } else if (o.queriesOnly) {
            d = &query;
            ++queries;
        } else {
            // Per 16: 8 valid answers, 1 plain query, 4 edge cases, 3 garbage.
            const unsigned slot = static_cast<unsigned>(i % 16);
            if (slot < 8) {
                d = &answers[(i / 16 * 8 + slot) % o.macs];
                ++valid;
            } else if (slot == 8) {
                d = &query;
                ++queries;
            } else if (slot < 13) {
                d = &edges[(i / 16 * 4 + slot - 9) % edges.size()];
                ++edge;
            } else {
                d = &garbage[(i / 16 * 3 + slot - 13) % garbage.size()];
                ++junk;
            }
        }
        if (o.rate > 0) {
            const auto due =
                start + std::chrono::nanoseconds(static_cast<long long>(i * 1000000000.0 / o.rate));
            while (Clock::now() < due) {
            }
        }
        const ssize_t r = ::sendto(fd, d->data(), d->size(), 0,
                                   reinterpret_cast<const sockaddr *>(&o.to), sizeof o.to);
        if (r < 0 && errno == ENOBUFS) {
            // The local queue is full: wait a moment and send it again.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            --i;
            continue;
        }
        (r < 0 ? failed : sent)++;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double window = seconds;
    if (counter && total == 0) {
        const timespec tick{0, 10 * 1000 * 1000};
        bool reached = false;
        Clock::time_point at{};
        while (sigtimedwait(&stops, nullptr, &tick) < 0) {
            if (o.expect == 0) continue;
            if (!reached && counter->answers() >= o.expect) {
                reached = true;
                at = Clock::now();
            }
            if (reached && Clock::now() - at >= std::chrono::milliseconds(o.lingerMs)) break;
        }
        window = std::chrono::duration<double>(Clock::now() - start).count();
        counter->Stop();
    } else if (counter) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o.lingerMs));
        window = std::chrono::duration<double>(Clock::now() - start).count();
        counter->Stop();
    }
    ::close(fd);
    std::printf(
        "sent=%lu failed=%lu seconds=%.3f rate=%.0f valid=%lu queries=%lu edge=%lu "
        "garbage=%lu macs=%u",
        sent, failed, seconds, seconds > 0 ? sent / seconds : 0.0, valid, queries, edge, junk,
        o.macs);
    if (counter)
        std::printf(" answer_datagrams=%lu answers=%lu window=%.3f min_gap_ms=%.1f",
                    counter->datagrams(), counter->answers(), window, counter->minGapMs());
    std::printf("\n");
    return failed == 0 ? 0 : 1;
}
