// The host list road end to end: a virtual LAN of storage hosts answering
// with `lanprobe respond`, lanprobed on the querying host, and the library's
// DUVOLPRBDumpHost and DUVOLPRBGet2Hash. Four hosts answer: three on a
// bridge (one card, 198.18.0.1/24) and one on a link of its own (a second
// card, 198.18.4.1/24), so the query goes out through every card.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon_harness.h"
#include "duvo_platform.h"
#include "duvo_platform_test.h"
#include "hosts_command.h"
#include "lanprobe.h"
#include "program_copies.h"
#include "sandbox.h"
#include "skip.h"

namespace {

using namespace lprbd_test;

// The daemon's default list path, which the library's dump uses as well: the tests that expect a
// full list start lanprobed without --list-file.
constexpr char kList[] = "/tmp/duvohosts.list";
// The dump moves the list here before reading it, and DumpAndRead checks that the file is gone
// afterwards.
constexpr char kMoved[] = "/tmp/duvohosts.list.tmp";
constexpr char kPidFile[] = "/var/run/lanprobed.pid";

// A simulated host. The MAC is set on the host's link and is not part of the record the responder
// is given, so the expected key is met only if the answer carries the address of the card.
struct SimHost {
    std::string peer;  // namespace of the host
    std::string mac;
    std::string name;
    uint32_t model;
};

// The order matters: Lan and MakeBridge take entries 0 to 2 as the bridged hosts and entry 3 as
// the host on its own link.
const std::vector<SimHost> &Hosts() {
    static const std::vector<SimHost> hosts = {
        {"host1", "02:00:00:00:00:11", "nas-one", 7},
        {"host2", "02:00:00:00:00:12", "nas-two", 8},
        {"host3", "02:00:00:00:00:13", "nas-three", 9},
        {"host4", "02:00:00:00:00:14", "nas-four", 10},
    };
    return hosts;
}

// Describes the links only. The bridge that joins the first three is built by MakeBridge once the
// sandbox is running.
lprb_test::SandboxSpec Lan() {
    lprb_test::SandboxSpec setup;
    for (size_t i = 0; i < 3; ++i) {  // bridge ports: no address on this end
        lprb_test::VethSpec v;
        v.name = "lan" + std::to_string(i + 1);
        v.peer = Hosts()[i].peer;
        v.peerMac = Hosts()[i].mac;
        v.peerAddress = "198.18.0." + std::to_string(11 + i) + "/24";
        setup.veths.push_back(v);
    }
    lprb_test::VethSpec solo;
    solo.name = "lan4";
    solo.peer = Hosts()[3].peer;
    solo.peerMac = Hosts()[3].mac;
    // This link has an address on the near end too and lies in a subnet of its own, so a query
    // sent only through br0 would miss host4.
    solo.address = "198.18.4.1/24";
    solo.peerAddress = "198.18.4.2/24";
    setup.veths.push_back(solo);
    setup.tmpfs = PrivateDirs();
    return setup;
}

// Tries fixed places and does not depend on PATH. The result is empty if none of them is
// executable.
std::string IpTool() {
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Joins lan1..lan3 into the bridge br0, which carries the card's address.
void MakeBridge(lprb_test::Sandbox &sb) {
    // An ASSERT that fails here returns from this function only. The failure is recorded, but the
    // calling test carries on.
    const std::string ip = IpTool();
    ASSERT_FALSE(ip.empty()) << "iproute2's ip is needed for the bridge";
    ASSERT_EQ(sb.Run({ip, "link", "add", "br0", "type", "bridge"}), 0);
    for (const char *port : {"lan1", "lan2", "lan3"})
        ASSERT_EQ(sb.Run({ip, "link", "set", port, "master", "br0"}), 0) << port;
    ASSERT_EQ(sb.Run({ip, "addr", "add", "198.18.0.1/24", "dev", "br0"}), 0);
    ASSERT_EQ(sb.Run({ip, "link", "set", "br0", "up"}), 0);

    // Until every port forwards, a datagram from each bridged host must come
    // through (sent to a port of its own, 40000, inside the sandbox).
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_port = htons(40000);
    ::inet_pton(AF_INET, "198.18.0.1", &here.sin_addr);
    // This has to come after br0 got its address, since binding to an address the host does not
    // have fails.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&here), sizeof here), 0);
    // Kept across rounds: the hosts need not all get through in the same round, and a host heard
    // twice counts once.
    std::set<std::string> heard;
    const bool through = WaitUntil(
        [&] {
            // Every round sends again from all three hosts, because datagrams that reach a port
            // before it forwards are lost.
            for (size_t i = 0; i < 3; ++i) {
                const std::string from = "198.18.0." + std::to_string(11 + i);
                sb.InPeer(Hosts()[i].peer,
                          [&] { SendDatagrams(from, "198.18.0.1", 40000, {{1}}); });
            }
            sockaddr_in src{};
            socklen_t len = sizeof src;
            char byte;
            while (::recvfrom(sock, &byte, 1, 0, reinterpret_cast<sockaddr *>(&src), &len) == 1) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
                heard.insert(text);
                // recvfrom overwrites the length with the size of the address it stored, so it is
                // reset before the next call.
                len = sizeof src;
            }
            return heard.size() == 3;
        },
        10s);
    ::close(sock);
    ASSERT_TRUE(through) << "the bridge did not forward from every host";
}

// `lanprobe respond` on every simulated host, each with its own record.
std::vector<Child> StartResponders(lprb_test::Sandbox &sb) {
    // All responders are started before the first wait, so their start-up times overlap and do not
    // add up.
    std::vector<Child> out;
    for (const SimHost &h : Hosts()) {
        const std::string record = "/tmp/" + h.peer + ".json";
        // Model and name differ from host to host, so mixed-up answers would show. The record for
        // host1 has model 7 and the name "nas-one".
        WriteFile(record, "{\"ulPktType\": 2, \"ulFieldA4\": 16908289, \"ulField54\": " +
                              std::to_string(h.model) + ", \"szField11\": \"" + h.name +
                              "\", \"szField19\": \"fw-1\"}\n");
        const std::string log = "/tmp/" + h.peer + ".log";
        out.push_back(
            Spawn({ToolPath(), "respond", "--record", record}, log, sb.PeerNetns(h.peer)));
    }
    for (const SimHost &h : Hosts()) {
        const std::string log = "/tmp/" + h.peer + ".log";
        // A query sent before a responder listens would get no answer from it, so the tests go on
        // only after each log has its ready line. A missing line is reported with that host's log,
        // and the other hosts are still checked.
        EXPECT_TRUE(WaitUntil(
            [&] {
                return ReadFile(log).value_or("").find("answering queries") != std::string::npos;
            },
            10s))
            << h.peer << ": " << ReadFile(log).value_or("(no log)");
    }
    return out;
}

// The form of the library's hash keys, for example "nas-one(02:00:00:00:00:11)".
std::string Key(const SimHost &h) { return h.name + "(" + h.mac + ")"; }

// One dump and read; "" when the hash holds exactly the four hosts.
std::string DumpAndRead() {
    std::string problems;
    const int32_t dump = DUVOLPRBDumpHost();
    // Without a dump or a hash there is nothing to compare, so these two cases return at once.
    // Later problems are collected, and one failure then shows all of them.
    if (dump != 0) return "DUVOLPRBDumpHost returned " + std::to_string(dump);
    DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
    if (hash == nullptr) return "no hash";
    // The call gets the address of the pointer, so the lookups and the free below use the pointer
    // as the call left it.
    const int32_t count = DUVOLPRBGet2Hash(&hash);
    if (count != static_cast<int32_t>(Hosts().size()))
        problems += "DUVOLPRBGet2Hash returned " + std::to_string(count) + "; ";
    for (const SimHost &h : Hosts()) {
        // Together with the count above, finding every expected key also rules out extra hosts:
        // four entries, all four known. The value stored under a key is the bare MAC.
        const char *value = DVLIBCSzHashGetValue(hash, Key(h).c_str());
        if (value == nullptr || h.mac != value)
            problems += "no entry " + Key(h) + " = " + h.mac + "; ";
    }
    DVLIBCSzHashFree(hash);
    struct stat st {};
    // lstat looks at the name itself, so a dangling link left there would be noticed too.
    if (::lstat(kMoved, &st) == 0) problems += "the moved list is still there; ";
    return problems;
}

std::string ResponderLogs() {
    std::string out;
    for (const SimHost &h : Hosts())
        out += h.peer + ": " + ReadFile("/tmp/" + h.peer + ".log").value_or("(none)") + "\n";
    return out;
}

TEST(HostListRoad, DumpStartsTheDaemonAndTheHashHoldsEveryHost) {
    if (ToolPath().empty()) LPRB_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(Lan(), [](lprb_test::Sandbox &sb) {
        MakeBridge(sb);
        std::vector<Child> responders = StartResponders(sb);
        std::string why;
        // The body runs in a process of its own, where a failed gtest check would not reach this
        // test. It therefore returns its problems as text, with "" for success, and no result
        // means that the namespace could not be made.
        const std::optional<std::string> result = InPidNamespace(
            [] {
                // Only this namespace's processes are visible: no lanprobed yet.
                if (DVLIBCIsProcAlive("lanprobed") != 0)
                    return std::string("lanprobed already alive");
                const std::string daemon = DaemonPath();
                // Makes the dump start the daemon from this build and not an installed one.
                DUVOTestSetDaemonPath(daemon.c_str());
                std::string problems = DumpAndRead();
                // The dump brought the daemon up; it is ours (the namespace's
                // init) once detached, and ends cleanly on SIGTERM.
                const int32_t pid = DVLIBCReadPidFile(kPidFile);
                // The pid is checked before it is used: kill takes 0 and negative numbers as
                // process groups, not as a single process.
                if (pid <= 0 || DVLIBCIsProcAlive("lanprobed") == 0)
                    return problems + "the daemon is not running after the dump";
                ::kill(pid, SIGTERM);
                int status = 0;
                // waitpid works only on children. The detached daemon has become one because
                // orphans are handed to the init of their pid namespace. An exit by signal or with
                // a status other than 0 is a problem.
                if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                    WEXITSTATUS(status) != 0)
                    problems += "the daemon did not end cleanly; ";
                struct stat st {};
                // Looked at only after the daemon has been reaped, so its own clean-up is finished
                // by then.
                if (::lstat(kPidFile, &st) == 0) problems += "the pid file is left; ";
                return problems;
            },
            &why);
        if (!result) LPRB_SKIP() << why;
        EXPECT_EQ(*result, "") << ResponderLogs();
    });
}

