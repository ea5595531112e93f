// lanprobe on a network: scan, respond, announce and ifaces, each inside a
// namespace sandbox of its own (veth pairs, private /etc). Nothing reaches
// the machine's interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "lanprobe.h"
#include "sandbox.h"

namespace {

using lprb_cli_test::Background;
using lprb_cli_test::CliResult;
using lprb_cli_test::RunCli;
using lprb_cli_test::SandboxLink;
using lprb_cli_test::Show;
using lprb_cli_test::TempFile;
using lprb_test::Sandbox;
using lprb_test::SandboxSpec;
using lprb_test::VethSpec;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Text that respond prints on stderr once it is up. Tests wait for it before they send, because a
// query sent earlier could be lost and would not be repeated by a bare socket.
constexpr const char *kReady = "answering queries";

std::string HostRecord(int i) {
    return TempFile("host" + std::to_string(i) + ".json",
                    R"({"ulPktType":2,"szField11":"host-)" + std::to_string(i) +
                        R"(","szField19":"198.18.)" + std::to_string(i) +
                        R"(.2","rgullServSupp":[1,2]})");
}

// A plain IPv4 datagram socket that owns its descriptor, so it cannot be copied. A socket stays in
// the network namespace it was created in: one made inside InPeer keeps working at the far end of
// the link even when it is used from outside that call.
class UdpSocket {
public:
    // With port 0 the socket is left unbound and the kernel picks a source port at the first send,
    // which is enough for a querier. A socket that has to receive needs its port given here.
    explicit UdpSocket(uint16_t bindPort = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Without this option Linux refuses a send to a broadcast address such as 198.18.1.255.
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Asks for 1 MiB of queue so that datagrams arriving while the test is busy elsewhere are
        // kept; the kernel may grant less.
        int big = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        // Makes the kernel attach its arrival time to each datagram, which Receive reads from the
        // control data.
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        if (bindPort != 0) {
            // The address stays zero, which means any local address, so both unicast and broadcast
            // datagrams for the port are taken.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(bindPort);
            EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
        }
    }
    ~UdpSocket() { close(fd_); }
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    // Takes a numeric IPv4 address, since inet_pton resolves no names. A short or failed send
    // marks the test as failed but lets it go on.
    void SendTo(const std::string &addr, uint16_t port, const std::string &data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        EXPECT_EQ(
            sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
            static_cast<ssize_t>(data.size()))
            << strerror(errno);
    }
    // Every datagram until `ms` pass without one, each with its arrival time:
    // the kernel's stamp, so a late wake-up of this thread moves no arrival.
    std::vector<std::pair<Clock::time_point, std::string>> Receive(int ms) {
        std::vector<std::pair<Clock::time_point, std::string>> got;
        for (;;) {
            // The wait starts afresh for each datagram, so ms limits the silence and not the total
            // time. A caller needs a value longer than the largest gap it expects, and the call
            // returns only after traffic stops.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return got;
            char buf[LPRB_PKT_MAX];
            // Room for exactly one timestamp message, aligned because CMSG_FIRSTHDR reads a
            // cmsghdr straight from this buffer.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &msg, 0);
            // An empty datagram or a failed read is passed over and leaves no entry in the result.
            if (n <= 0) continue;
            // The fallback when no stamp is attached; otherwise the loop below moves it back to
            // the arrival.
            Clock::time_point at = Clock::now();
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec stamp;
                // Copied bytewise because the control data need not be aligned for a timespec.
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                const auto arrived = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::seconds(stamp.tv_sec) +
                        std::chrono::nanoseconds(stamp.tv_nsec)));
                // The stamp is wall-clock time while the tests measure with the steady clock, so
                // only the datagram's age is carried over. If the stamp is 3 ms old when the
                // steady clock reads 1000 ms, the arrival becomes 997 ms.
                at -= std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() -
                                                                  arrived);
            }
            got.emplace_back(at, std::string(buf, static_cast<size_t>(n)));
        }
    }

