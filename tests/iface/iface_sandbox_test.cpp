// Interface queries, the interface list, enumeration with its configuration
// sources and the dump, against real interfaces and a private /etc in the
// namespace sandbox.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "iface_internal.h"
#include "iface_test_util.h"
#include "log_capture.h"
#include "sandbox.h"
#include "skip.h"

// Runs the LPRBIface functions on veth and tun interfaces and compares return codes, filled
// records and exact log text. The usual path is a SandboxSpec of interfaces and files, handed to
// RunInSandbox with a lambda that calls the library through a LogCapture; Messages() then makes
// the log comparable. The global gulDNS outlives a call, so several tests store a marker in it
// first to see whether it was reset, kept or filled. The expectations rest on a fixed order of
// sources: resolv.conf, keyfiles, then ifcfg files or, where their directory does not exist,
// /etc/network/interfaces. A later source replaces a record's gateway, while gulDNS keeps the
// first server found.
extern char **environ;

namespace {

using lprb_iface_test::Addr;
using lprb_iface_test::Dotted;
using lprb_iface_test::MemFile;
using lprb_test::IsArgMessage;
using lprb_test::LogCapture;
using lprb_test::RunInSandbox;
using lprb_test::Sandbox;
using lprb_test::SandboxSpec;
using lprb_test::VethSpec;

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr char kMac0[] = "02:00:00:00:00:01";
constexpr char kMac1[] = "02:00:00:0a:0b:c0";  // ifcfg second name: "ifcfg-eth1- 2: 0: 0: a: b:c0"
constexpr char kKeyfileDir[] = "/etc/NetworkManager/system-connections";
constexpr char kIfCfgDir[] = "/etc/sysconfig/network-scripts";

// An empty address leaves the interface without IPv4. The peer takes the name plus "p", and Linux
// allows 15 characters for an interface name, so a name of 15 characters needs its peer set by
// hand afterwards.
VethSpec Veth(const std::string &name, const std::string &mac, const std::string &address,
              bool up = true, bool carrier = true) {
    VethSpec v;
    v.name = name;
    v.peer = name + "p";
    v.mac = mac;
    v.address = address;
    v.up = up;
    v.carrier = carrier;
    return v;
}

// eth0 and eth1, both usable, with fixed hardware addresses.
SandboxSpec TwoNics() {
    SandboxSpec setup;
    // The two interfaces lie in different /24 networks, so an address or gateway that ends up in
    // the wrong record is visible in its third byte.
    setup.veths = {Veth("eth0", kMac0, "198.18.0.5/24"), Veth("eth1", kMac1, "198.18.1.5/24")};
    return setup;
}

// Messages of level 1 without their "source:line " prefix, as "source text".
std::vector<std::string> Messages(const LogCapture &cap) {
    std::vector<std::string> out;
    // The line number is matched but not captured, so the expected texts survive edits to the
    // library sources. The regex is static and compiled once.
    static const std::regex prefix("^(iface|iface_lnx):[0-9]+ ");
    for (const auto &text : cap.texts(LPRB_LOG_ERR)) {
        std::smatch m;
        // Group 1 is the source name and the suffix is what follows the prefix: "iface:120 abc"
        // becomes "iface abc". A text that does not match is kept with a marker instead of being
        // dropped, so it still breaks the comparisons of count and text.
        if (std::regex_search(text, m, prefix))
            out.push_back(m[1].str() + " " + m.suffix().str());
        else
            out.push_back("UNPREFIXED " + text);
    }
    return out;
}

std::string Mac(const LPRB_NETIF &r) {
    // Six bytes of two digits, five colons and the NUL make 18. The digits are lower case, as in
    // kMac0 and kMac1, so results compare directly with those strings.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", r.rgbMac[0], r.rgbMac[1],
                  r.rgbMac[2], r.rgbMac[3], r.rgbMac[4], r.rgbMac[5]);
    return buf;
}

// Result and records of one enumeration. The records start zeroed, so a zero in a field afterwards
// means that no source supplied a value.
struct Enumerated {
    int32_t n = 0;
    LPRB_NETIF r[LPRB_IFACE_MAX] = {};
};

// Passes max on unchanged, and returns the records by value together with the count, which is -1
// on failure. Callers check n before they look at r.
Enumerated Init(LogCapture &cap, int32_t max = LPRB_IFACE_MAX) {
    Enumerated e;
    e.n = LPRBIfaceInit(cap.log(), e.r, max);
    return e;
}