// Before: `lanprobe hosts --refresh` without a running daemon started one
// that outlived it, and said nothing (exit 0, nothing on stderr).
TEST(HostListRoad, RefreshSaysThatItStartedTheDaemonAndLeftItRunning) {
    lprb_test::RunInSandbox(Lan(), [](lprb_test::Sandbox &sb) {
        MakeBridge(sb);
        std::vector<Child> responders = StartResponders(sb);
        std::string why;
        const std::optional<std::string> result = InPidNamespace(
            [] {
                const std::string daemon = DaemonPath();
                DUVOTestSetDaemonPath(daemon.c_str());
                char *outText = nullptr, *errText = nullptr;
                size_t outSize = 0, errSize = 0;
                std::FILE *out = open_memstream(&outText, &outSize);
                std::FILE *err = open_memstream(&errText, &errSize);
                lanprobe_hosts::HostsOptions opt;
                opt.refresh = true;
                const int rc = lanprobe_hosts::RunHosts(opt, out, err);
                std::fclose(out);
                std::fclose(err);
                const std::string printed(outText, outSize), said(errText, errSize);
                std::free(outText);
                std::free(errText);
                std::string problems;
                if (rc != 0) problems += "status " + std::to_string(rc) + "; ";
                if (printed.find(std::to_string(Hosts().size()) + " hosts") == std::string::npos)
                    problems += "not every host: " + printed;
                const int32_t pid = DVLIBCReadPidFile(kPidFile);
                const std::string want =
                    "lanprobe hosts: lanprobed was not running: it was "
                    "started (pid " +
                    std::to_string(pid) + ") and is left running\n";
                if (said != want) problems += "stderr \"" + said + "\", not \"" + want + "\"; ";
                if (DVLIBCPidFileLocked(kPidFile) != 1) problems += "the daemon is not running; ";
                if (pid > 0) ::kill(pid, SIGTERM);
                return problems;
            },
            &why);
        if (!result) LPRB_SKIP() << why;
        EXPECT_EQ(*result, "") << ResponderLogs();
    });
}