private:
    int fd_ = -1;
};

// A query as a querier sends it: the template plus field 0x7c.
std::string Query(const std::string &mac) {
    // The length is passed explicitly because the template is binary and may hold zero bytes. The
    // added field is its type, one length byte and the text: a 17-character MAC adds 19 bytes. One
    // length byte limits the text to 255.
    std::string q(reinterpret_cast<const char *>(stLPRBBroadCastV11), LPRBBroadCastSizeV11);
    q += '\x7c';
    q += static_cast<char>(mac.size());
    q += mac;
    return q;
}

// Answers come as one bound copy per interface (and maybe an unbound copy)
// within microseconds; answers are at least 250 ms apart.
int Bursts(const std::vector<std::pair<Clock::time_point, std::string>> &got) {
    // Each datagram is compared with the one before it, not with the first of its burst, so the
    // list must be in arrival order. Arrivals at 0, 1, 260 and 261 ms count as two bursts; an
    // empty list gives 0.
    int bursts = 0;
    Clock::time_point last{};
    for (const auto &[t, data] : got) {
        if (bursts == 0 || t - last > std::chrono::milliseconds(100)) ++bursts;
        last = t;
    }
    return bursts;
}

// The shortest time between two consecutive datagrams (a large value when
// fewer than two arrived).
Clock::duration ShortestGap(const std::vector<std::pair<Clock::time_point, std::string>> &got) {
    // One hour passes any "at least" check, so a caller must check separately that enough
    // datagrams arrived.
    Clock::duration shortest = std::chrono::hours(1);
    for (size_t i = 1; i < got.size(); ++i)
        shortest = std::min(shortest, got[i].first - got[i - 1].first);
    return shortest;
}

// Cuts off the fraction: 199.9 ms becomes 199 and fails a check for at least 200.
long long Millis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Parses the packet with the library and returns its MAC. A packet the parser does not accept
// gives a text that equals no MAC, so the caller's comparison fails and shows why.
std::string MacOf(const std::string &packet) {
    LPRB_NASINFO rec{};
    if (LPRBPacketRead(nullptr, reinterpret_cast<const unsigned char *>(packet.data()),
                       static_cast<int32_t>(packet.size()), &rec) <= 0)
        return "(refused)";
    return rec.szMacAddr;
}

TEST(ToolsNet, IfacesShowsTheSandboxInterfaces) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    VethSpec dead = SandboxLink(2);
    // The second link exists but is down at the carrier level, which gives ifaces something it has
    // to leave out.
    dead.carrier = false;
    setup.veths.push_back(dead);
    setup.files = {
        {"/etc/resolv.conf", "nameserver 198.18.0.53\n"},
        {"/etc/network/interfaces", "iface lan1 inet static\n    gateway 198.18.1.254\n"}};
    LPRB_SANDBOX(setup, [](Sandbox &) {
        CliResult r = RunCli({"ifaces", "--json"});
        ASSERT_EQ(r.status, 0) << Show(r);
        json j = json::parse(r.out);
        EXPECT_EQ(j["dns"], "198.18.0.53");
        ASSERT_EQ(j["interfaces"].size(), 1u) << r.out;  // lan2 has no carrier, lo is loopback
        const json &lan = j["interfaces"][0];
        EXPECT_EQ(lan["name"], "lan1");
        EXPECT_EQ(lan["mac"], "02:00:00:00:00:01");
        EXPECT_EQ(lan["address"], "198.18.1.1");
        EXPECT_EQ(lan["netmask"], "255.255.255.0");
        EXPECT_EQ(lan["broadcast"], "198.18.1.255");
        // No route is added in this sandbox, so this value can only come from the interfaces file.
        EXPECT_EQ(lan["gateway"], "198.18.1.254");
        EXPECT_EQ(lan["static"], true);
        EXPECT_EQ(lan["active"], true);

        CliResult t = RunCli({"ifaces"});
        ASSERT_EQ(t.status, 0) << Show(t);
        EXPECT_NE(t.out.find("lan1"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("02:00:00:00:00:01"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("DNS server: 198.18.0.53"), std::string::npos) << t.out;
    });
}

// Every write to /dev/full fails with "no space left", so the command has output to give and
// nowhere to put it. All four forms must report that in one line and by their exit status.
TEST(ToolsNet, UnwritableOutputExitsOne) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        // A live responder gives the two scans a host to print.
        Background host({"respond", "--record", HostRecord(1)}, sb.PeerNetns("peer1"));
        ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
        const std::vector<std::vector<std::string>> cases = {
            {"ifaces"},
            {"ifaces", "--json"},
            {"scan", "--timeout", "1"},
            {"scan", "--timeout", "1", "--json"},
        };
        for (const auto &args : cases) {
            SCOPED_TRACE(args.back());
            CliResult r = lprb_cli_test::RunCliWithStdout("/dev/full", args);
            EXPECT_EQ(r.status, 1) << Show(r);
            EXPECT_EQ(lprb_cli_test::Lines(r.err), 1) << r.err;
            EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
        }
        EXPECT_EQ(host.Stop(SIGINT), 0) << host.err();
    });
}