// The count includes ".", ".." and the descriptor that opendir itself holds. These add the same
// amount on each call, so only the difference between two calls means anything.
int OpenFds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Names of a directory's entries in the order readdir returns them.
std::vector<std::string> DirOrder(const char *path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path)) {
        while (const dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// ------------------------------------------------------------------ nmcli

// nmcli unpacked by scripts/fetch-nmcli into the build folder; empty when absent.
struct Nmcli {
    std::string bin, libdir;
};

// bin is set only when both the program and a folder with its libnm are found, so testing bin
// alone is enough for callers. The error_code overloads turn a missing usr/lib into an empty loop
// rather than an exception.
Nmcli FindNmcli() {
    Nmcli n;
    const std::string root = std::string(LANPROBE_BINARY_DIR) + "/nmcli";
    if (::access((root + "/usr/bin/nmcli").c_str(), X_OK) != 0) return n;
    std::error_code ec;
    // The library folder is searched for because its name below usr/lib differs between
    // architectures.
    for (const auto &e : std::filesystem::directory_iterator(root + "/usr/lib", ec))
        if (std::filesystem::exists(e.path() / "libnm.so.0", ec)) n.libdir = e.path();
    if (!n.libdir.empty()) n.bin = root + "/usr/bin/nmcli";
    return n;
}

// The keyfile that "nmcli --offline connection add ARGS" writes to stdout.
std::string NmcliKeyfile(const Nmcli &nm, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {nm.bin, "--offline", "connection", "add"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    // The pointers refer to the strings inside argv, so argv must not grow or change until the
    // spawn is done. The same holds for env and cenv below.
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // This is the child's whole environment. It points the loader at the unpacked libnm and fixes
    // the locale, so settings of the calling shell have no effect on the output.
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + nm.libdir, "LC_ALL=C"};
    std::vector<char *> cenv;
    for (auto &e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child, while the copy that dup2 makes on
    // descriptor 1 stays open there. The parent closes its own write end after the spawn;
    // otherwise the read loop would never see the end of the output.
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, nm.bin.c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t got;
        // Reads to the end before waiting for the child. In the reverse order, output larger than
        // the pipe's buffer would block the child in write while the parent waits for it to exit.
        while ((got = ::read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(got));
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Output of a run that failed or was killed may be incomplete, so it is dropped.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
    }
    ::close(out[0]);
    return text;
}

// A macro, so that the variable is declared in the test and the skip statement stands in the
// test's own body. It has to come before the first use of nm.
#define REQUIRE_NMCLI(nm)                                       \
    const Nmcli nm = FindNmcli();                               \
    if (nm.bin.empty())                                         \
    LPRB_SKIP() << "nmcli not unpacked in " LANPROBE_BINARY_DIR \
                   "/nmcli (scripts/fetch-nmcli "               \
                   "BUILD_DIR)"

// ------------------------------------------------------------ activity

TEST(IfaceActive, FlagsDecide) {
    SandboxSpec setup;
    // One interface for each combination of interest: up with carrier, up without carrier, and
    // down. All three have addresses, so the flags alone make the difference.
    setup.veths = {Veth("up0", "", "198.18.1.1/24"),
                  Veth("nocarrier0", "", "198.18.2.1/24", true, false),
                  Veth("down0", "", "198.18.3.1/24", false)};
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        EXPECT_EQ(0, LPRBIfaceGetActive(cap.log(), "up0"));
        EXPECT_EQ(-1, LPRBIfaceGetActive(cap.log(), "nocarrier0"));  // up, not running
        EXPECT_EQ(-1, LPRBIfaceGetActive(cap.log(), "down0"));
        EXPECT_EQ(-1, LPRBIfaceGetActive(cap.log(), "lo"));  // up and running, but loopback
        // An inactive interface is an ordinary answer: -1 without a message. Only a failed query
        // or a refused argument is logged.
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();

        EXPECT_EQ(-1, LPRBIfaceGetActive(cap.log(), "nosuch0"));
        EXPECT_EQ(-1, LPRBIfaceGetActive(cap.log(), nullptr));
        // A null log changes no result. The two calls with it print nothing, so four calls leave
        // two messages.
        EXPECT_EQ(0, LPRBIfaceGetActive(nullptr, "up0"));
        EXPECT_EQ(-1, LPRBIfaceGetActive(nullptr, nullptr));
        const auto msgs = Messages(cap);
        ASSERT_EQ(2u, msgs.size()) << cap.dump();
        // 19 is ENODEV, the kernel's answer for an unknown name.
        EXPECT_EQ("iface ioctl(SIOCGIFFLAGS) error:(19)", msgs[0]);  // no newline
        EXPECT_TRUE(IsArgMessage(cap.texts(LPRB_LOG_ERR)[1], "iface", "(((void *)0) != szIf)"));
    });
}

TEST(IfaceActive, PointToPointIsNeverActive) {
    SandboxSpec setup;
    // The tun interface is up and has addresses at both ends, so the refusal comes from its
    // point-to-point kind.
    setup.tuns = {{"ptp0", "198.19.0.1", "198.19.0.2", true}};
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        EXPECT_EQ(-1, LPRBIfaceGetActive(cap.log(), "ptp0"));
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();
        LPRB_NETIF r[LPRB_IFACE_MAX] = {};
        // Finding no active interface is a success with a count of 0, not a failure.
        EXPECT_EQ(0, LPRBGetIfListLnx(cap.log(), r, LPRB_IFACE_MAX));
    });
}

TEST(IfaceActive, LongNamesAreQueriedByTheirFirst15Characters) {
    SandboxSpec setup;
    // The name has exactly 15 characters, the most that fits the kernel's 16-byte name field with
    // its NUL.
    setup.veths = {Veth("abcdefghijklmno", kMac0, "198.18.4.1/24")};
    // The default peer name would have 16 characters, one too many for the kernel.
    setup.veths[0].peer = "longp";
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        // The 20 characters are cut to "abcdefghijklmno", which exists. The 14-character name two
        // lines on is not cut and matches nothing, which shows that the kernel compares whole
        // names rather than prefixes.
        EXPECT_EQ(0, LPRBIfaceGetActive(cap.log(), "abcdefghijklmnopqrst"));
        EXPECT_EQ(0, LPRBIfaceGetActive(cap.log(), "abcdefghijklmno"));
        EXPECT_EQ(-1, LPRBIfaceGetActive(cap.log(), "abcdefghijklmn"));
        LPRB_NETIF r{};
        std::strcpy(r.szName, "abcdefghijklmnopqrst");
        EXPECT_EQ(0, LPRBIfaceGetNetSetting(cap.log(), &r));
        EXPECT_EQ(kMac0, Mac(r));
        EXPECT_EQ("198.18.4.1", Dotted(r.ulIP));
        EXPECT_STREQ("abcdefghijklmnopqrst", r.szName);      // the record keeps its name
        EXPECT_EQ(1u, cap.messages().size()) << cap.dump();  // the 14-character query
    });
}

// ------------------------------------------------------------ addresses

TEST(IfaceNetSetting, FillsAllFourQueries) {
    SandboxSpec setup;
    setup.veths = {Veth("eth0", kMac0, "198.18.0.5/22")};
    setup.veths[0].broadcast = "198.18.3.254";
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        LPRB_NETIF r{};
        std::strcpy(r.szName, "eth0");
        // These four fields do not belong to the address query. Odd markers, among them an fActive
        // that is neither 0 nor 1, show that a successful query leaves them alone.
        r.ulGateway = 7;
        r.ulDNS = 8;
        r.fStatic = 9;
        r.fActive = 5;
        EXPECT_EQ(0, LPRBIfaceGetNetSetting(cap.log(), &r));
        EXPECT_EQ(kMac0, Mac(r));
        EXPECT_EQ("198.18.0.5", Dotted(r.ulIP));
        EXPECT_EQ("255.255.252.0", Dotted(r.ulMask));
        EXPECT_EQ("198.18.3.254", Dotted(r.ulBroadCast));
        EXPECT_EQ(7u, r.ulGateway);
        EXPECT_EQ(8u, r.ulDNS);
        EXPECT_EQ(9, r.fStatic);
        EXPECT_EQ(5, r.fActive);
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();
    });
}