TEST(HostListRoad, RunningDaemonServesTwoDumpsInARow) {
    if (ToolPath().empty()) LPRB_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(Lan(), [](lprb_test::Sandbox &sb) {
        MakeBridge(sb);
        std::vector<Child> responders = StartResponders(sb);
        Child daemon = Spawn({DaemonPath(), "--verbose"}, "/tmp/lanprobed.log");
        // The daemon must be listening before the dump sends its query. The log line is the sign
        // for that, as having started the process says nothing about its sockets.
        ASSERT_TRUE(WaitUntil(
            [] {
                return ReadFile("/tmp/lanprobed.log").value_or("").find("listening on") !=
                       std::string::npos;
            },
            10s));
        EXPECT_EQ(DumpAndRead(), "")
            << ReadFile("/tmp/lanprobed.log").value_or("") << ResponderLogs();
        // The daemon starts a new list for the next dump, which sees every host again.
        EXPECT_TRUE(WaitUntil([] { return ReadFile(kList).has_value(); }, 10s));
        EXPECT_EQ(DumpAndRead(), "") << ReadFile("/tmp/lanprobed.log").value_or("");
        // The dumps must use the running daemon and leave it running.
        EXPECT_TRUE(daemon.Alive());
    });
}

TEST(HostListRoad, LanprobeHostsPrintsEveryHost) {
    if (ToolPath().empty()) LPRB_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(Lan(), [](lprb_test::Sandbox &sb) {
        MakeBridge(sb);
        std::vector<Child> responders = StartResponders(sb);
        Child daemon = Spawn({DaemonPath(), "--verbose"}, "/tmp/lanprobed.log");
        ASSERT_TRUE(WaitUntil(
            [] {
                return ReadFile("/tmp/lanprobed.log").value_or("").find("listening on") !=
                       std::string::npos;
            },
            10s));
        Child hosts = Spawn({ToolPath(), "hosts", "--refresh", "--json"}, "/tmp/hosts.out");
        // The limit is far above the time a refresh needs, so it only stops a hung tool from
        // blocking the test.
        const std::optional<int> status = hosts.Wait(60s);
        ASSERT_TRUE(status);
        const std::string out = ReadFile("/tmp/hosts.out").value_or("");
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
        // With exceptions turned off, text that does not parse gives a discarded value, so the
        // test can fail with the output in its message.
        const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << out;
        EXPECT_EQ(doc.value("count", -1), static_cast<int>(Hosts().size())) << out;
        std::vector<std::string> keys;
        for (const auto &h : doc.at("hosts")) keys.push_back(h.at("key").get<std::string>());
        std::vector<std::string> want;
        for (const SimHost &h : Hosts()) want.push_back(Key(h));
        // The tool is expected to print its hosts sorted by key, while Hosts() is in the order of
        // the links. Sorted, the names are nas-four, nas-one, nas-three, nas-two.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(keys, want) << out;
    });
}