// respond says once at start what its record lacks for lanprobed's host list.
TEST(ToolsNet, RespondSaysWhatTheHostListNeeds) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        // This record has neither ulField54 nor ulFieldA4, so the note must list both.
        Background bare({"respond", "--record", HostRecord(1)}, sb.PeerNetns("peer1"));
        ASSERT_TRUE(bare.WaitForErr(kReady)) << bare.err();
        EXPECT_NE(bare.err().find("lanprobe respond: note: lanprobed's host list drops this "
                                  "host; its record needs ulField54 (field 1, a model number: "
                                  "not 0), ulFieldA4 (field 2: at least 240)"),
                  std::string::npos)
            << bare.err();
        EXPECT_EQ(bare.Stop(SIGINT), 0) << bare.err();
        // Here both needs are met: ulField54 is 2000, not 0, and ulFieldA4 is 131072, above 240.
        // The note must then be absent.
        const std::string full =
            TempFile("listed.json",
                     R"({"ulPktType":2,"ulFieldA4":131072,"ulField54":2000,"szField11":"n"})");
        Background listed({"respond", "--record", full}, sb.PeerNetns("peer1"));
        ASSERT_TRUE(listed.WaitForErr(kReady)) << listed.err();
        EXPECT_EQ(listed.err().find("note:"), std::string::npos) << listed.err();
        EXPECT_EQ(listed.Stop(SIGINT), 0) << listed.err();
    });
}

// Without a default route the copy of each query sent without choosing an
// interface cannot go out: -v says so once, not on every query.
TEST(ToolsNet, QueriesNeedNoDefaultRoute) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &) {
        // Three seconds with a one-second interval gives more than one query, so a send that fails
        // only on a repeat would show up too.
        CliResult r = RunCli({"-v", "scan", "--timeout", "3", "--interval", "1", "--json"});
        ASSERT_EQ(r.status, 0) << Show(r);
        // Every copy of a query leaves through an interface of its own, so
        // none needs a default route: nothing fails, nothing is said.
        EXPECT_EQ(r.err.find("Network is unreachable"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("query not sent"), std::string::npos) << r.err;
    });
}