// Pins how far a failing query gets. The hardware address is requested first and the IPv4 address
// after it; a failure at the second step clears fActive, while one at the first changes nothing in
// the record.
TEST(IfaceNetSetting, FailuresKeepWhatWasStored) {
    SandboxSpec setup;
    setup.veths = {Veth("noip0", kMac1, "")};
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        // Without IPv4: the hardware address is stored, the rest kept.
        LPRB_NETIF r{};
        std::strcpy(r.szName, "noip0");
        r.ulIP = 0x01020304;
        r.fActive = 1;
        EXPECT_EQ(-1, LPRBIfaceGetNetSetting(cap.log(), &r));
        EXPECT_EQ(kMac1, Mac(r));
        EXPECT_EQ(0x01020304u, r.ulIP);
        // The interface exists but cannot be used for IPv4, so the flag set above is cleared.
        EXPECT_EQ(0, r.fActive);

        // An unknown name fails on the first request: fActive stays.
        LPRB_NETIF u{};
        std::strcpy(u.szName, "nosuch0");
        u.rgbMac[0] = 0xAA;
        u.fActive = 1;
        EXPECT_EQ(-1, LPRBIfaceGetNetSetting(cap.log(), &u));
        EXPECT_EQ(1, u.fActive);
        EXPECT_EQ(0xAA, u.rgbMac[0]);

        EXPECT_EQ(-1, LPRBIfaceGetNetSetting(cap.log(), nullptr));

        // A name without a NUL in its member is printed up to the member's
        // end, not on into the bytes that follow it.
        LPRB_NETIF full{};
        std::memset(full.szName, 'n', sizeof full.szName);
        // The bytes of rgbMac are not NUL either, so a print that ran on into them would add "m"
        // characters to the message compared below.
        std::memset(full.rgbMac, 'm', sizeof full.rgbMac);
        EXPECT_EQ(-1, LPRBIfaceGetNetSetting(cap.log(), &full));

        const auto msgs = Messages(cap);
        ASSERT_EQ(4u, msgs.size()) << cap.dump();
        // 99 is EADDRNOTAVAIL, which the kernel returns for an interface without an IPv4 address.
        // Unlike the flags message, this one and the SIOCGIFHWADDR one name the interface.
        EXPECT_EQ("iface ioctl SIOCGIFADDR noip0 error:(99)", msgs[0]);
        EXPECT_EQ("iface ioctl SIOCGIFHWADDR nosuch0 error:(19)", msgs[1]);
        EXPECT_TRUE(IsArgMessage(cap.texts(LPRB_LOG_ERR)[2], "iface", "((void *)0) != pNetIf"));
        EXPECT_EQ(
            "iface ioctl SIOCGIFHWADDR " + std::string(sizeof full.szName, 'n') + " error:(19)",
            msgs[3]);
    });
}

TEST(IfaceNetSetting, ThousandsOfQueriesLeaveNoSocketOpen) {
    SandboxSpec setup;
    setup.veths = {Veth("eth0", kMac0, "198.18.0.5/24"), Veth("noip0", kMac1, "")};
    RunInSandbox(setup, [](Sandbox &) {
        // Taken before the first query, so a socket left open on any path exercised below raises
        // the later count.
        const int before = OpenFds();
        // Each pass covers a success, a failure on the first request and, on even passes, a
        // failure on the second request with noip0. An early return that skipped the close would
        // leak thousands of descriptors here.
        for (int i = 0; i < 5000; ++i) {
            ASSERT_EQ(0, LPRBIfaceGetActive(nullptr, "eth0"));
            ASSERT_EQ(-1, LPRBIfaceGetActive(nullptr, "nosuch0"));
            LPRB_NETIF r{};
            std::strcpy(r.szName, i % 2 ? "eth0" : "noip0");
            ASSERT_EQ(i % 2 ? 0 : -1, LPRBIfaceGetNetSetting(nullptr, &r));
        }
        LPRB_NETIF rg[LPRB_IFACE_MAX];
        // The result is 2 because noip0 is up and running. Its failed address query does not
        // remove it from the count.
        for (int i = 0; i < 500; ++i) ASSERT_EQ(2, LPRBIfaceInit(nullptr, rg, LPRB_IFACE_MAX));
        EXPECT_EQ(before, OpenFds());
    });
}

// ------------------------------------------------------------ interface list

TEST(IfaceList, ActiveInterfacesInFileOrder) {
    SandboxSpec setup;
    setup.veths = {Veth("eth0", kMac0, "198.18.0.5/24"), Veth("eth1", "", "", true, false),
                  Veth("eth2", "", ""), Veth("eth3", "", "", false), Veth("eth4", "", "")};
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        LPRB_NETIF r[LPRB_IFACE_MAX];
        // A non-zero filler makes untouched bytes visible; with zeroed records a field cleared by
        // the function would look the same as one left alone.
        std::memset(r, 0xAB, sizeof r);
        ASSERT_EQ(3, LPRBGetIfListLnx(cap.log(), r, LPRB_IFACE_MAX));
        EXPECT_STREQ("eth0", r[0].szName);
        EXPECT_STREQ("eth2", r[1].szName);  // eth1 has no carrier
        EXPECT_STREQ("eth4", r[2].szName);  // eth3 is down
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(1, r[i].fActive);
            EXPECT_EQ(0xABABABABu, r[i].ulIP);  // only the name and the flag are written
            EXPECT_EQ(0xAB, r[i].rgbMac[0]);
        }
        // The record after the last one used stays as it was, so callers must go by the returned
        // count and not look for an empty name.
        EXPECT_EQ(0xAB, static_cast<unsigned char>(r[3].szName[0]));
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();

        LPRB_NETIF one[1] = {};
        // With room for one record the search ends at eth0, and the result is the number stored,
        // not the number of interfaces present.
        ASSERT_EQ(1, LPRBGetIfListLnx(cap.log(), one, 1));
        EXPECT_STREQ("eth0", one[0].szName);
    });
}