// In a forked child: becomes uid and gid, without supplementary groups.
bool BecomeUser(uid_t uid, gid_t gid) {
    // The order is needed: once the uid is given up, the process may no longer change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

// The daemon and the tool, copied where the other users of these tests can
// run them: the build tree may be out of their reach.
void CopyPrograms(lprb_test::ProgramCopies *copies) {
    std::vector<std::string> programs = {DaemonPath()};
    if (!ToolPath().empty()) programs.push_back(ToolPath());
    ASSERT_EQ(copies->Make("/run/programs", programs), "");
}

// Runs the tool's `hosts` as another user (nobody) and returns its exit
// status and its stderr; nullopt when the sandbox has no second uid.
std::optional<std::pair<int, std::string>> HostsAs(const lprb_test::ProgramCopies &copies,
                                                   uid_t uid, gid_t gid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const lprb_test::PreparedExec hosts = copies.Prepare({ToolPath(), "hosts", "--refresh"});
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        if (!BecomeUser(uid, gid)) ::_exit(125);
        hosts.Exec();
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 125) return std::nullopt;
    return std::pair{WEXITSTATUS(status), err};
}

// `lanprobe hosts` says why the road cannot work instead of "0 hosts", and
// says it at once, without the 10 s wait of the dump.
TEST(HostListRoad, HostsSaysWhyTheRoadCannotWork) {
    if (ToolPath().empty()) LPRB_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(OneLink("198.18.0.1", "198.18.0.2"), [](lprb_test::Sandbox &sb) {
        const bool otherUsers = !sb.InUserNamespace();
        constexpr uid_t kNobody = 65534;
        lprb_test::ProgramCopies copies;
        if (otherUsers) {
            ASSERT_NO_FATAL_FAILURE(CopyPrograms(&copies));
            // Not running (no lanprobed is visible in a pid namespace of
            // its own), and the caller may not start it.
            std::string why;
            const std::optional<std::string> result = InPidNamespace(
                [&] {
                    const auto r = HostsAs(copies, kNobody, kNobody);
                    if (!r) return std::string("hosts did not run as nobody");
                    if (r->first != 1 ||
                        r->second.find("lanprobed is not running, and starting it needs root") ==
                            std::string::npos)
                        return "status " + std::to_string(r->first) + ": " + r->second;
                    return std::string();
                },
                &why);
            if (result) {
                EXPECT_EQ(*result, "");
            }
        }

        // A daemon that writes another list.
        {
            Child daemon = Spawn({DaemonPath(), "--verbose", "--list-file", "/tmp/other.list"},
                                 "/tmp/lanprobed.log");
            ASSERT_TRUE(WaitUntil(
                [] {
                    return ReadFile("/tmp/lanprobed.log").value_or("").find("listening on") !=
                           std::string::npos;
                },
                10s));
            Child hosts = Spawn({ToolPath(), "hosts", "--refresh"}, "/tmp/hosts.out");
            const auto t0 = std::chrono::steady_clock::now();
            const std::optional<int> status = hosts.Wait(60s);
            ASSERT_TRUE(status);
            const std::string out = ReadFile("/tmp/hosts.out").value_or("");
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << out;
            EXPECT_NE(out.find("writes its host list to /tmp/other.list, not to "
                               "/tmp/duvohosts.list"),
                      std::string::npos)
                << out;
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
        }

        // A root daemon and a caller who is neither root nor its user.
        if (otherUsers) {
            ::unlink("/tmp/lanprobed.log");
            Child daemon = Spawn({DaemonPath(), "--verbose"}, "/tmp/lanprobed.log");
            ASSERT_TRUE(WaitUntil(
                [] {
                    return ReadFile("/tmp/lanprobed.log").value_or("").find("listening on") !=
                           std::string::npos;
                },
                10s));
            const auto r = HostsAs(copies, kNobody, kNobody);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->first, 1) << r->second;
            EXPECT_NE(r->second.find("not permitted: lanprobed runs as root"), std::string::npos)
                << r->second;
        }
        if (!otherUsers)
            LPRB_SKIP() << "no second uid in a user namespace: only the list check ran";
    });
}

