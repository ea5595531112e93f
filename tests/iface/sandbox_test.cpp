// The namespace sandbox itself: private /etc, interfaces, peer namespaces,
// and the reporting of the child's results to the parent test.
#include "sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using lprb_test::RunInSandbox;
using lprb_test::Sandbox;
using lprb_test::SandboxSpec;
using lprb_test::TunSpec;
using lprb_test::VethSpec;
using ::testing::TestPartResult;
using ::testing::TestPartResultArray;

// Tests the sandbox by describing one in a SandboxSpec, running a body in a child process and
// comparing what the body sees with what the parent sees afterwards. Expectations inside a body
// are evaluated in the child, and their results are carried back to the parent test. Where a
// failure or a skip is the expected outcome, Collect intercepts those results so that they can be
// examined. A body's changes to captured variables stay in the child, so findings must travel as
// test results. The small helpers read files and interface state and return an empty string or -1
// when there is nothing to read.
std::string ReadText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The peer is named after the interface with a "p" added, so "sbx0" gets "sbx0p"; the tests rely
// on that when they name a peer. Linux limits interface names to 15 characters, which leaves 14
// for `name`.
VethSpec Veth(const std::string &name, const std::string &address, bool up = true,
              bool carrier = true) {
    VethSpec v;
    v.name = name;
    v.peer = name + "p";
    v.address = address;
    v.up = up;
    v.carrier = carrier;
    return v;
}

bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

int Flags(const char *name) {
    // The socket only serves as a handle for the ioctl. It belongs to the network namespace of the
    // calling thread, so the same name can give different answers inside and outside InPeer.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    int r = ::ioctl(s, SIOCGIFFLAGS, &ifr);
    ::close(s);
    // ifr_flags is a signed short. Going through unsigned short keeps a set top bit from giving a
    // negative number, which could be confused with the -1 for failure.
    return r == 0 ? static_cast<unsigned short>(ifr.ifr_flags) : -1;
}

// `req` chooses which address is read: own, netmask, broadcast or far end. An interface without an
// address makes the ioctl fail and gives an empty string.
std::string Ipv4Of(const char *name, unsigned long req) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "";
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    ifr.ifr_addr.sa_family = AF_INET;
    int r = ::ioctl(s, req, &ifr);
    ::close(s);
    if (r != 0) return "";
    char buf[INET_ADDRSTRLEN];
    // The address members of ifreq share one union, so ifr_addr holds the answer for each of the
    // requests used here.
    return inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr, buf,
                     sizeof buf);
}

std::string MacOf(const char *name) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "";
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    int r = ::ioctl(s, SIOCGIFHWADDR, &ifr);
    ::close(s);
    if (r != 0) return "";
    const auto *b = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
    // Six pairs of hex digits, five colons and the NUL make 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return buf;
}

// Interface names of /proc/net/dev in order, as the reading thread sees them.
std::vector<std::string> ProcNetDev(const char *path = "/proc/net/dev") {
    std::vector<std::string> names;
    std::ifstream in(path);
    std::string line;
    for (int i = 0; std::getline(in, line); ++i) {
        // The first two lines of the file are column headings.
        if (i < 2) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Names are padded on the left: in "    lo: 0" the name starts at 4 and the colon is at 6,
        // which gives "lo".
        auto start = line.find_first_not_of(" \t");
        names.push_back(line.substr(start, colon - start));
    }
    return names;
}

// Runs a sandbox with its results collected instead of reported.
std::vector<TestPartResult> Collect(const SandboxSpec &setup,
                                    const std::function<void(Sandbox &)> &body) {
    TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter rep(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // The inner scope ends the interception right after the run, so the caller's own
        // expectations are reported normally again. Only results raised on this thread are caught.
        RunInSandbox(setup, body);
    }
    // TestPartResultArray cannot be copied, so the results move into a vector that can be
    // returned.
    std::vector<TestPartResult> out;
    for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i));
    return out;
}

TEST(Sandbox, PrivateEtcHoldsExactlyTheGivenFiles) {
    // Kept for comparison after the run, to show that the sandbox's resolv.conf never replaced the
    // real one.
    const std::string realResolv = ReadText("/etc/resolv.conf");
    SandboxSpec setup;
    setup.files = {{"/etc/resolv.conf", "nameserver 198.18.0.53\n"},
                  {"/etc/sysconfig/network-scripts/ifcfg-veth0", "BOOTPROTO=static\n"}};
    setup.dirs = {"/etc/NetworkManager/system-connections"};
    setup.tmpfs = {"/tmp"};
    RunInSandbox(setup, [](Sandbox &) {
        EXPECT_EQ("nameserver 198.18.0.53\n", ReadText("/etc/resolv.conf"));
        EXPECT_EQ("BOOTPROTO=static\n", ReadText("/etc/sysconfig/network-scripts/ifcfg-veth0"));
        EXPECT_TRUE(Exists("/etc/NetworkManager/system-connections"));
        // A file that systems normally have but the setup does not list: its absence shows that
        // /etc is replaced, not overlaid on the real one.
        EXPECT_FALSE(Exists("/etc/passwd"));
        EXPECT_FALSE(Exists("/etc/network/interfaces"));
        EXPECT_FALSE(Exists("/tmp/anything"));
        // These two files are written only so that the parent can check below that neither of them
        // got out.
        std::ofstream("/tmp/anything") << "x";
        std::ofstream("/etc/written-in-sandbox") << "x";
    });
    EXPECT_EQ(realResolv, ReadText("/etc/resolv.conf"));
    EXPECT_FALSE(Exists("/etc/written-in-sandbox"));
    EXPECT_FALSE(Exists("/tmp/anything"));
}