TEST(IfaceList, AtMostTheRecordCount) {
    SandboxSpec setup;
    // Nine usable interfaces against an array of eight. The ninth, eth8, is left out without an
    // error, both in the list and in the full enumeration.
    for (int i = 0; i < 9; ++i) setup.veths.push_back(Veth("eth" + std::to_string(i), "", ""));
    RunInSandbox(setup, [](Sandbox &) {
        LPRB_NETIF r[LPRB_IFACE_MAX] = {};
        ASSERT_EQ(8, LPRBGetIfListLnx(nullptr, r, 8));
        EXPECT_STREQ("eth7", r[7].szName);
        LogCapture cap;
        EXPECT_EQ(8, LPRBIfaceInit(cap.log(), r, 8));
    });
}

// Needs no sandbox, since the arguments are refused before any interface matters.
TEST(IfaceList, RefusedArguments) {
    LogCapture cap;
    // One record more than the maximum, so the calls that pass 9 describe an array that really has
    // that size.
    LPRB_NETIF r[LPRB_IFACE_MAX + 1] = {};
    EXPECT_EQ(-1, LPRBGetIfListLnx(cap.log(), nullptr, 1));
    EXPECT_EQ(-1, LPRBGetIfListLnx(cap.log(), r, 0));
    EXPECT_EQ(-1, LPRBGetIfListLnx(cap.log(), r, 9));
    EXPECT_EQ(-1, LPRBIfaceInitLnx(cap.log(), nullptr, 1));
    EXPECT_EQ(-1, LPRBIfaceInitLnx(cap.log(), r, -1));
    // LPRBIfaceInit adds no message of its own: the refusal comes from iface_lnx, and six calls
    // give exactly six messages.
    EXPECT_EQ(-1, LPRBIfaceInit(cap.log(), r, 9));
    const auto texts = cap.texts(LPRB_LOG_ERR);
    ASSERT_EQ(6u, texts.size()) << cap.dump();
    // In call order: null array, count too small, count too large, once for the list function and
    // once for the two enumeration functions. A null array is reported before the count is
    // considered.
    const char *conditions[] = {
        "((void *)0) != rgNetIf", "0 < numNetIf", "LPRB_IFACE_MAX >= numNetIf",
        "((void *)0) != rgNetIf", "0 < numNetIf", "LPRB_IFACE_MAX >= numNetIf"};
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_TRUE(IsArgMessage(texts[i], "iface_lnx", conditions[i])) << texts[i];
    EXPECT_EQ(0, r[0].szName[0]);
}

// Feeds prepared text to the parser, but the activity of each name is still asked of the kernel.
// That is why eth0 and eth2 have to exist for real.
TEST(IfaceList, LineForms) {
    SandboxSpec setup;
    setup.veths = {Veth("eth0", "", ""), Veth("eth2", "", "")};
    RunInSandbox(setup, [](Sandbox &) {
        // The real list begins with two heading lines, and the parser skips two lines whatever
        // they contain.
        const std::string heads = "Inter-|   Receive\n face |bytes    packets\n";
        struct Case {
            std::string text;
            int result;
            std::vector<std::string> names;
        };
        // The name is what stands before the colon, without leading blanks; a line without a colon
        // is ignored and "lo" fails the activity check. For the long lines, "eth0:" and 506 zeros
        // make exactly 511 characters, so the next piece starts at "eth2:0" and counts as a line.
        // With 600 zeros the second piece is 94 zeros and the newline, has no colon and adds
        // nothing.
        const Case cases[] = {
            {heads + "  eth0: 1 2 3\n\teth2: 4 5 6\n", 2, {"eth0", "eth2"}},
            {heads, 0, {}},
            {"", 0, {}},
            {heads + "no colon here\n    lo: 0 0\neth2:1\n", 1, {"eth2"}},
            // The headings are not looked at, whatever they hold.
            {"eth0: 1\neth2: 2\n", 0, {}},
            // A long line arrives in pieces of 511 characters, each a line.
            {heads + "eth0:" + std::string(506, '0') + "eth2:0\n", 2, {"eth0", "eth2"}},
            {heads + "eth0:" + std::string(600, '0') + "\n", 1, {"eth0"}},
        };
        for (const Case &c : cases) {
            MemFile f(c.text);
            LPRB_NETIF r[LPRB_IFACE_MAX] = {};
            EXPECT_EQ(c.result, LPRBGetIfListFromFile(nullptr, f.get(), r, LPRB_IFACE_MAX))
                << c.text;
            for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(c.names[i], r[i].szName);
        }
        // A name the kernel does not know is logged and skipped; once the
        // array is full no further name is queried.
        LogCapture cap;
        MemFile unknown(heads + "eth0: 1\nnosuch9: 2\neth2: 3\n");
        LPRB_NETIF two[2] = {};
        // The unknown name takes no slot: eth2 directly follows eth0 in the array.
        EXPECT_EQ(2, LPRBGetIfListFromFile(cap.log(), unknown.get(), two, 2));
        EXPECT_STREQ("eth2", two[1].szName);
        EXPECT_EQ(std::vector<std::string>{"iface ioctl(SIOCGIFFLAGS) error:(19)"}, Messages(cap));
        cap.clear();
        MemFile full(heads + "eth0: 1\nnosuch9: 2\n");
        LPRB_NETIF one[1] = {};
        // The single slot is filled by eth0. The missing message for nosuch9 is the proof that it
        // was not queried.
        EXPECT_EQ(1, LPRBGetIfListFromFile(cap.log(), full.get(), one, 1));
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();

        // A read error after the headings: -1.
        FILE *dir = std::fopen("/", "r");
        ASSERT_NE(nullptr, dir);
        LPRB_NETIF r[1] = {};
        // A directory can be opened for reading, but reads from it fail. The function has to tell
        // this from a plain end of file, which gives 0 in the cases above. It also leaves the
        // stream open, so the caller closes it.
        EXPECT_EQ(-1, LPRBGetIfListFromFile(nullptr, dir, r, 1));
        std::fclose(dir);
    });
}

// ------------------------------------------------------------ enumeration