TEST(ToolsNet, ScanFindsEveryResponderOnce) {
    constexpr int kHosts = 6;
    SandboxSpec setup;
    for (int i = 1; i <= kHosts; ++i) setup.veths.push_back(SandboxLink(i));
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        std::vector<std::unique_ptr<Background>> hosts;
        for (int i = 1; i <= kHosts; ++i) {
            hosts.push_back(std::make_unique<Background>(
                std::vector<std::string>{"respond", "--record", HostRecord(i)},
                sb.PeerNetns("peer" + std::to_string(i))));
        }
        for (auto &h : hosts) ASSERT_TRUE(h->WaitForErr(kReady)) << h->err();

        CliResult r = RunCli({"scan", "--timeout", "2", "--json"});
        ASSERT_EQ(r.status, 0) << Show(r);
        EXPECT_TRUE(r.err.empty()) << r.err;  // not a terminal: no progress
        json list = json::parse(r.out);
        ASSERT_EQ(list.size(), static_cast<size_t>(kHosts)) << r.out;
        std::set<std::string> names;
        for (int i = 0; i < kHosts; ++i) {
            const json &h = list[static_cast<size_t>(i)];
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i + 1);
            EXPECT_EQ(h["szMacAddr"], mac);  // sorted by MAC
            EXPECT_EQ(h["szField11"], "host-" + std::to_string(i + 1));
            EXPECT_EQ(h["rgullServSupp"], json::parse("[1,2]"));
            names.insert(h["szField11"].get<std::string>());
        }
        EXPECT_EQ(names.size(), static_cast<size_t>(kHosts));

        CliResult t = RunCli({"scan", "--timeout", "1", "--columns", "szField19,rgullServSupp"});
        ASSERT_EQ(t.status, 0) << Show(t);
        EXPECT_EQ(lprb_cli_test::Lines(t.out), kHosts + 1) << t.out;
        EXPECT_EQ(t.out.substr(0, t.out.find('\n')),
                  "szMacAddr          szField19   rgullServSupp");
        EXPECT_NE(t.out.find("02:00:00:00:01:03  198.18.3.2  1,2\n"), std::string::npos) << t.out;

        // For scripts: rows only, cells between tabs.
        CliResult rows = RunCli({"scan", "-t", "1", "-H", "--columns", "szField19,szField11"});
        ASSERT_EQ(rows.status, 0) << Show(rows);
        EXPECT_EQ(lprb_cli_test::Lines(rows.out), kHosts + 0) << rows.out;
        EXPECT_EQ(rows.out.rfind("02:00:00:00:01:01\t198.18.1.2\thost-1\n", 0), 0u) << rows.out;

        // Plain names: their cells, headed as they were asked for.
        CliResult plain = RunCli({"scan", "-t", "1", "--columns", "name,address,model"});
        ASSERT_EQ(plain.status, 0) << Show(plain);
        EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')),
                  "szMacAddr          name    address     model");
        EXPECT_NE(plain.out.find("02:00:00:00:01:03  host-3  198.18.3.2\n"), std::string::npos)
            << plain.out;
        CliResult wrong = RunCli({"scan", "-t", "1", "--columns", "name,nom"});
        EXPECT_EQ(wrong.status, 2) << Show(wrong);
        EXPECT_NE(wrong.err.find("--columns: unknown member \"nom\" (valid: SOURCE, name, "
                                 "address, mac, model, firmware"),
                  std::string::npos)
            << wrong.err;
        EXPECT_NE(wrong.err.find("szField11"), std::string::npos) << wrong.err;

        for (auto &h : hosts) EXPECT_EQ(h->Stop(SIGINT), 0) << h->err();
    });
}

TEST(ToolsNet, ScanAndRespondOnOtherPorts) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        // The two sides mirror each other: respond listens on 9998 and answers to 1240, so the
        // scan that should find it sends to 9998 and listens on 1240.
        Background host(
            {"respond", "--record", HostRecord(1), "--listen-port", "9998", "--port", "1240"},
            sb.PeerNetns("peer1"));
        ASSERT_TRUE(host.WaitForErr("answering queries on UDP port 9998")) << host.err();
        // A scan on the default ports must find nothing; otherwise the second scan would not prove
        // that the options had any effect.
        CliResult none = RunCli({"scan", "--timeout", "1", "--json"});
        ASSERT_EQ(none.status, 0) << Show(none);
        EXPECT_EQ(json::parse(none.out).size(), 0u);
        // Interval and timeout are both 1 here on purpose, to bring out the warning checked below,
        // which must not stop the scan from working.
        CliResult r = RunCli({"scan", "-t", "1", "--json", "--port", "9998", "--listen-port",
                              "1240", "--address", "198.18.1.255", "--interval", "1"});
        ASSERT_EQ(r.status, 0) << Show(r);
        // An interval that cannot repeat within the timeout is said.
        EXPECT_NE(r.err.find("warning: --interval 1 is not shorter than --timeout 1"),
                  std::string::npos)
            << r.err;
        json list = json::parse(r.out);
        ASSERT_EQ(list.size(), 1u) << r.out;
        EXPECT_EQ(list[0]["szField11"], "host-1");
        EXPECT_EQ(host.Stop(), 0);
    });
}