constexpr uid_t kDaemonUser = 65534;
constexpr uid_t kEve = 4242;  // another local user, no friend of the daemon's

// The daemon as the unit runs it: a user of its own (kDaemonUser), its pid
// file made for it by root beforehand, in a sticky /tmp as on a machine.
// With makePidFile false, the pid file is left as the caller made it.
void StartUnprivilegedDaemon(Child *daemon, bool makePidFile = true) {
    lprb_test::ProgramCopies copies;
    ASSERT_NO_FATAL_FAILURE(CopyPrograms(&copies));
    ASSERT_EQ(::chmod("/tmp", 01777), 0);
    for (const char *path : {kPidFile, "/tmp/lanprobed.log"}) {
        if (path == kPidFile && !makePidFile) continue;
        WriteFile(path, "");
        ASSERT_EQ(::chown(path, kDaemonUser, kDaemonUser), 0) << path;
    }
    const lprb_test::PreparedExec run = copies.Prepare({DaemonPath(), "--verbose"});
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int log = ::open("/tmp/lanprobed.log", O_WRONLY | O_APPEND | O_CLOEXEC);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        if (!BecomeUser(kDaemonUser, kDaemonUser)) ::_exit(125);
        run.Exec();
        ::_exit(127);
    }
    *daemon = Child(pid);
    ASSERT_TRUE(WaitUntil(
        [] {
            return ReadFile("/tmp/lanprobed.log").value_or("").find("listening on") !=
                   std::string::npos;
        },
        10s))
        << ReadFile("/tmp/lanprobed.log").value_or("");
}