TEST(IfaceInit, NoConfigurationSources) {
    RunInSandbox(TwoNics(), [](Sandbox &) {
        LogCapture cap;
        // Any value other than kNone serves here, to show that the enumeration resets the global
        // server even when it finds no new one.
        gulDNS = 0x01020304;
        Enumerated e = Init(cap);
        ASSERT_EQ(2, e.n);
        EXPECT_EQ(kNone, gulDNS);
        EXPECT_STREQ("eth0", e.r[0].szName);
        EXPECT_EQ(kMac0, Mac(e.r[0]));
        EXPECT_EQ("198.18.0.5", Dotted(e.r[0].ulIP));
        EXPECT_EQ("255.255.255.0", Dotted(e.r[0].ulMask));
        EXPECT_EQ("198.18.0.255", Dotted(e.r[0].ulBroadCast));
        EXPECT_STREQ("eth1", e.r[1].szName);
        EXPECT_EQ(kMac1, Mac(e.r[1]));
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(0u, e.r[i].ulGateway);
            EXPECT_EQ(0u, e.r[i].ulDNS);
            EXPECT_EQ(0, e.r[i].fStatic);
            EXPECT_EQ(1, e.r[i].fActive);
        }
        // Of the configuration sources only a missing resolv.conf is reported. The absent keyfile
        // folder, ifcfg folder and interfaces file pass in silence.
        EXPECT_EQ(
            std::vector<std::string>{"iface_lnx failed to open file /etc/resolv.conf error:(2)"},
            Messages(cap));
    });
}

TEST(IfaceInit, ResolvConfFirstNameserverOnly) {
    struct Case {
        const char *text;
        const char *dns;  // nullptr: none known
    };
    // Only the first nameserver line decides, even if its address is unusable: the IPv6 case does
    // not fall through to 8.8.8.8. Several spaces may follow the keyword, but a tab is not
    // accepted. The all-ones address reads as no server because it equals kNone.
    const Case cases[] = {
        {"# Generated\nsearch example.invalid\nnameserver 198.18.0.53\nnameserver 198.18.0.54\n",
         "198.18.0.53"},
        {"nameserver 2001:db8::53\nnameserver 8.8.8.8\n", nullptr},
        {"options edns0\nnameserver   198.18.0.53   # local\n", "198.18.0.53"},
        {"nameserver\t198.18.0.53\n", nullptr},
        {"nameserver 255.255.255.255\n", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SandboxSpec setup = TwoNics();
        setup.files = {{"/etc/resolv.conf", c.text}};
        RunInSandbox(setup, [&](Sandbox &) {
            LogCapture cap;
            Enumerated e = Init(cap);
            EXPECT_EQ(2, e.n);
            EXPECT_EQ(c.dns ? Addr(c.dns) : kNone, gulDNS) << c.text;
            // A server from resolv.conf goes to the global only; ulDNS of a record is reserved for
            // the interface's own configuration.
            EXPECT_EQ(0u, e.r[0].ulDNS);
            EXPECT_TRUE(cap.messages().empty()) << cap.dump();
        });
    }
}

TEST(IfaceInit, GlobalDnsResets) {
    SandboxSpec setup = TwoNics();
    setup.files = {
        {std::string(kKeyfileDir) + "/eth0.nmconnection",
         std::string("[ethernet]\nmac-address=") + kMac0 + "\n[ipv4]\ndns=198.18.0.60;\n"}};
    RunInSandbox(setup, [](Sandbox &) {
        LPRB_NETIF r[LPRB_IFACE_MAX] = {};
        // LPRBIfaceInit resets: the keyfile supplies the server.
        gulDNS = 0x01020304;
        ASSERT_EQ(2, LPRBIfaceInit(nullptr, r, LPRB_IFACE_MAX));
        EXPECT_EQ(Addr("198.18.0.60"), gulDNS);
        EXPECT_EQ(Addr("198.18.0.60"), r[0].ulDNS);
        // A direct LPRBIfaceInitLnx keeps a known server; the keyfile fills
        // only an unknown one.
        gulDNS = 0x01020304;
        // Clears the server stored by the previous call, so the value checked below must come from
        // this one.
        std::memset(r, 0, sizeof r);
        ASSERT_EQ(2, LPRBIfaceInitLnx(nullptr, r, LPRB_IFACE_MAX));
        EXPECT_EQ(0x01020304u, gulDNS);
        EXPECT_EQ(Addr("198.18.0.60"), r[0].ulDNS);
        // kNone, not 0, is what marks the server as unknown and lets the keyfile fill it.
        gulDNS = kNone;
        ASSERT_EQ(2, LPRBIfaceInitLnx(nullptr, r, LPRB_IFACE_MAX));
        EXPECT_EQ(Addr("198.18.0.60"), gulDNS);
    });
    setup.files.clear();
    RunInSandbox(setup, [](Sandbox &) {
        LPRB_NETIF r[LPRB_IFACE_MAX] = {};
        // With neither a keyfile nor resolv.conf left, only the reset can remove this value.
        gulDNS = Addr("198.18.0.1");
        ASSERT_EQ(2, LPRBIfaceInit(nullptr, r, LPRB_IFACE_MAX));
        EXPECT_EQ(kNone, gulDNS);  // an earlier enumeration's server is forgotten
    });
}

TEST(IfaceInit, KeyfilesWrittenByNmcli) {
    REQUIRE_NMCLI(nm);
    // The profiles are tied to an interface by hardware address. lan0 also names eth0, while the
    // other two carry no interface name.
    const std::string manual = NmcliKeyfile(
        nm, {"type", "ethernet", "con-name", "lan0", "ifname", "eth0", "ethernet.mac-address",
             kMac0, "ipv4.method", "manual", "ipv4.addresses", "198.18.0.5/24", "ipv4.gateway",
             "198.18.0.1", "ipv4.dns", "198.18.0.53"});
    const std::string dhcp =
        NmcliKeyfile(nm, {"type", "ethernet", "con-name", "lan1", "ethernet.mac-address", kMac1,
                          "ipv4.method", "auto"});
    const std::string twoDns = NmcliKeyfile(
        nm, {"type", "ethernet", "con-name", "lan1s", "ethernet.mac-address", kMac1, "ipv4.method",
             "manual", "ipv4.addresses", "198.18.1.5/24", "ipv4.dns", "198.18.1.53 198.18.1.54"});
    ASSERT_NE("", manual);
    ASSERT_NE("", dhcp);
    ASSERT_NE("", twoDns);
    // The gateway expected below is read from the second part of this address1 form. Should nmcli
    // write it in another way, the test stops here and prints the keyfile.
    ASSERT_NE(std::string::npos, manual.find("address1=198.18.0.5/24,198.18.0.1")) << manual;

    SandboxSpec setup = TwoNics();
    setup.files = {{std::string(kKeyfileDir) + "/lan0.nmconnection", manual},
                  {std::string(kKeyfileDir) + "/lan1.nmconnection", dhcp}};
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        Enumerated e = Init(cap);
        ASSERT_EQ(2, e.n);
        EXPECT_EQ(1, e.r[0].fStatic);
        EXPECT_EQ("198.18.0.1", Dotted(e.r[0].ulGateway));
        EXPECT_EQ("198.18.0.53", Dotted(e.r[0].ulDNS));
        // No resolv.conf exists in this setup, so the keyfile's server also becomes the global
        // one.
        EXPECT_EQ("198.18.0.53", Dotted(gulDNS));
        EXPECT_EQ(0, e.r[1].fStatic);
        EXPECT_EQ(0u, e.r[1].ulGateway);
        EXPECT_EQ(0u, e.r[1].ulDNS);
    });

    setup.files = {{std::string(kKeyfileDir) + "/lan1s.nmconnection", twoDns},
                  {"/etc/resolv.conf", "nameserver 198.18.9.53\n"}};
    RunInSandbox(setup, [](Sandbox &) {
        Enumerated e;
        e.n = LPRBIfaceInit(nullptr, e.r, LPRB_IFACE_MAX);
        ASSERT_EQ(2, e.n);
        EXPECT_EQ(1, e.r[1].fStatic);
        // The interface still counts as static: giving up on the server list does not discard the
        // rest of the keyfile.
        EXPECT_EQ(0u, e.r[1].ulDNS);      // two servers: none taken
        EXPECT_EQ(0u, e.r[1].ulGateway);  // no gateway configured
        EXPECT_EQ("198.18.9.53", Dotted(gulDNS));
    });
}