TEST(Sandbox, FilesOutsideThePrivateTreeAreRefused) {
    SandboxSpec setup;
    setup.files = {{"/var/lprb-sandbox-test", "x"}};
    auto results = Collect(setup, [](Sandbox &) { ADD_FAILURE() << "body must not run"; });
    // A single result, the refusal, also proves that the body did not run, since the body would
    // have added a failure of its own.
    ASSERT_EQ(1u, results.size());
    EXPECT_NE(nullptr, std::strstr(results[0].message(), "outside the private"));
    EXPECT_FALSE(Exists("/var/lprb-sandbox-test"));
}

TEST(Sandbox, VethFlagsAddressesAndOrder) {
    SandboxSpec setup;
    // Three states: up with carrier, up without carrier, and down without an address.
    setup.veths = {Veth("sbx0", "198.18.1.1/24"), Veth("sbx1", "198.18.2.1/24", true, false),
                  Veth("sbx2", "", false)};
    setup.veths[0].mac = "02:00:00:00:00:01";
    setup.veths[1].broadcast = "198.18.2.7";
    setup.loopbackUp = true;
    RunInSandbox(setup, [](Sandbox &) {
        // The exact list shows the creation order and also that no peer end or host interface is
        // visible here.
        EXPECT_EQ((std::vector<std::string>{"lo", "sbx0", "sbx1", "sbx2"}), ProcNetDev());
        int lo = Flags("lo"), f0 = Flags("sbx0"), f1 = Flags("sbx1"), f2 = Flags("sbx2");
        // Masking leaves out other flags the kernel may set, such as IFF_BROADCAST or
        // IFF_MULTICAST.
        EXPECT_EQ(IFF_UP | IFF_RUNNING | IFF_LOOPBACK, lo & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK));
        EXPECT_EQ(IFF_UP | IFF_RUNNING, f0 & (IFF_UP | IFF_RUNNING));
        // Without carrier the interface stays up but is not running.
        EXPECT_EQ(IFF_UP, f1 & (IFF_UP | IFF_RUNNING));
        EXPECT_EQ(0, f2 & IFF_UP);
        EXPECT_EQ("198.18.1.1", Ipv4Of("sbx0", SIOCGIFADDR));
        EXPECT_EQ("255.255.255.0", Ipv4Of("sbx0", SIOCGIFNETMASK));
        EXPECT_EQ("198.18.1.255", Ipv4Of("sbx0", SIOCGIFBRDADDR));
        EXPECT_EQ("198.18.2.7", Ipv4Of("sbx1", SIOCGIFBRDADDR));
        EXPECT_EQ("", Ipv4Of("sbx2", SIOCGIFADDR));
        EXPECT_EQ("02:00:00:00:00:01", MacOf("sbx0"));
        EXPECT_EQ(-1, Flags("sbx0p"));  // the peer lives elsewhere
    });
}