// At -v respond says which delay it chose for a query; the answer leaves
// no sooner than that.
TEST(ToolsNet, RespondSaysItsChosenDelayAtVerbose) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        Background host({"-v", "respond", "--record", HostRecord(1)}, sb.PeerNetns("peer1"));
        ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
        // Bound before the query goes out, so an answer waits in the socket's queue even if the
        // receiving thread starts late.
        UdpSocket answers(LPRB_CLIENT_PORT);
        UdpSocket querier;
        std::vector<std::pair<Clock::time_point, std::string>> got;
        // 900 ms is longer than the largest delay accepted below, 500 ms, so the wait does not run
        // out before the answer. The vector belongs to this thread until join.
        std::thread rx([&] { got = answers.Receive(900); });
        // Taken before the send, so the measured time can only come out longer than the
        // responder's own delay, not shorter.
        const auto sent = Clock::now();
        querier.SendTo("198.18.1.2", LPRB_QUERY_PORT, Query("02:00:00:00:00:01"));
        rx.join();
        ASSERT_TRUE(host.WaitForErr(" ms\n")) << host.err();
        const std::string &err = host.err();
        const std::string said = "lanprobe respond: query; answer due in ";
        const size_t at = err.find(said);
        ASSERT_NE(at, std::string::npos) << err;
        // One query must give exactly one such line; a second match would mean the delay was
        // chosen twice.
        EXPECT_EQ(err.find(said, at + 1), std::string::npos) << err;
        // strtol stops at the blank before "ms", which leaves the number alone.
        const long delay = std::strtol(err.c_str() + at + said.size(), nullptr, 10);
        EXPECT_GE(delay, 20) << err;
        EXPECT_LE(delay, 500) << err;
        ASSERT_EQ(got.size(), 1u) << err;
        EXPECT_EQ(MacOf(got[0].second), "02:00:00:00:01:01");
        // The reported delay is in whole milliseconds and Millis drops the fraction, so one
        // millisecond is allowed: for a delay of 120, a measured 119.6 ms becomes 119 and still
        // passes.
        EXPECT_GE(Millis(got[0].first - sent), delay - 1) << err;
        EXPECT_EQ(host.Stop(), 0) << host.err();
    });
}

TEST(ToolsNet, RespondCapsAnswersUnderAQueryFlood) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        Background host({"respond", "--record", HostRecord(1)}, sb.PeerNetns("peer1"));
        ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
        UdpSocket answers(LPRB_CLIENT_PORT);
        UdpSocket querier;
        auto start = Clock::now();
        std::vector<std::pair<Clock::time_point, std::string>> got;
        // Receives in parallel with the sending loop. It returns after 1500 ms of silence, which
        // happens only once the flood has ended and the last answer is in.
        std::thread rx([&] { got = answers.Receive(1500); });
        // A query every 2 ms for 4 s: without the cap the random delay alone
        // would put some two answers closer than 200 ms nearly every time.
        while (Clock::now() - start < std::chrono::seconds(4)) {
            querier.SendTo("198.18.1.2", LPRB_QUERY_PORT, Query("02:00:00:00:00:01"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        rx.join();
        // Measured after the join, so it includes the receiver's final silence and makes the upper
        // limit below a loose one.
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        int bursts = Bursts(got);
        // Guards the checks below: with fewer than two answers the shortest gap would be the
        // one-hour default and prove nothing.
        EXPECT_GE(bursts, 2);
        // One answer each 250 ms is four a second, plus two for the edges: 5.5 seconds allow 22 +
        // 2 = 24.
        EXPECT_LE(bursts, static_cast<int>(4 * seconds) + 2) << "over " << seconds << " s";
        for (const auto &[t, data] : got) EXPECT_EQ(MacOf(data), "02:00:00:00:01:01");
        // One link, so each answer is one datagram; the cap allows one each
        // 250 ms, so no two datagrams are closer than 200 ms.
        EXPECT_EQ(got.size(), static_cast<size_t>(bursts));
        EXPECT_GE(Millis(ShortestGap(got)), 200) << got.size() << " answers in " << seconds << " s";
        EXPECT_EQ(host.Stop(), 0) << host.err();
    });
}