// Files a and b both match eth0 and disagree, which shows what each read does. Server and gateway
// of the record follow the file read last, gulDNS keeps the first server found, and a static mark
// once set remains. Files c and d must have no effect, so .63 and .64 appear nowhere.
TEST(IfaceInit, KeyfilesInDirectoryOrder) {
    const std::string mac = std::string("[ethernet]\nmac-address=") + kMac0 + "\n";
    SandboxSpec setup = TwoNics();
    // File a gives its gateway in the semicolon form "address;prefix;gateway;", file b in the
    // slash form "address/prefix,gateway". Both have to yield the third part, .11 and .12.
    setup.files = {
        {std::string(kKeyfileDir) + "/a.nmconnection",
         mac + "[ipv4]\nmethod=manual\ndns=198.18.0.61;\naddresses1=198.18.0.5;24;198.18.0.11;\n"},
        {std::string(kKeyfileDir) + "/b.nmconnection",
         mac + "[ipv4]\nmethod=auto\ndns=198.18.0.62;\naddress1=198.18.0.5/24,198.18.0.12\n"},
        {std::string(kKeyfileDir) + "/c.nmconnection",
         "[connection]\nid=no-mac\n[ipv4]\nmethod=manual\ndns=198.18.0.63;\n"},
        {std::string(kKeyfileDir) + "/d.nmconnection",
         "[ethernet]\nmac-address=" + std::string(130, 'f') + "\n[ipv4]\ndns=198.18.0.64;\n"},
    };
    RunInSandbox(setup, [](Sandbox &) {
        // Entries that are no regular files are passed over; a FIFO must not
        // stall enumeration.
        ASSERT_EQ(0, mkdir((std::string(kKeyfileDir) + "/subdir").c_str(), 0755));
        // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
        // The entry's type therefore has to be checked before it is opened.
        ASSERT_EQ(0, mkfifo((std::string(kKeyfileDir) + "/fifo").c_str(), 0644));
        // Read after the extra entries are made, since adding entries can change the order, and
        // before the enumeration that has to meet the same order.
        const auto order = DirOrder(kKeyfileDir);
        const auto pos = [&](const char *n) {
            return std::find(order.begin(), order.end(), n) - order.begin();
        };
        const bool aFirst = pos("a.nmconnection") < pos("b.nmconnection");

        LogCapture cap;
        Enumerated e = Init(cap);
        ASSERT_EQ(2, e.n);
        EXPECT_EQ(1, e.r[0].fStatic);  // a's manual stands: auto leaves it
        // If a is read first, b overwrites .61 with .62 in the record, while gulDNS already holds
        // .61 and keeps it. In the other order the two values swap places.
        EXPECT_EQ(aFirst ? "198.18.0.62" : "198.18.0.61", Dotted(e.r[0].ulDNS));
        EXPECT_EQ(aFirst ? "198.18.0.12" : "198.18.0.11", Dotted(e.r[0].ulGateway));
        EXPECT_EQ(aFirst ? "198.18.0.61" : "198.18.0.62", Dotted(gulDNS));
        EXPECT_EQ(0, e.r[1].fStatic);
        EXPECT_EQ(0u, e.r[1].ulDNS);
        const auto msgs = Messages(cap);
        ASSERT_EQ(2u, msgs.size()) << cap.dump();
        // This message comes first because resolv.conf is read before the keyfiles.
        EXPECT_EQ("iface_lnx failed to open file /etc/resolv.conf error:(2)", msgs[0]);
        // The 130 characters of d's hardware address plus the NUL need 131 bytes. The value is
        // refused as a whole and not cut, so the file matches no interface.
        EXPECT_EQ("iface_lnx buffer len 128, requires 131", msgs[1]);
    });
}

