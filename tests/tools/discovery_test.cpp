// Discovery on hosts that look like real ones: many interfaces before the
// LAN card, chosen interfaces, who really answered, a dual-homed responder,
// a second responder, and a scan that waits for given hosts. Each test runs
// in a namespace sandbox of its own; nothing reaches the machine's links.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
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

constexpr const char *kReady = "answering queries";

// A container-style veth: up with carrier, no address (unless given).
VethSpec Container(int i, const std::string &address = "") {
    VethSpec v;
    v.name = "veth" + std::to_string(i);
    v.peer = "ct" + std::to_string(i);
    v.address = address;
    return v;
}

std::string MacOfPeer(int i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i);
    return mac;
}

// The record claims an address of its own (field 0x19) that is not where it
// answers from.
std::string HostRecord(int i) {
    return TempFile("dhost" + std::to_string(i) + ".json",
                    R"({"ulPktType":2,"ulField54":2000,"ulFieldA4":240,"szField11":"host-)" +
                        std::to_string(i) + R"(","szField19":"203.0.113.)" + std::to_string(i) +
                        R"("})");
}

std::vector<std::unique_ptr<Background>> Responders(Sandbox &sb, std::vector<int> links) {
    std::vector<std::unique_ptr<Background>> hosts;
    for (int i : links)
        hosts.push_back(std::make_unique<Background>(
            std::vector<std::string>{"respond", "--record", HostRecord(i)},
            sb.PeerNetns("peer" + std::to_string(i))));
    for (auto &h : hosts) EXPECT_TRUE(h->WaitForErr(kReady)) << h->err();
    return hosts;
}

std::vector<std::string> MacsOf(const json &list) {
    std::vector<std::string> macs;
    for (const json &h : list) macs.push_back(h["szMacAddr"].get<std::string>());
    return macs;
}

// A UDP socket bound to port in the namespace of peer, with SO_REUSEADDR so
// that it hears what arrives there beside any other socket.
int Capture(Sandbox &sb, const std::string &peer, uint16_t port) {
    int fd = -1;
    sb.InPeer(peer, [&] {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    });
    return fd;
}

// Datagrams queued on fd now.
int Queued(int fd) {
    int n = 0;
    char buf[LPRB_PKT_MAX];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
}

// 12 address-less container veths come before the LAN cards (more than the
// 8 interfaces the specified enumeration looks at); then 4 of them have
// addresses on networks of their own. Every host is found either way.
TEST(ToolsDiscovery, ScanFindsEveryHostBehindManyInterfaces) {
    for (int addressed : {0, 4}) {
        SandboxSpec setup;
        for (int i = 1; i <= 12; ++i)
            setup.veths.push_back(Container(
                i, i <= addressed ? "198.19." + std::to_string(i) + ".1/24" : std::string()));
        setup.veths.push_back(SandboxLink(1));
        setup.veths.push_back(SandboxLink(2));
        LPRB_SANDBOX(setup, [&](Sandbox &sb) {
            auto hosts = Responders(sb, {1, 2});
            CliResult r = RunCli({"scan", "--timeout", "2", "--json"});
            ASSERT_EQ(r.status, 0) << addressed << "\n" << Show(r);
            json list = json::parse(r.out);
            EXPECT_EQ(MacsOf(list), (std::vector<std::string>{MacOfPeer(1), MacOfPeer(2)}))
                << addressed << "\n"
                << r.out;
            for (auto &h : hosts) EXPECT_EQ(h->Stop(), 0) << h->err();
        });
    }
}