TEST(Sandbox, PeerNamespaceReceivesDatagrams) {
    SandboxSpec setup;
    setup.veths = {Veth("sbx0", "198.18.1.1/24")};
    setup.veths[0].peerAddress = "198.18.1.2/24";
    RunInSandbox(setup, [](Sandbox &box) {
        int rx = -1;
        // The callback shares memory with the body, so `rx` is still set afterwards. A socket
        // stays in the namespace where it was created, which is why it can be read from outside
        // the callback.
        box.InPeer("sbx0p", [&] {
            EXPECT_EQ((std::vector<std::string>{"lo", "sbx0p"}),
                      ProcNetDev("/proc/thread-self/net/dev"));
            // "/proc/net/dev" follows the process, not this thread.
            EXPECT_EQ((std::vector<std::string>{"lo", "sbx0"}), ProcNetDev("/proc/net/dev"));
            EXPECT_EQ(IFF_UP | IFF_RUNNING, Flags("sbx0p") & (IFF_UP | IFF_RUNNING));
            rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(rx, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(40001);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            ASSERT_EQ(0, ::bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a));
        });
        // A failed ASSERT inside the callback only leaves the callback, so the descriptor has to
        // be checked again here.
        ASSERT_GE(rx, 0);
        int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(tx, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(40001);
        inet_pton(AF_INET, "198.18.1.2", &to.sin_addr);
        ASSERT_EQ(5, ::sendto(tx, "hello", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
        // Zero-filled, so the five received bytes end in a NUL for the string comparison.
        char buf[16] = {};
        EXPECT_EQ(5, ::recv(rx, buf, sizeof buf, 0));
        EXPECT_STREQ("hello", buf);
        ::close(tx);
        ::close(rx);
        // The command fails for an unknown interface, so this and the next two calls show that
        // RunInPeer and Run act in different namespaces.
        EXPECT_EQ(0, box.RunInPeer("sbx0p", {"ip", "-o", "link", "show", "sbx0p"}));
        EXPECT_NE(0, box.Run({"ip", "-o", "link", "show", "sbx0p"}));
        EXPECT_EQ(0, box.Run({"ip", "-o", "link", "show", "sbx0"}));
    });
}

TEST(Sandbox, TunIsAPointToPointLink) {
    SandboxSpec setup;
    setup.tuns = {{"sbxtun0", "198.19.0.1", "198.19.0.2", true}};
    RunInSandbox(setup, [](Sandbox &) {
        int f = Flags("sbxtun0");
        EXPECT_EQ(IFF_UP | IFF_RUNNING | IFF_POINTOPOINT,
                  f & (IFF_UP | IFF_RUNNING | IFF_POINTOPOINT));
        EXPECT_EQ("198.19.0.1", Ipv4Of("sbxtun0", SIOCGIFADDR));
        // On a point-to-point link the far end's address takes the place a broadcast address has
        // on a veth.
        EXPECT_EQ("198.19.0.2", Ipv4Of("sbxtun0", SIOCGIFDSTADDR));
    });
}

TEST(Sandbox, NothingPersistsAfterTheChild) {
    SandboxSpec setup;
    setup.veths = {Veth("sbxgone0", "198.18.9.1/24")};
    // if_nametoindex gives 0 for an unknown name. Seeing the interface here first gives the zeros
    // below their meaning.
    RunInSandbox(setup, [](Sandbox &) { EXPECT_NE(0u, if_nametoindex("sbxgone0")); });
    EXPECT_EQ(0u, if_nametoindex("sbxgone0"));
    EXPECT_EQ(0u, if_nametoindex("sbxgone0p"));
}

TEST(Sandbox, ChildFailuresReachTheParentWithFileAndLine) {
    int line = 0;
    auto results = Collect({}, [&](Sandbox &) {
        line = __LINE__ + 1;
        ADD_FAILURE() << "first marker";
        EXPECT_EQ(1, 2) << "second marker";
        // Failures from other threads must be carried over too; the join fixes this one's place in
        // the order. The ASSERT after it returns from the body, so four results arrive and not
        // five.
        std::thread([] { ADD_FAILURE() << "thread marker"; }).join();
        ASSERT_TRUE(false) << "fatal marker";
        ADD_FAILURE() << "not reached";
    });
    ASSERT_EQ(4u, results.size());
    const char *markers[] = {"first marker", "second marker", "thread marker", "fatal marker"};
    for (int i = 0; i < 4; ++i) {
        const TestPartResult &r = results[static_cast<size_t>(i)];
        EXPECT_TRUE(r.failed());
        EXPECT_NE(nullptr, std::strstr(r.message(), markers[i])) << r.message();
        EXPECT_NE(nullptr, std::strstr(r.file_name(), "sandbox_test.cpp"));
    }
    // `line` was set in the child only; the reported line is the child's.
    EXPECT_EQ(0, line);
    // The first marker must stay fewer than 20 lines above this one; adding more lines in between
    // makes this check fail.
    EXPECT_GT(results[0].line_number(), __LINE__ - 20);
}

TEST(Sandbox, SkipInTheChildSkipsTheParent) {
    // The skip must arrive as a skip and not as a failure, so that a test whose sandbox body skips
    // is itself shown as skipped.
    auto results = Collect({}, [](Sandbox &) { GTEST_SKIP() << "skip marker"; });
    ASSERT_EQ(1u, results.size());
    EXPECT_TRUE(results[0].skipped());
    EXPECT_NE(nullptr, std::strstr(results[0].message(), "skip marker"));
}

TEST(Sandbox, CrashOrExitOfTheChildIsAFailure) {
    // SIGKILL cannot be caught, so the child has no chance to report anything and the failure must
    // come from the way it ended.
    auto killed = Collect({}, [](Sandbox &) { ::kill(::getpid(), SIGKILL); });
    ASSERT_EQ(1u, killed.size());
    EXPECT_NE(nullptr, std::strstr(killed[0].message(), "signal 9"));
    // _exit ends the child in the middle of the body without a failed expectation, and that must
    // still count as a failure, with the status in the message.
    auto exited = Collect({}, [](Sandbox &) { ::_exit(3); });
    ASSERT_EQ(1u, exited.size());
    EXPECT_NE(nullptr, std::strstr(exited[0].message(), "status 3"));
    // An exception leaving the body must give one failure that keeps its text.
    auto thrown = Collect({}, [](Sandbox &) { throw std::runtime_error("boom"); });
    ASSERT_EQ(1u, thrown.size());
    EXPECT_NE(nullptr, std::strstr(thrown[0].message(), "boom"));
}

}  // namespace