// Root's `lanprobe hosts --refresh --json`: "" when it printed exactly the
// four hosts with status 0, else what it did.
std::string RefreshFindsEveryHost() {
    ::unlink("/tmp/hosts.out");
    Child hosts = Spawn({ToolPath(), "hosts", "--refresh", "--json"}, "/tmp/hosts.out");
    const std::optional<int> status = hosts.Wait(60s);
    const std::string out = ReadFile("/tmp/hosts.out").value_or("");
    if (!status) return "hosts did not end: " + out;
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return "status " + std::to_string(*status) + ": " + out;
    const size_t brace = out.find('{');
    const nlohmann::json doc =
        nlohmann::json::parse(brace == std::string::npos ? out : out.substr(brace), nullptr, false);
    if (doc.is_discarded() || doc.value("count", -1) != static_cast<int>(Hosts().size()))
        return "not every host: " + out;
    return "";
}

// Root's `lanprobe hosts` gets every host, through a list the daemon's
// user owns.
TEST(HostListRoad, UnprivilegedDaemonServesRootsHosts) {
    if (ToolPath().empty()) LPRB_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(Lan(), [](lprb_test::Sandbox &sb) {
        if (sb.InUserNamespace()) LPRB_SKIP() << "no second uid in a user namespace";
        MakeBridge(sb);
        std::vector<Child> responders = StartResponders(sb);
        Child daemon;
        ASSERT_NO_FATAL_FAILURE(StartUnprivilegedDaemon(&daemon));
        // It keeps a list of its own from the start.
        struct stat st {};
        ASSERT_TRUE(WaitUntil([&] { return ::lstat(kList, &st) == 0; }, 10s));
        EXPECT_EQ(st.st_uid, kDaemonUser);
        EXPECT_EQ(RefreshFindsEveryHost(), "") << ReadFile("/tmp/lanprobed.log").value_or("");
        EXPECT_TRUE(daemon.Alive()) << ReadFile("/tmp/lanprobed.log").value_or("");
    });
}

// Before: a refresh right after another found no list (the previous one had
// just moved it), so the dump made an empty one as root, which the daemon's
// user cannot replace in sticky /tmp: "0 hosts", exit 0, on every second run.
TEST(HostListRoad, UnprivilegedDaemonServesFiveRefreshesInARow) {
    if (ToolPath().empty()) LPRB_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(Lan(), [](lprb_test::Sandbox &sb) {
        if (sb.InUserNamespace()) LPRB_SKIP() << "no second uid in a user namespace";
        MakeBridge(sb);
        std::vector<Child> responders = StartResponders(sb);
        Child daemon;
        ASSERT_NO_FATAL_FAILURE(StartUnprivilegedDaemon(&daemon));
        for (int run = 1; run <= 5; ++run)
            EXPECT_EQ(RefreshFindsEveryHost(), "") << "refresh " << run << "\n"
                                                   << ReadFile("/tmp/lanprobed.log").value_or("");
        EXPECT_TRUE(daemon.Alive());
    });
}

// Before: a list eve left at the list's path (and planted again whenever the
// path was free) kept the daemon's user from writing its own: every refresh
// failed with "something is in the way ...: it was removed meanwhile". The
// dump clears what is not the daemon's list before it asks.
TEST(HostListRoad, ListsPlantedInALoopDoNotBlockTheRefresh) {
    if (ToolPath().empty()) LPRB_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(Lan(), [](lprb_test::Sandbox &sb) {
        if (sb.InUserNamespace()) LPRB_SKIP() << "no second uid in a user namespace";
        MakeBridge(sb);
        std::vector<Child> responders = StartResponders(sb);
        Child daemon;
        ASSERT_NO_FATAL_FAILURE(StartUnprivilegedDaemon(&daemon));
        ASSERT_EQ(::unlink(kList), 0);
        // eve: a forged list at the path whenever it is free, polled.
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!BecomeUser(kEve, kEve)) ::_exit(125);
            const std::string forged = "7,250,forged,f,x\n";
            for (;;) {
                const int fd = ::open(kList, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    (void)!::write(fd, forged.data(), forged.size());
                    ::close(fd);
                }
                ::usleep(1000);
            }
        }
        Child eve(pid);
        struct stat st {};
        ASSERT_TRUE(WaitUntil([&] { return ::lstat(kList, &st) == 0 && st.st_uid == kEve; }, 10s));
        for (int run = 1; run <= 3; ++run)
            EXPECT_EQ(RefreshFindsEveryHost(), "") << "refresh " << run << "\n"
                                                   << ReadFile("/tmp/lanprobed.log").value_or("");
        EXPECT_TRUE(eve.Alive());
        EXPECT_TRUE(daemon.Alive());
    });
}