// --interface on a scanner with three links: only the host behind the chosen
// one is found, and nothing of the scan reaches the others.
TEST(ToolsDiscovery, InterfaceOptionKeepsTheScanOnTheChosenLink) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1), SandboxLink(2), SandboxLink(3)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        auto hosts = Responders(sb, {1, 2});
        const int capture = Capture(sb, "peer3", LPRB_QUERY_PORT);
        ASSERT_GE(capture, 0);
        CliResult r = RunCli({"scan", "--timeout", "1", "--json", "-i", "lan1"});
        ASSERT_EQ(r.status, 0) << Show(r);
        EXPECT_EQ(MacsOf(json::parse(r.out)), std::vector<std::string>{MacOfPeer(1)}) << r.out;
        EXPECT_EQ(Queued(capture), 0);

        // Both links named: both hosts; the capture now hears the query.
        CliResult both =
            RunCli({"scan", "--timeout", "1", "--json", "-i", "lan1", "--interface", "lan3"});
        ASSERT_EQ(both.status, 0) << Show(both);
        EXPECT_EQ(MacsOf(json::parse(both.out)), std::vector<std::string>{MacOfPeer(1)});
        EXPECT_GE(Queued(capture), 1);
        ::close(capture);

        // Names that cannot be used are bad usage, named; lo has an address.
        for (const char *bad : {"nosuch0", "lan9"}) {
            CliResult u = RunCli({"scan", "--timeout", "1", "-i", bad});
            EXPECT_EQ(u.status, 2) << Show(u);
            EXPECT_EQ(lprb_cli_test::Lines(u.err), 1) << u.err;
            EXPECT_NE(u.err.find(bad), std::string::npos) << u.err;
        }
        for (auto &h : hosts) EXPECT_EQ(h->Stop(), 0) << h->err();
    });
}

TEST(ToolsDiscovery, InterfaceWithoutAnAddressIsBadUsage) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1), Container(1)};
    LPRB_SANDBOX(setup, [](Sandbox &) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"scan", "-i", "veth1"},
              std::vector<std::string>{"respond", "--record", HostRecord(1), "-i", "veth1"},
              std::vector<std::string>{"announce", "--record", HostRecord(1), "-i", "veth1"}}) {
            CliResult r = RunCli(args);
            EXPECT_EQ(r.status, 2) << args[0] << "\n" << Show(r);
            EXPECT_NE(r.err.find("\"veth1\" has no IPv4 address"), std::string::npos) << r.err;
        }
    });
}

// SOURCE is where the answer came from, not what the record says; the JSON
// host, source and all, is a record again for respond and encode.
TEST(ToolsDiscovery, SourceShowsTheRealSender) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1), SandboxLink(2)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        auto hosts = Responders(sb, {1, 2});
        CliResult t = RunCli({"scan", "--timeout", "1"});
        ASSERT_EQ(t.status, 0) << Show(t);
        EXPECT_EQ(t.out.substr(0, t.out.find('\n')),
                  "szMacAddr          SOURCE           szField11  szField19")
            << t.out;
        EXPECT_NE(t.out.find("02:00:00:00:01:01  198.18.1.2%lan1  host-1     203.0.113.1\n"),
                  std::string::npos)
            << t.out;
        EXPECT_NE(t.out.find("02:00:00:00:01:02  198.18.2.2%lan2  host-2     203.0.113.2\n"),
                  std::string::npos)
            << t.out;
        CliResult c = RunCli({"scan", "--timeout", "1", "-H", "--columns", "SOURCE,szField11"});
        ASSERT_EQ(c.status, 0) << Show(c);
        EXPECT_NE(c.out.find("02:00:00:00:01:02\t198.18.2.2%lan2\thost-2\n"), std::string::npos)
            << c.out;

        CliResult j = RunCli({"scan", "--timeout", "1", "--json"});
        ASSERT_EQ(j.status, 0) << Show(j);
        json list = json::parse(j.out);
        ASSERT_EQ(list.size(), 2u) << j.out;
        for (int i = 1; i <= 2; ++i) {
            const json &h = list[static_cast<size_t>(i - 1)];
            EXPECT_EQ(h["szField19"], "203.0.113." + std::to_string(i));
            EXPECT_EQ(h["source"]["address"], "198.18." + std::to_string(i) + ".2") << h;
            EXPECT_EQ(h["source"]["interface"], "lan" + std::to_string(i)) << h;
            EXPECT_EQ(h["source"]["port"], LPRB_CLIENT_PORT) << h;
        }
        const std::string again = TempFile("again.json", list[0].dump());
        CliResult e = RunCli({"encode", again, "--hex"});
        EXPECT_EQ(e.status, 0) << Show(e);
        CliResult d = RunCli({"decode", "--hex"}, e.out);
        ASSERT_EQ(d.status, 0) << Show(d);
        EXPECT_EQ(json::parse(d.out)["szField11"], "host-1");
        EXPECT_FALSE(json::parse(d.out).contains("source"));
        for (auto &h : hosts) EXPECT_EQ(h->Stop(), 0) << h->err();

        // The host from scan --json answers as a responder of its own.
        Background reborn({"respond", "--record", again}, sb.PeerNetns("peer1"));
        ASSERT_TRUE(reborn.WaitForErr(kReady)) << reborn.err();
        CliResult r = RunCli({"scan", "--timeout", "1", "--json"});
        ASSERT_EQ(r.status, 0) << Show(r);
        ASSERT_EQ(json::parse(r.out).size(), 1u) << r.out;
        EXPECT_EQ(json::parse(r.out)[0]["szField11"], "host-1");
        EXPECT_EQ(reborn.Stop(), 0) << reborn.err();
    });
}