TEST(IfaceInit, IfCfgFiles) {
    // eth0 by its name; eth1 by the second name form after a failed first.
    SandboxSpec setup = TwoNics();
    // The second name form appends "- " style hardware address bytes, each padded with a space to
    // two characters, so 0a is written " a" and c0 stays "c0". Both "static" in quotes and a bare
    // none make the interface static. The interfaces file holds a different gateway, .99, to
    // reveal whether it was read.
    setup.files = {
        {std::string(kIfCfgDir) + "/ifcfg-eth0",
         "DEVICE=eth0\nBOOTPROTO=\"static\"\nIPADDR=198.18.0.5\nPREFIX=24\nGATEWAY=198.18.0.1\n"},
        {std::string(kIfCfgDir) + "/ifcfg-eth1- 2: 0: 0: a: b:c0",
         "DEVICE=eth1\nBOOTPROTO=none\nGATEWAY=198.18.1.1\n"},
        {"/etc/network/interfaces", "iface eth0 inet static\n  gateway 198.18.0.99\n"},
        {"/etc/resolv.conf", "nameserver 198.18.0.53\n"},
    };
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        Enumerated e = Init(cap);
        ASSERT_EQ(2, e.n);
        EXPECT_EQ(1, e.r[0].fStatic);
        EXPECT_EQ("198.18.0.1", Dotted(e.r[0].ulGateway));  // /etc/network/interfaces not read
        EXPECT_EQ(1, e.r[1].fStatic);
        EXPECT_EQ("198.18.1.1", Dotted(e.r[1].ulGateway));
        // The failed attempt for eth1 is logged although the second name then succeeds. eth0 is
        // found at once and leaves no message.
        EXPECT_EQ(std::vector<std::string>{"iface_lnx failed to open file "
                                           "/etc/sysconfig/network-scripts/ifcfg-eth1 error:(2)"},
                  Messages(cap));
    });

    // DHCP in ifcfg: no gateway, unless a keyfile made the interface static.
    setup.files = {
        {std::string(kIfCfgDir) + "/ifcfg-eth0", "BOOTPROTO=dhcp\nGATEWAY=198.18.0.1\n"},
        {std::string(kIfCfgDir) + "/ifcfg-eth1", "BOOTPROTO=dhcp\nGATEWAY=198.18.1.1\n"},
        {std::string(kKeyfileDir) + "/eth1.nmconnection",
         std::string("[ethernet]\nmac-address=") + kMac1 +
             "\n[ipv4]\nmethod=manual\naddress1=198.18.1.5/24,198.18.1.9\n"},
        {"/etc/resolv.conf", "nameserver 198.18.0.53\n"},
    };
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        Enumerated e = Init(cap);
        ASSERT_EQ(2, e.n);
        EXPECT_EQ(0, e.r[0].fStatic);
        // The GATEWAY line is present in the file but not taken, because nothing has made eth0
        // static.
        EXPECT_EQ(0u, e.r[0].ulGateway);
        // The keyfile was read first and made eth1 static, and dhcp in the later ifcfg file does
        // not undo that. Its GATEWAY therefore counts and replaces the keyfile's 198.18.1.9.
        EXPECT_EQ(1, e.r[1].fStatic);
        EXPECT_EQ("198.18.1.1", Dotted(e.r[1].ulGateway));  // the later source stands
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();
    });
}

TEST(IfaceInit, EmptyIfCfgDirectoryHidesInterfacesFile) {
    SandboxSpec setup = TwoNics();
    // The folder exists but is empty. Its existence alone selects the ifcfg files, even though
    // none of them can be opened.
    setup.dirs = {kIfCfgDir};
    setup.files = {{"/etc/network/interfaces", "iface eth0 inet static\n  gateway 198.18.0.1\n"},
                  {"/etc/resolv.conf", "nameserver 198.18.0.53\n"}};
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        Enumerated e = Init(cap);
        ASSERT_EQ(2, e.n);
        EXPECT_EQ(0, e.r[0].fStatic);
        EXPECT_EQ(0u, e.r[0].ulGateway);
        const std::string kPrefix = "iface_lnx failed to open file /etc/sysconfig/network-scripts/";
        // Two attempts per interface, first the plain name and then the one with the hardware
        // address, finished for eth0 before eth1 begins.
        EXPECT_EQ((std::vector<std::string>{kPrefix + "ifcfg-eth0 error:(2)",
                                            kPrefix + "ifcfg-eth0- 2: 0: 0: 0: 0: 1 error:(2)",
                                            kPrefix + "ifcfg-eth1 error:(2)",
                                            kPrefix + "ifcfg-eth1- 2: 0: 0: a: b:c0 error:(2)"}),
                  Messages(cap));
    });
}

TEST(IfaceInit, InterfacesFileAfterKeyfiles) {
    SandboxSpec setup = TwoNics();
    setup.files = {
        {"/etc/network/interfaces",
         "# interfaces(5) file used by ifup(8) and ifdown(8)\nsource "
         "/etc/network/interfaces.d/*\n\n"
         "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n    gateway "
         "198.18.0.2\n\n"
         "allow-hotplug eth1\niface eth1 inet static\n    address 198.18.1.5/24\n"
         "    gateway 198.18.1.1\n\niface eth1 inet6 auto\n\niface wlan0 inet static\n"
         "    gateway 198.18.7.1\n"},
        {std::string(kKeyfileDir) + "/eth0.nmconnection",
         std::string("[ethernet]\nmac-address=") + kMac0 +
             "\n[ipv4]\nmethod=manual\naddress1=198.18.0.5/24,198.18.0.1\ndns=198.18.0.53\n"},
        {"/etc/resolv.conf", "nameserver 198.18.9.53\n"},
    };
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        Enumerated e = Init(cap);
        ASSERT_EQ(2, e.n);
        EXPECT_EQ(1, e.r[0].fStatic);                       // dhcp in the stanza never clears it
        EXPECT_EQ("198.18.0.2", Dotted(e.r[0].ulGateway));  // the later source stands
        EXPECT_EQ("198.18.0.53", Dotted(e.r[0].ulDNS));
        // The server from resolv.conf was known before the keyfile was read, so the two values
        // differ: the record has its own server and the global one stays.
        EXPECT_EQ("198.18.9.53", Dotted(gulDNS));
        EXPECT_EQ(1, e.r[1].fStatic);
        EXPECT_EQ("198.18.1.1", Dotted(e.r[1].ulGateway));
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();
    });
}