TEST(ToolsNet, ScanEndsAtItsTimeLimitOnAQuietLink) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &) {
        const auto start = Clock::now();
        CliResult r = RunCli({"scan", "--timeout", "1", "--until-timeout", "--json"});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ASSERT_EQ(r.status, 0) << Show(r);
        EXPECT_EQ(json::parse(r.out).size(), 0u) << r.out;
        EXPECT_GE(seconds, 1.0);
        EXPECT_LE(seconds, 1.5);
    });
}

// Without --until-timeout, the answer window of the last query (600 ms)
// ends the scan, long before its time limit, once a host has answered. With
// no host heard yet, a slow host still has the whole time limit.
TEST(ToolsNet, ScanEndsOnceTheLastQuerysAnswersAreIn) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        auto start = Clock::now();
        CliResult none = RunCli({"scan", "--timeout", "2", "--json"});
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ASSERT_EQ(none.status, 0) << Show(none);
        EXPECT_EQ(json::parse(none.out).size(), 0u) << none.out;
        EXPECT_GE(seconds, 2.0);

        Background host({"respond", "--record", HostRecord(1)}, sb.PeerNetns("peer1"));
        ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
        start = Clock::now();
        CliResult one = RunCli({"scan", "--timeout", "20", "--json"});
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ASSERT_EQ(one.status, 0) << Show(one);
        EXPECT_EQ(json::parse(one.out).size(), 1u) << one.out;
        EXPECT_GE(seconds, 0.6);
        EXPECT_LT(seconds, 15.0);
    });
}

TEST(ToolsNet, ScanIntervalAsksAgainWhileListening) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        std::unique_ptr<UdpSocket> peer;
        // Listens at the far end on the query port without answering, so what it collects is just
        // what scan sent.
        sb.InPeer("peer1", [&] { peer = std::make_unique<UdpSocket>(LPRB_QUERY_PORT); });
        std::vector<std::pair<Clock::time_point, std::string>> got;
        // The silence limit has to exceed the one-second interval, or reception would end between
        // two queries. It also has to cover the time until scan sends its first one.
        std::thread rx([&] { got = peer->Receive(1500); });
        CliResult r = RunCli({"scan", "--timeout", "3", "--interval", "1", "--json"});
        rx.join();
        ASSERT_EQ(r.status, 0) << Show(r);
        for (const auto &[t, data] : got) {
            LPRB_NASINFO rec{};
            ASSERT_GT(LPRBPacketRead(nullptr, reinterpret_cast<const unsigned char *>(data.data()),
                                     static_cast<int32_t>(data.size()), &rec),
                      0);
            // Type 1 marks a query, so nothing else may come from a scan.
            EXPECT_EQ(rec.ulPktType, 1u);
        }
        // Copies of one query leave together; queries are a second apart.
        EXPECT_GE(Bursts(got), 3) << got.size() << " datagrams";
    });
}