// A responder on two links answers only on the link a query came from; a
// second responder on the same host and port refuses to start.
TEST(ToolsDiscovery, DualHomedResponderAnswersWhereItWasAsked) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1), SandboxLink(2)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        Background host({"respond", "--record", HostRecord(7)});
        ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
        const int capture = Capture(sb, "peer2", LPRB_CLIENT_PORT);
        ASSERT_GE(capture, 0);
        CliResult r = RunCli({"scan", "--timeout", "1", "--json"}, "", sb.PeerNetns("peer1"));
        ASSERT_EQ(r.status, 0) << Show(r);
        json list = json::parse(r.out);
        ASSERT_EQ(list.size(), 1u) << r.out;
        EXPECT_EQ(list[0]["szMacAddr"], "02:00:00:00:00:01");  // lan1's own MAC
        EXPECT_EQ(list[0]["source"]["address"], "198.18.1.1");
        EXPECT_EQ(Queued(capture), 0);  // nothing went out on lan2
        ::close(capture);

        CliResult second = RunCli({"respond", "--record", HostRecord(8)});
        EXPECT_EQ(second.status, 1) << Show(second);
        EXPECT_EQ(lprb_cli_test::Lines(second.err), 1) << second.err;
        EXPECT_NE(second.err.find("UDP port 9999 is already taken"), std::string::npos)
            << second.err;
        EXPECT_EQ(host.Stop(), 0) << host.err();
    });
}

// scan --mac and --count end as soon as what they wait for answered, and
// fail with one line when the time limit passes first.
TEST(ToolsDiscovery, ScanWaitsForNamedHosts) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1), SandboxLink(2)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        auto hosts = Responders(sb, {1, 2});
        struct Case {
            std::vector<std::string> args;
            int status;
            size_t hosts;  // at least
        };
        const std::string upper = "02:00:00:00:01:0A";  // no such host, any case
        const Case cases[] = {
            {{"--mac", MacOfPeer(2)}, 0, 1},
            {{"--mac", MacOfPeer(1), "--mac", "02:00:00:00:01:02"}, 0, 2},
            {{"--count", "2"}, 0, 2},
        };
        for (const Case &c : cases) {
            std::vector<std::string> args = {"scan", "--timeout", "20", "--json"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const auto start = Clock::now();
            CliResult r = RunCli(args);
            const auto took = Clock::now() - start;
            ASSERT_EQ(r.status, c.status) << Show(r);
            EXPECT_GE(json::parse(r.out).size(), c.hosts) << r.out;
            // An answer comes within 0.5 s of the query; the scan ends within
            // a second of it (a generous margin, far below the time limit).
            EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.args[0];
        }
        for (const std::vector<std::string> &late :
             {std::vector<std::string>{"--mac", upper}, std::vector<std::string>{"--count", "3"}}) {
            std::vector<std::string> args = {"scan", "--timeout", "1", "--interval", "1"};
            args.insert(args.end(), late.begin(), late.end());
            CliResult r = RunCli(args);
            EXPECT_EQ(r.status, 1) << Show(r);
            const std::string last = r.err.substr(r.err.rfind("lanprobe scan: "));
            EXPECT_EQ(lprb_cli_test::Lines(last), 1) << r.err;
            EXPECT_NE(last.find(late[0] == "--mac" ? "no answer from 02:00:00:00:01:0a within 1 s"
                                                   : "2 of 3 hosts answered within 1 s"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(lprb_cli_test::Lines(r.out), 3) << r.out;  // what did answer is shown
        }
        CliResult bad = RunCli({"scan", "--mac", "02:00:00:00:01"});
        EXPECT_EQ(bad.status, 2) << Show(bad);
        for (auto &h : hosts) EXPECT_EQ(h->Stop(), 0) << h->err();
    });
}