// A failed address query marks the record inactive but does not take it out of the enumeration.
// The keyfile still matches, because the hardware address was stored before the failure, and the
// interfaces file matches by name.
TEST(IfaceInit, SourcesApplyToRecordsThatFailedTheirQueries) {
    SandboxSpec setup;
    setup.veths = {Veth("noip0", kMac0, "")};
    setup.files = {{std::string(kKeyfileDir) + "/noip0.nmconnection",
                   std::string("[ethernet]\nmac-address=") + kMac0 + "\n[ipv4]\nmethod=manual\n"},
                  {"/etc/network/interfaces", "iface noip0 inet dhcp\n gateway 198.18.0.1\n"},
                  {"/etc/resolv.conf", "nameserver 198.18.0.53\n"}};
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        Enumerated e = Init(cap);
        ASSERT_EQ(1, e.n);
        EXPECT_EQ(0, e.r[0].fActive);
        EXPECT_EQ(kMac0, Mac(e.r[0]));
        EXPECT_EQ(1, e.r[0].fStatic);
        EXPECT_EQ("198.18.0.1", Dotted(e.r[0].ulGateway));
        EXPECT_EQ(std::vector<std::string>{"iface ioctl SIOCGIFADDR noip0 error:(99)"},
                  Messages(cap));
    });
}

// ------------------------------------------------------------ dump

TEST(IfaceDump, NineLinesPerRecord) {
    SandboxSpec setup;
    // The second hardware address ends in ff to show that the dump prints upper case digits, and
    // having no IPv4 address it covers the zero and inactive lines.
    setup.veths = {Veth("eth0", kMac0, "198.18.0.5/24"), Veth("noip0", "02:00:00:00:00:ff", "")};
    setup.files = {
        {std::string(kKeyfileDir) + "/eth0.nmconnection",
         std::string("[ethernet]\nmac-address=") + kMac0 +
             "\n[ipv4]\nmethod=manual\naddress1=198.18.0.5/24,198.18.0.1\ndns=198.18.0.53\n"},
        {"/etc/resolv.conf", "nameserver 198.18.9.53\n"}};
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        EXPECT_EQ(0, LPRBIfaceDump(cap.log()));
        // Entry 0 only holds the place of the failed query's message, which is compared on its own
        // below. With the global server and nine lines for each of two records that makes 20
        // entries. The DHCP line is the inverse of fStatic: static eth0 prints NO.
        const std::vector<std::string> want = {"iface_lnx:ioctl",
                                               "iface Global DNS:\t198.18.9.53\n",
                                               "iface [eth0]\n",
                                               "iface Mac Address:\t02:00:00:00:00:01\n",
                                               "iface IP:\t198.18.0.5\n",
                                               "iface Mask:\t255.255.255.0\n",
                                               "iface ulBroadCast:\t198.18.0.255\n",
                                               "iface ulGateway:\t198.18.0.1\n",
                                               "iface DNS:\t198.18.0.53\n",
                                               "iface DHCP:\tNO\n",
                                               "iface Active:\tYES\n",
                                               "iface [noip0]\n",
                                               "iface Mac Address:\t02:00:00:00:00:FF\n",
                                               "iface IP:\t0.0.0.0\n",
                                               "iface Mask:\t0.0.0.0\n",
                                               "iface ulBroadCast:\t0.0.0.0\n",
                                               "iface ulGateway:\t0.0.0.0\n",
                                               "iface DNS:\t0.0.0.0\n",
                                               "iface DHCP:\tYES\n",
                                               "iface Active:\tNO\n"};
        auto got = Messages(cap);
        ASSERT_EQ(want.size(), got.size()) << cap.dump();
        // The query failure is logged during enumeration, so it precedes the dump's own lines.
        EXPECT_EQ("iface ioctl SIOCGIFADDR noip0 error:(99)", got[0]);
        for (size_t i = 1; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]);
        // Nothing at level 2; every line at level 1.
        EXPECT_TRUE(cap.texts(LPRB_LOG_DEBUG).empty());

        // Without a context or a level-1 sink nothing is printed, but the
        // enumeration runs.
        gulDNS = 0;
        // With nothing printed, the change of gulDNS from 0 to the configured server is the only
        // sign that the enumeration ran.
        EXPECT_EQ(0, LPRBIfaceDump(nullptr));
        EXPECT_EQ(Addr("198.18.9.53"), gulDNS);
        // Zeroed, so the level-1 sink is null and only the debug one is set.
        LPRB_LOG debugOnly{};
        debugOnly.rgpfnLogFunc[LPRB_LOG_DEBUG] = [](const char *) { return 0; };
        // Cleared again, since the previous call already left the expected server here.
        gulDNS = 0;
        EXPECT_EQ(0, LPRBIfaceDump(&debugOnly));
        EXPECT_EQ(Addr("198.18.9.53"), gulDNS);
    });
}

TEST(IfaceDump, NoUsableInterface) {
    SandboxSpec setup;
    setup.files = {{"/etc/resolv.conf", "nameserver fd00::53\n"}};
    RunInSandbox(setup, [](Sandbox &) {
        LogCapture cap;
        EXPECT_EQ(0, LPRBIfaceDump(cap.log()));
        // An empty enumeration still counts as success and prints the global line. The IPv6 server
        // cannot be stored, so the value for "none known" is printed.
        EXPECT_EQ(std::vector<std::string>{"iface Global DNS:\t255.255.255.255\n"}, Messages(cap));
    });
}

TEST(IfaceDump, EnumerationFailure) {
    RunInSandbox({}, [](Sandbox &) {
        // Hide /proc for this call only: the interface list is unreadable.
        if (mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            LPRB_SKIP() << "cannot hide /proc: " << std::strerror(errno);
        LogCapture cap;
        gulDNS = 0;
        // Both results are kept and checked only after /proc is back, because a failed ASSERT
        // would leave the lambda with /proc still hidden.
        const int r = LPRBIfaceDump(cap.log());
        LPRB_NETIF rg[LPRB_IFACE_MAX] = {};
        // Runs without a log, so the messages compared below belong to the dump alone.
        const int n = LPRBIfaceInitLnx(nullptr, rg, LPRB_IFACE_MAX);
        // MNT_DETACH removes the mount from the tree at once, even if something still uses it.
        ASSERT_EQ(0, umount2("/proc", MNT_DETACH)) << std::strerror(errno);
        EXPECT_EQ(-1, r);
        EXPECT_EQ(-1, n);
        EXPECT_EQ(
            (std::vector<std::string>{"iface_lnx failed to open file /etc/resolv.conf error:(2)",
                                      "iface fail to enum IP\n"}),
            Messages(cap));
        // The reset and the reading of resolv.conf come before the interface list, so the marker 0
        // is gone although the enumeration failed.
        EXPECT_EQ(kNone, gulDNS);
    });
}

}  // namespace