// The unit's ExecStartPre commands as root runs them before each start, with
// the daemon's user given by number (the sandbox knows no user lanprobe).
std::vector<std::vector<std::string>> UnitStartPre() {
    std::vector<std::vector<std::string>> out;
    std::istringstream unit(
        ReadFile(LANPROBE_BINARY_DIR "/tools/lanprobed/lanprobe.service").value_or(""));
    constexpr std::string_view kKey = "ExecStartPre=";
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind(kKey, 0) != 0) continue;
        std::string command = line.substr(kKey.size());
        while (!command.empty() && std::string_view("+-!@:").find(command[0]) != std::string::npos)
            command.erase(0, 1);
        std::istringstream words(command);
        std::vector<std::string> argv;
        for (std::string w; words >> w;)
            argv.push_back(w == "lanprobe" ? std::to_string(kDaemonUser) : w);
        out.push_back(argv);
    }
    return out;
}

// The type of lock that a write lock of the whole pid file would meet.
short PidFileLock() {
    const int fd = ::open(kPidFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const short type = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 ? probe.l_type : -1;
    ::close(fd);
    return type;
}

// Before: eve read-locked the 0644 pid file (left by an earlier run, or made
// by the unit's ExecStartPre before the daemon's start), and the daemon,
// which as its own user cannot replace a file in /run, refused to start:
// "cannot replace the read-locked pid file ...", on every restart.
TEST(HostListRoad, ReadLocksOfAnotherUserDoNotKeepTheDaemonOut) {
    lprb_test::RunInSandbox(Lan(), [](lprb_test::Sandbox &sb) {
        if (sb.InUserNamespace()) LPRB_SKIP() << "no second uid in a user namespace";
        const auto startPre = UnitStartPre();
        ASSERT_FALSE(startPre.empty()) << "the unit makes no pid file before the start";
        // Left by an earlier run that ended without removing it.
        WriteFile(kPidFile, "4711\n");
        ASSERT_EQ(::chown(kPidFile, kDaemonUser, kDaemonUser), 0);
        ASSERT_EQ(::chmod(kPidFile, 0644), 0);
        // eve read-locks every pid file she can open, and holds the locks.
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!BecomeUser(kEve, kEve)) ::_exit(125);
            std::set<ino_t> held;
            for (;;) {
                const int fd = ::open(kPidFile, O_RDONLY | O_CLOEXEC);
                struct stat st {};
                struct flock lock {};
                lock.l_type = F_RDLCK;
                lock.l_whence = SEEK_SET;
                if (fd >= 0 && ::fstat(fd, &st) == 0 && held.count(st.st_ino) == 0 &&
                    ::fcntl(fd, F_OFD_SETLK, &lock) == 0)
                    held.insert(st.st_ino);  // the descriptor stays open
                else if (fd >= 0)
                    ::close(fd);
                ::usleep(1000);
            }
        }
        Child eve(pid);
        ASSERT_TRUE(WaitUntil([] { return PidFileLock() == F_RDLCK; }, 10s));
        for (const auto &argv : startPre) ASSERT_EQ(sb.Run(argv), 0) << argv[0];
        Child daemon;
        ASSERT_NO_FATAL_FAILURE(StartUnprivilegedDaemon(&daemon, false));
        ASSERT_TRUE(WaitUntil(
            [&] { return ReadFile(kPidFile) == std::to_string(daemon.pid()) + "\n"; }, 10s))
            << ReadFile("/tmp/lanprobed.log").value_or("");
        struct stat st {};
        ASSERT_EQ(::stat(kPidFile, &st), 0);
        EXPECT_EQ(st.st_uid, kDaemonUser);
        EXPECT_EQ(st.st_mode & 07777, 0644u);  // readable once the daemon holds it
        EXPECT_EQ(PidFileLock(), F_WRLCK);
        EXPECT_EQ(DVLIBCPidFileLocked(kPidFile), 1);
        EXPECT_TRUE(daemon.Alive()) << ReadFile("/tmp/lanprobed.log").value_or("");
        EXPECT_TRUE(eve.Alive());
    });
}

}  // namespace