// --max-hosts bounds what a scan keeps and says what it dropped.
TEST(ToolsDiscovery, MaxHostsDropsAndSaysSo) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1), SandboxLink(2), SandboxLink(3)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        auto hosts = Responders(sb, {1, 2, 3});
        CliResult r = RunCli({"scan", "--timeout", "1", "--json", "--max-hosts", "2"});
        ASSERT_EQ(r.status, 0) << Show(r);
        EXPECT_EQ(json::parse(r.out).size(), 2u) << r.out;
        EXPECT_NE(r.err.find("answer(s) of hosts beyond the first 2 dropped (--max-hosts)"),
                  std::string::npos)
            << r.err;
        for (auto &h : hosts) EXPECT_EQ(h->Stop(), 0) << h->err();
    });
}

// An answer of type 2 that carries mac (as given) and names itself by it.
std::string AnswerBytes(const char *mac) {
    LPRB_NASINFO rec{};
    rec.ulPktType = 2;
    rec.ulFieldA4 = 240;
    std::snprintf(rec.szMacAddr, sizeof rec.szMacAddr, "%s", mac);
    std::snprintf(rec.szField11, sizeof rec.szField11, "%s", mac);
    LPRB_SEND send{};
    send.pnasInfo = &rec;
    LPRBSendPktIDAdd(nullptr, &send, 0x01u, 0xa4u, 0x7cu, 0x11u, 0u);
    auto *buf = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
    int32_t cb = LPRB_PKT_MAX;
    const int32_t n = LPRBPacketWrite(nullptr, &buf, &cb, &send);
    std::string out(reinterpret_cast<const char *>(buf), n > 0 ? static_cast<size_t>(n) : 0);
    std::free(buf);
    return out;
}

// On fd, bound in peer1 to the query port before the scan started: waits
// for the scan's query (it listens once it has asked), then answers it from
// there, once per MAC, and closes fd.
void AnswerTheQuery(int fd, const std::vector<const char *> &macs) {
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no query within 20 s";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(LPRB_CLIENT_PORT);
    inet_pton(AF_INET, "198.18.1.1", &to.sin_addr);
    for (const char *mac : macs) {
        const std::string bytes = AnswerBytes(mac);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
}

// Hosts are told apart by a well-formed MAC only: answers without one are
// counted (said with -v) and dropped.
TEST(ToolsDiscovery, AnswersWithoutAWellFormedMacAreDropped) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        const int fd = Capture(sb, "peer1", LPRB_QUERY_PORT);
        Background scan({"-v", "scan", "--timeout", "2", "--json"}, -1, true);
        AnswerTheQuery(fd, {"not-a-mac", "02:00:00:00:01", "02:00:00:00:01:0A"});
        EXPECT_EQ(scan.Stop(0), 0) << scan.err();  // no signal: it ends by itself
        EXPECT_NE(scan.err().find("3 answer(s) from 1 host(s); 2 without a well-formed MAC"),
                  std::string::npos)
            << scan.err();
        EXPECT_NE(scan.err().find("\"szMacAddr\": \"02:00:00:00:01:0A\""), std::string::npos)
            << scan.err();
    });
}

// --mac names a host in any case, and so may its answer: the scan ends as
// soon as the host answered, long before its time limit.
TEST(ToolsDiscovery, ScanMacMatchesTheAnswerCaseAside) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        struct Case {
            const char *asked;
            const char *answered;
        };
        for (const Case &c : {Case{"02:00:00:00:01:0a", "02:00:00:00:01:0A"},
                              Case{"02:00:00:00:01:EB", "02:00:00:00:01:eb"},
                              Case{"02:00:00:00:01:fC", "02:00:00:00:01:Fc"}}) {
            SCOPED_TRACE(c.asked);
            const int fd = Capture(sb, "peer1", LPRB_QUERY_PORT);
            Background scan({"scan", "--timeout", "60", "--mac", c.asked}, -1, true);
            AnswerTheQuery(fd, {c.answered});
            // Stop(0) waits 10 s for it to end by itself.
            EXPECT_EQ(scan.Stop(0), 0) << scan.err();
            EXPECT_NE(scan.err().find(c.answered), std::string::npos) << scan.err();
        }
    });
}

}  // namespace