// Records no receiver would take: more than 64 fields (small), and more
// than one packet of 8192 bytes.
TEST(ToolsNet, OversizeRecordsAreRefusedBeforeAnythingIsSent) {
    json many = {{"ulPktType", 2}, {"szField11", "many"}, {"ulArrayCount", 32}};
    // Copied before any array is added, so the two records differ only in the arrays set below.
    json big = many;
    json small = json::array(), wide = json::array();
    for (int i = 0; i < 32; ++i) {
        small.push_back("e" + std::to_string(i));
        // Four arrays of 32 entries with 63 characters each are 8064 bytes of text, and what
        // surrounds each entry takes the packet past 8192.
        wide.push_back(std::string(63, static_cast<char>('a' + i % 26)));
    }
    // Two arrays of 32 short entries already make 64 fields, so the members outside the arrays
    // carry this record over the limit while it stays small in bytes.
    for (const char *member : {"rgszFieldBC", "rgszFieldBD"}) many[member] = small;
    for (const char *member : {"rgszFieldBC", "rgszFieldBD", "rgszFieldBE", "rgszFieldBF"})
        big[member] = wide;
    struct Case {
        std::string record;
        std::string message;
    };
    const std::string manyPath = TempFile("many-fields.json", many.dump());
    const std::string bigPath = TempFile("too-big.json", big.dump());
    // The second record has more than 64 fields as well, but the packet size is the reason
    // reported for it.
    const Case cases[] = {
        {manyPath, ": the record needs 69 fields, receivers accept at most 64"},
        {bigPath, ": the record does not fit one packet of 8192 bytes"},
    };
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [&](Sandbox &sb) {
        std::unique_ptr<UdpSocket> peer;
        // Opened before any command runs and read after all of them: a datagram sent by any of the
        // four runs would be waiting in its queue.
        sb.InPeer("peer1", [&] { peer = std::make_unique<UdpSocket>(LPRB_CLIENT_PORT); });
        for (const Case &c : cases) {
            for (const char *command : {"respond", "announce"}) {
                SCOPED_TRACE(std::string(command) + " " + c.record);
                // Both commands load the record the same way, so each must refuse it with the same
                // words after its own name.
                CliResult r = RunCli({command, "--record", c.record}, "", -1, 5);
                EXPECT_EQ(r.status, 1) << Show(r);
                // Compared in full, so any further line on stderr fails the test, including a
                // message that respond is ready.
                EXPECT_EQ(r.err,
                          "lanprobe " + std::string(command) + ": " + c.record + c.message + "\n");
            }
        }
        EXPECT_TRUE(peer->Receive(200).empty());
    });
}

TEST(ToolsNet, CopiesOfOneQueryShareOneAnswer) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        Background host({"respond", "--record", HostRecord(1)}, sb.PeerNetns("peer1"));
        ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
        UdpSocket answers(LPRB_CLIENT_PORT);
        UdpSocket querier;
        // One query as a querier with three interfaces sends it, plus its
        // unbound copy.
        for (const char *mac :
             {"02:00:00:00:00:0a", "02:00:00:00:00:0b", "02:00:00:00:00:0c", "02:00:00:00:00:0c"})
            querier.SendTo("198.18.1.255", LPRB_QUERY_PORT, Query(mac));
        // The wait of 1000 ms is well over the delay before an answer, so a second answer to one
        // of the copies would be counted too.
        auto got = answers.Receive(1000);
        EXPECT_EQ(Bursts(got), 1);

        // Not queries: another packet type, a foreign datagram, a query
        // without field 0xa4. None is answered.
        std::string notQuery = Query("02:00:00:00:00:0a");
        // Only the packet type changes; the rest is the query that was answered before, so the
        // type alone must decide.
        notQuery[10] = 2;  // packet type 2
        querier.SendTo("198.18.1.2", LPRB_QUERY_PORT, notQuery);
        querier.SendTo("198.18.1.2", LPRB_QUERY_PORT, "hello, anyone there?");
        // The first 14 bytes of the template end before field 0xa4, so what remains is a
        // well-formed start without that field.
        std::string noA4(reinterpret_cast<const char *>(stLPRBBroadCastV11), 14);
        querier.SendTo("198.18.1.2", LPRB_QUERY_PORT, noA4);
        // The three datagrams are checked together: a single answer to any of them makes this
        // fail.
        EXPECT_EQ(Bursts(answers.Receive(1000)), 0);

        // A later query is answered again.
        querier.SendTo("198.18.1.2", LPRB_QUERY_PORT, Query("02:00:00:00:00:0a"));
        // Shows that the silence above came from the datagrams and not from a responder that had
        // stopped answering.
        EXPECT_EQ(Bursts(answers.Receive(1000)), 1);
        EXPECT_EQ(host.Stop(), 0) << host.err();
    });
}

TEST(ToolsNet, AnnounceSendsTheRecordOnTheLink) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        std::unique_ptr<UdpSocket> farEnd;
        // The receiver must be bound before announce runs, since an announcement that meets no
        // socket is dropped.
        sb.InPeer("peer1", [&] { farEnd = std::make_unique<UdpSocket>(LPRB_CLIENT_PORT); });
        // Record 7 on link 1: the different number shows that the name comes from the record file
        // and not from the link.
        CliResult r = RunCli({"announce", "--record", HostRecord(7)});
        ASSERT_EQ(r.status, 0) << Show(r);
        auto got = farEnd->Receive(1000);
        // Only a lower limit, because more than one copy may arrive; the first is examined.
        ASSERT_GE(got.size(), 1u);
        LPRB_NASINFO rec{};
        ASSERT_GT(
            LPRBPacketRead(nullptr, reinterpret_cast<const unsigned char *>(got[0].second.data()),
                           static_cast<int32_t>(got[0].second.size()), &rec),
            0);
        EXPECT_STREQ(rec.szField11, "host-7");
        // The record file has no MAC. The packet carries that of lan1, the interface it left
        // through.
        EXPECT_STREQ(rec.szMacAddr, "02:00:00:00:00:01");
        EXPECT_EQ(rec.ulPktType, 2u);
    });
}

TEST(ToolsNet, ReadmeExampleFindsAResponder) {
    SandboxSpec setup;
    // Two links with a responder only on the second, so a program that used just the first
    // interface would find nothing.
    setup.veths = {SandboxLink(1), SandboxLink(2)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        Background host({"respond", "--record", HostRecord(2)}, sb.PeerNetns("peer2"));
        ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
        CliResult r = lprb_cli_test::RunProgram(LANPROBE_README_SCAN, {});
        EXPECT_EQ(r.status, 0) << Show(r);
        // One line per copy of the answer that arrived (the responder has no
        // route for an unbound copy here, so one).
        ASSERT_FALSE(r.out.empty());
        // Strips the expected line from the front as often as it occurs. What is left over is a
        // line with other content, and the emptiness check before it keeps a silent program from
        // passing.
        std::string line = "02:00:00:00:01:02 host-2\n", rest = r.out;
        while (rest.rfind(line, 0) == 0) rest.erase(0, line.size());
        EXPECT_TRUE(rest.empty()) << r.out;
        EXPECT_EQ(host.Stop(), 0) << host.err();
    });
}

// With no link there is nothing to send through. Both commands must end with one line of
// explanation and status 1, and scan must not pass this off as an empty result.
TEST(ToolsNet, SendingWithoutAnInterfaceFails) {
    SandboxSpec setup;  // loopback only
    LPRB_SANDBOX(setup, [](Sandbox &) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"scan", "--timeout", "1"},
              std::vector<std::string>{"announce", "--record", HostRecord(1)}}) {
            CliResult r = RunCli(args);
            EXPECT_EQ(r.status, 1) << Show(r);
            EXPECT_EQ(lprb_cli_test::Lines(r.err), 1) << r.err;
            EXPECT_NE(r.err.find("no network interface to send from"), std::string::npos) << r.err;
        }
    });
}

}  // namespace
