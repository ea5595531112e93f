// lanprobed as a process: answers into the list, the list's lifecycle,
// signals, the pid file, detaching, expiry and a flood of garbage. Each
// case runs in a sandbox of its own: a peer namespace sends the answers over
// a veth pair, and /tmp and /run are private tmpfs mounts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "host_list.h"
#include "lanprobe.h"
#include "listen_fds.h"
#include "sandbox.h"

namespace {

using namespace lprbd_test;

constexpr char kLocal[] = "198.18.0.1";
constexpr char kPeer[] = "198.18.0.2";
constexpr char kList[] = "/tmp/duvohosts.list";
constexpr char kPidFile[] = "/var/run/lanprobed.pid";
constexpr char kLog[] = "/tmp/lanprobed.log";

lprb_test::SandboxSpec OneLink() { return lprbd_test::OneLink(kLocal, kPeer); }

std::string Log() { return ReadFile(kLog).value_or("(no log)"); }

// Starts the daemon in the foreground and waits for its pid file.
Child StartDaemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {DaemonPath(), "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child d = Spawn(argv, kLog);
    const std::string want = std::to_string(d.pid()) + "\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(kPidFile) == want; }, 10s)) << Log();
    // Ready once it says so (after the bind).
    EXPECT_TRUE(WaitUntil([&] { return Log().find("listening on") != std::string::npos; }, 10s))
        << Log();
    return d;
}

// Starts `lanprobe respond` for a host named "nas" in peer0 and waits until
// it answers queries.
Child StartNasResponder(lprb_test::Sandbox &sb) {
    WriteFile("/tmp/r.json",
              R"({"ulPktType": 2, "ulFieldA4": 131072, "ulField54": 7, "szField11": "nas"})");
    Child r = Spawn({ToolPath(), "respond", "--record", "/tmp/r.json"}, "/tmp/respond.log",
                    sb.PeerNetns("peer0"));
    EXPECT_TRUE(WaitUntil(
        [] {
            return ReadFile("/tmp/respond.log").value_or("").find("answering queries") !=
                   std::string::npos;
        },
        10s))
        << ReadFile("/tmp/respond.log").value_or("");
    return r;
}

void Send(lprb_test::Sandbox &sb, const std::vector<std::vector<unsigned char>> &datagrams) {
    sb.InPeer("peer0",
              [&] { EXPECT_EQ(SendDatagrams(kPeer, kLocal, 1234, datagrams), datagrams.size()); });
}

std::string Lines(const std::vector<AnswerSpec> &hosts) {
    std::vector<AnswerSpec> sorted = hosts;
    std::sort(sorted.begin(), sorted.end(),
              [](const AnswerSpec &a, const AnswerSpec &b) { return a.mac < b.mac; });
    std::string out;
    for (const AnswerSpec &h : sorted) out += DefaultLine(h) + "\n";
    return out;
}

TEST(DaemonProcess, AnswersFillTheListWhichFollowsTheDumpsMovesAndSighup) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        Child d = StartDaemon();
        const std::vector<AnswerSpec> hosts = {
            {"02:00:00:00:00:03", "nas-c", "3.0", 9, 0x01020001},
            {"02:00:00:00:00:01", "nas-a", "1.0", 7, 0x01020001},
            {"02:00:00:00:00:02", "nas-b", "2.0", 8, 300},
        };
        std::vector<std::vector<unsigned char>> packets;
        for (const AnswerSpec &h : hosts) packets.push_back(AnswerPacket(h));
        packets.push_back(AnswerPacket(hosts[0]));  // heard twice, listed once
        Send(sb, packets);
        const std::string want = Lines(hosts);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(kList) == want; }, 10s))
            << ReadFile(kList).value_or("(no list)") << Log();

        // The dump moves the list aside: a new one is started with the same hosts.
        ASSERT_EQ(::rename(kList, "/tmp/duvohosts.list.tmp"), 0);
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(kList) == want; }, 10s)) << Log();
        EXPECT_EQ(ReadFile("/tmp/duvohosts.list.tmp"), want);

        // SIGHUP forgets every host; the list follows.
        d.Signal(SIGHUP);
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(kList) == std::string(); }, 10s))
            << ReadFile(kList).value_or("(no list)") << Log();

        // SIGTERM ends it cleanly, well within the 2 s the loop allows.
        const auto t0 = std::chrono::steady_clock::now();
        d.Signal(SIGTERM);
        const std::optional<int> status = d.Wait(10s);
        ASSERT_TRUE(status) << Log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << Log();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
        EXPECT_FALSE(ReadFile(kPidFile)) << "pid file left behind";
        // No temporary list is left behind either.
        for (const auto &e : std::filesystem::directory_iterator("/tmp"))
            EXPECT_NE(e.path().filename().string().rfind(".duvohosts.list.", 0), 0u) << e.path();
    });
}

// Before: SIGHUP (systemctl reload) emptied the table and nothing asked
// again: the list stayed empty until the next --query-interval (an hour
// here). It asks at once; a responder that only answers queries is back.
TEST(DaemonProcess, SighupAsksTheNetworkAgainAtOnce) {
    if (ToolPath().empty()) GTEST_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        Child r = StartNasResponder(sb);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "the responder did not start";
        Child d = StartDaemon({"--query-interval", "3600"});
        // The host entering the table, as the daemon tells it.
        const auto added = [] {
            size_t n = 0;
            const std::string log = Log();
            for (size_t at = log.find(" added ("); at != std::string::npos;
                 at = log.find(" added (", at + 1))
                ++n;
            return n;
        };
        ASSERT_TRUE(WaitUntil([&] { return added() == 1; }, 10s)) << Log();
        d.Signal(SIGHUP);
        ASSERT_TRUE(
            WaitUntil([] { return Log().find("host table cleared") != std::string::npos; }, 10s))
            << Log();
        EXPECT_TRUE(WaitUntil([&] { return added() == 2; }, 10s)) << Log();
        EXPECT_TRUE(WaitUntil(
            [] { return ReadFile(kList).value_or("").find(",nas,") != std::string::npos; }, 10s))
            << ReadFile(kList).value_or("(no list)") << Log();
        EXPECT_TRUE(d.Alive());
    });
}

// Before: a second lanprobed with a pid file and list of its own bound the
// same port (the receive socket shares it) and collected beside the first.
// It is refused now, as a second responder is. A scan still runs beside the
// daemon, and a program bound to the daemon's own address and port with
// SO_REUSEADDR, which would take datagrams sent there by unicast, takes
// nothing the daemon needs: the answers arrive by broadcast.
TEST(DaemonProcess, ASecondDaemonOnItsPortIsRefusedAScanAndASquatterAreNot) {
    if (ToolPath().empty()) GTEST_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        Child r = StartNasResponder(sb);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "the responder did not start";
        Child first = StartDaemon({"--query-interval", "3600"});
        ASSERT_TRUE(WaitUntil(
            [] { return ReadFile(kList).value_or("").find(",nas,") != std::string::npos; }, 10s))
            << Log();

        Child second = Spawn({DaemonPath(), "--verbose", "--pid-file", "/run/second.pid",
                              "--list-file", "/tmp/second.list", "--json-file", ""},
                             "/tmp/second.log");
        const std::optional<int> status = second.Wait(10s);
        ASSERT_TRUE(status);
        const std::string said = ReadFile("/tmp/second.log").value_or("");
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << said;
        EXPECT_NE(said.find("lanprobed: another lanprobed (pid " + std::to_string(first.pid()) +
                            ") collects the answers on UDP port 1234"),
                  std::string::npos)
            << said;
        EXPECT_FALSE(ReadFile("/run/second.pid")) << "the refused daemon left its pid file";

        // A scan beside the daemon hears the host.
        Child scan =
            Spawn({ToolPath(), "scan", "--timeout", "10", "--count", "1", "-H"}, "/tmp/scan.out");
        const std::optional<int> scanned = scan.Wait(30s);
        ASSERT_TRUE(scanned);
        EXPECT_TRUE(WIFEXITED(*scanned) && WEXITSTATUS(*scanned) == 0)
            << ReadFile("/tmp/scan.out").value_or("");

        // A squatter on the daemon's address: the daemon, asked again
        // (SIGHUP), still hears the host; the squatter hears nothing.
        const int squatter = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(squatter, 0);
        const int on = 1;
        ASSERT_EQ(::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        sockaddr_in here{};
        here.sin_family = AF_INET;
        here.sin_port = htons(1234);
        ::inet_pton(AF_INET, kLocal, &here.sin_addr);
        ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr *>(&here), sizeof here), 0);
        const size_t before = Log().size();
        first.Signal(SIGHUP);
        EXPECT_TRUE(
            WaitUntil([&] { return Log().find(" added (", before) != std::string::npos; }, 10s))
            << Log();
        char byte;
        EXPECT_LT(::recv(squatter, &byte, 1, 0), 0) << "the squatter took a datagram";
        ::close(squatter);
        EXPECT_TRUE(first.Alive());
    });
}

// The port's claim taken first by another user is no daemon's: ignored,
// so that it cannot keep the daemon out.
TEST(DaemonProcess, APortClaimOfAnotherUserDoesNotKeepTheDaemonOut) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        if (sb.InUserNamespace()) GTEST_SKIP() << "no second uid in a user namespace";
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(4242, 4242, 4242) != 0 ||
                ::setresuid(4242, 4242, 4242) != 0)
                ::_exit(125);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const char name[] = "lanprobed-udp-port-1234";
            std::memcpy(addr.sun_path + 1, name, sizeof name - 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name)) !=
                    0 ||
                ::listen(fd, 4) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "R", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        Child eve(pid);
        Child d = StartDaemon();
        EXPECT_NE(Log().find(" of uid 4242, no lanprobed's: ignored"), std::string::npos) << Log();
        EXPECT_TRUE(d.Alive());
    });
}

// Under a service manager (Type=notify) the daemon says READY=1 once it
// listens, in one datagram to $NOTIFY_SOCKET: a path, or an abstract name.
TEST(DaemonProcess, TellsTheServiceManagerWhenReady) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &) {
        for (const std::string name : {"/tmp/notify.sock", "@lanprobed-notify"}) {
            SCOPED_TRACE(name);
            const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(sock, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, name.data(), name.size());
            if (name[0] == '@') addr.sun_path[0] = '\0';
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                    (name[0] == '@' ? 0 : 1));
            ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&addr), len), 0)
                << std::strerror(errno);
            ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
            ::unlink(kLog);
            Child d = StartDaemon();  // returns once it says it listens
            ::unsetenv("NOTIFY_SOCKET");
            pollfd p{sock, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1) << Log();
            char buf[64] = {};
            const ssize_t n = ::recv(sock, buf, sizeof buf - 1, 0);
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
            EXPECT_EQ(::poll(&p, 1, 300), 0) << "a second notification";
            d.Signal(SIGTERM);
            ASSERT_TRUE(d.Wait(10s));
            ::close(sock);
        }
    });
}

TEST(DaemonProcess, SigintEndsItToo) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &) {
        Child d = StartDaemon();
        d.Signal(SIGINT);
        const std::optional<int> status = d.Wait(10s);
        ASSERT_TRUE(status) << Log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Log();
        EXPECT_FALSE(ReadFile(kPidFile));
    });
}

TEST(DaemonProcess, SecondDaemonRefusesWhileTheFirstRuns) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &) {
        Child first = StartDaemon();
        Child second = Spawn({DaemonPath(), "--verbose", "--port", "1235"}, "/tmp/second.log");
        const std::optional<int> status = second.Wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
        EXPECT_NE(ReadFile("/tmp/second.log").value_or("").find("another lanprobed"),
                  std::string::npos)
            << ReadFile("/tmp/second.log").value_or("");
        // The first one's pid file is untouched.
        EXPECT_EQ(ReadFile(kPidFile), std::to_string(first.pid()) + "\n");
    });
}

TEST(DaemonProcess, DaemonFlagDetachesAfterTheSocketIsBound) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        // Orphans come back to this process, so the detached daemon can be reaped.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        Child starter = Spawn({DaemonPath(), "--daemon", "--pid-file", "/run/d.pid"}, kLog);
        const std::optional<int> status = starter.Wait(10s);
        ASSERT_TRUE(status) << Log();
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Log();
        // Once the starter returned, the pid file names the running daemon.
        const std::string text = ReadFile("/run/d.pid").value_or("");
        const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
        ASSERT_GT(pid, 0) << text;
        EXPECT_NE(pid, starter.pid());
        EXPECT_EQ(::kill(pid, 0), 0);
        EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/comm"), "lanprobed\n");
        // And it listens already.
        const AnswerSpec h{"02:00:00:00:00:09", "nas-z", "9", 7, 0x01020001};
        Send(sb, {AnswerPacket(h)});
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(kList) == DefaultLine(h) + "\n"; }, 10s));

        Child daemon(pid);  // reparented to us
        daemon.Signal(SIGTERM);
        const std::optional<int> end = daemon.Wait(10s);
        ASSERT_TRUE(end);
        EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0);
        EXPECT_FALSE(ReadFile("/run/d.pid"));
    });
}

TEST(DaemonProcess, DaemonFlagReportsAFailedStart) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &) {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The port held by a socket that does not share it: found before
        // detaching, and said by the process that was started.
        const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(blocker, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1234);
        ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr *>(&any), sizeof any), 0);
        Child starter = Spawn({DaemonPath(), "--daemon", "--verbose"}, kLog);
        const std::optional<int> status = starter.Wait(10s);
        ASSERT_TRUE(status) << Log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << Log();
        EXPECT_NE(Log().find("UDP port 1234 on 0.0.0.0 is taken"), std::string::npos) << Log();
        EXPECT_TRUE(WaitUntil([] { return !ReadFile(kPidFile); }, 10s));
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::close(blocker);
    });
}

// Options the daemon cannot work with are refused before it detaches or
// writes anything: one line on stderr and status 1, with or without --daemon.
TEST(DaemonProcess, UnworkableOptionsFailBeforeDetaching) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &) {
        WriteFile("/tmp/plain", "");
        struct Case {
            std::vector<std::string> args;
            std::string says;
        };
        const std::vector<Case> cases = {
            {{"--list-file", "/nonexistent/l"},
             "--list-file /nonexistent/l: the folder /nonexistent does not exist"},
            {{"--list-file", "/tmp/plain/l"}, "the folder /tmp/plain is not a folder"},
            {{"--metrics-file", "/nonexistent/m.prom"}, "--metrics-file /nonexistent/m.prom"},
            {{"--address", "198.18.7.7"}, "--address 198.18.7.7: cannot listen there"},
        };
        for (const Case &c : cases) {
            for (const bool detach : {false, true}) {
                SCOPED_TRACE(c.args[0] + (detach ? " --daemon" : ""));
                std::vector<std::string> argv = {DaemonPath()};
                if (detach) argv.push_back("--daemon");
                argv.insert(argv.end(), c.args.begin(), c.args.end());
                ::unlink("/tmp/bad.log");
                Child d = Spawn(argv, "/tmp/bad.log");
                const std::optional<int> status = d.Wait(10s);
                ASSERT_TRUE(status);
                const std::string log = ReadFile("/tmp/bad.log").value_or("");
                EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << log;
                EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
                EXPECT_EQ(log.rfind("lanprobed: ", 0), 0u) << log;
                EXPECT_NE(log.find(c.says), std::string::npos) << log;
                EXPECT_FALSE(ReadFile(kPidFile)) << log;
            }
        }
    });
}

TEST(DaemonProcess, BadOptionsAreRefusedBeforeAnythingStarts) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &) {
        const std::vector<std::vector<std::string>> cases = {
            {"--fields", "ulField54,ulFieldA4,szField11,szMacAddr"},
            {"--fields", "ulField54,ulFieldA4,szField11,szMacAddr,nope"},
            {"--expire", "0"},
            {"--expire", "soon"},
            {"--address", "not-an-address"},
            {"--port", "0"},
            {"--port", "abc"},
            {"--expire", "30m1h"},
            {"--no-such-option"},
        };
        for (const auto &extra : cases) {
            std::vector<std::string> argv = {DaemonPath()};
            argv.insert(argv.end(), extra.begin(), extra.end());
            Child c = Spawn(argv, "/tmp/bad.log");
            const std::optional<int> status = c.Wait(10s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << extra[0];
            EXPECT_FALSE(ReadFile(kPidFile)) << extra[0];
            // One line, with the program's name.
            const std::string log = ReadFile("/tmp/bad.log").value_or("");
            EXPECT_EQ(log.rfind("lanprobed: ", 0), 0u) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            ::unlink("/tmp/bad.log");
        }
    });
}

TEST(DaemonProcess, FieldsOptionChangesTheLine) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        Child d = StartDaemon(
            {"--fields", "ulField54,ulFieldA4,szMacAddr,szField11,szField19,ulPktType"});
        const AnswerSpec h{"02:00:00:00:00:01", "a,b", "v", 7, 0x01020001};
        Send(sb, {AnswerPacket(h)});
        EXPECT_TRUE(WaitUntil(
            [&] { return ReadFile(kList) == "7,16908289,02:00:00:00:00:01,a_b,v,2\n"; }, 10s))
            << ReadFile(kList).value_or("(no list)") << Log();
    });
}

TEST(DaemonProcess, HostsNotHeardFromExpire) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        Child d = StartDaemon({"--expire", "2s"});
        const AnswerSpec h{"02:00:00:00:00:01", "nas-a", "1", 7, 0x01020001};
        Send(sb, {AnswerPacket(h)});
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(kList) == DefaultLine(h) + "\n"; }, 10s))
            << Log();
        // Two seconds without a word, and the next pass drops it.
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(kList) == std::string(); }, 15s))
            << ReadFile(kList).value_or("(no list)") << Log();
    });
}

// Random bytes, cut-off and corrupted packets, oversize datagrams, answers
// that name no MAC or a zero model. None may stop the daemon or break the
// list; a cut or flipped copy of an answer may still be a valid answer (of
// some host "bad"), which the list may then hold as a line of its own.
std::vector<std::vector<unsigned char>> Garbage(size_t count) {
    std::mt19937 rng(12345);
    const std::vector<unsigned char> valid =
        AnswerPacket({"02:00:00:00:00:ee", "bad", "x", 7, 0x01020001});
    std::vector<std::vector<unsigned char>> out;
    for (size_t i = 0; i < count; ++i) {
        std::vector<unsigned char> d;
        switch (i % 6) {
            case 0: {  // noise of any length up to beyond the receive buffer
                d.resize(std::uniform_int_distribution<size_t>(0, 9000)(rng));
                for (auto &b : d) b = static_cast<unsigned char>(rng());
                break;
            }
            case 1: {  // the header, then noise
                d.assign(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
                d.resize(LPRBHeaderSize + std::uniform_int_distribution<size_t>(0, 600)(rng));
                for (size_t j = LPRBHeaderSize; j < d.size(); ++j)
                    d[j] = static_cast<unsigned char>(rng());
                break;
            }
            case 2:  // a valid answer cut short
                d.assign(valid.begin(), valid.begin() + std::uniform_int_distribution<size_t>(
                                                            0, valid.size() - 1)(rng));
                break;
            case 3: {  // a valid answer with a flipped byte past the header
                d = valid;
                d[std::uniform_int_distribution<size_t>(LPRBHeaderSize, d.size() - 1)(rng)] ^=
                    static_cast<unsigned char>(1 + rng() % 255);
                break;
            }
            case 4:  // valid packets the list must not take
                d = i % 12 == 4 ? AnswerPacket({"", "nomac", "x", 7, 0x01020001})
                                : AnswerPacket({"02:00:00:00:00:ef", "zero", "x", 0, 0x01020001});
                break;
            case 5:  // the header and repeated bytes, now and then the largest datagram
                d.assign(i % 60 == 5 ? 65507 : 1400, static_cast<unsigned char>(i));
                std::copy(stLPRBHeader, stLPRBHeader + LPRBHeaderSize, d.begin());
                break;
        }
        out.push_back(std::move(d));
    }
    return out;
}

TEST(DaemonProcess, SurvivesAFloodOfGarbageAndKeepsACorrectList) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        Child d = StartDaemon();
        const std::vector<AnswerSpec> hosts = {
            {"02:00:00:00:00:01", "nas-a", "1.0", 7, 0x01020001},
            {"02:00:00:00:00:02", "nas-b", "2.0", 8, 0x01020001},
        };
        Send(sb, {AnswerPacket(hosts[0])});
        const std::vector<std::vector<unsigned char>> junk = Garbage(6000);
        for (int round = 0; round < 3; ++round) Send(sb, junk);
        ASSERT_TRUE(d.Alive()) << Log();
        // The flood may have overrun the socket buffer: repeat the second
        // answer until it is through.
        auto hasLine = [](const std::string &list, const std::string &line) {
            return ("\n" + list).find("\n" + line + "\n") != std::string::npos;
        };
        EXPECT_TRUE(WaitUntil(
            [&] {
                Send(sb, {AnswerPacket(hosts[1])});
                return hasLine(ReadFile(kList).value_or(""), DefaultLine(hosts[1]));
            },
            20s))
            << ReadFile(kList).value_or("(no list)") << Log().substr(0, 4000);
        // Every line is one the reader takes, five fields, one per host; the
        // real hosts are there as they answered.
        const std::string list = ReadFile(kList).value_or("");
        for (const AnswerSpec &h : hosts) EXPECT_TRUE(hasLine(list, DefaultLine(h))) << list;
        std::istringstream lines(list);
        std::set<std::string> macs;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_FALSE(lanprobed::ReaderRefusal(line)) << line;
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), 4) << line;
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
            if (f.size() >= 4) {
                EXPECT_TRUE(macs.insert(f[3]).second) << "twice: " << line;
            }
        }
        EXPECT_TRUE(d.Alive());
        // The complaints were held to a budget instead of one line per datagram.
        const std::string log = Log();
        EXPECT_NE(log.find("suppressed"), std::string::npos) << log.substr(0, 4000);
        EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 1000) << log.substr(0, 4000);
        d.Signal(SIGTERM);
        const std::optional<int> status = d.Wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    });
}

// Before: 4096 answers from fake MACs evicted every real host in ~60 ms.
TEST(DaemonProcess, RealHostsStayListedDuringAFloodOfFakeMacs) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        Child d = StartDaemon();
        const std::vector<AnswerSpec> real = {
            {"02:00:00:00:00:01", "nas-a", "1.0", 7, 0x01020001},
            {"02:00:00:00:00:02", "nas-b", "2.0", 8, 0x01020001},
        };
        std::vector<std::vector<unsigned char>> answers;
        for (const AnswerSpec &h : real) answers.push_back(AnswerPacket(h));
        // Two query rounds, more than two seconds apart.
        Send(sb, answers);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(kList) == Lines(real); }, 10s)) << Log();
        std::this_thread::sleep_for(2200ms);
        Send(sb, answers);
        // Fake MACs, each heard once, in bursts the socket queue holds, until
        // the table overflowed (kernel drops make the number that arrives vary).
        const auto full = [] { return Log().find("host table full") != std::string::npos; };
        for (int burst = 0; burst < 60 && !full(); ++burst) {
            std::vector<std::vector<unsigned char>> fakes;
            for (int i = 0; i < 500; ++i) {
                char mac[32];
                std::snprintf(mac, sizeof mac, "02:fa:00:%02x:%02x:%02x", burst, i / 256, i % 256);
                fakes.push_back(AnswerPacket({mac, "fake", "x", 7, 0x01020001}));
            }
            Send(sb, fakes);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(WaitUntil(full, 5s)) << Log().substr(0, 2000);
        auto count = [] {
            const std::string list = ReadFile(kList).value_or("");
            return static_cast<size_t>(std::count(list.begin(), list.end(), '\n'));
        };
        // The table fills up with fakes (4096 at most) ...
        EXPECT_TRUE(WaitUntil([&] { return count() >= 4000; }, 10s)) << count() << " lines";
        EXPECT_LE(count(), 4096u);
        // ... and the real hosts are still listed as they answered.
        const std::string list = ReadFile(kList).value_or("");
        for (const AnswerSpec &h : real)
            EXPECT_NE(("\n" + list).find("\n" + DefaultLine(h) + "\n"), std::string::npos)
                << h.mac << " was pushed out";
    });
}

// Socket activation as sd_listen_fds defines it, in a child (descriptor 3
// is replaced there): only LISTEN_PID naming this process counts, exactly
// one bound IPv4 UDP socket is taken, and the variables are gone afterwards.
TEST(DaemonProcess, TakesTheSocketTheServiceManagerHandsOver) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &) {
        struct Case {
            const char *name;
            int type;  // socket put at descriptor 3 (0: none)
            bool bind;
            bool ownPid;      // LISTEN_PID names the child
            const char *fds;  // LISTEN_FDS
            int want;         // 0 taken, 1 not activated, 2 error
        };
        const Case cases[] = {
            {"bound UDP socket", SOCK_DGRAM, true, true, "1", 0},
            {"another process's variables", SOCK_DGRAM, true, false, "1", 1},
            {"no variables", 0, false, true, nullptr, 1},
            {"two sockets", SOCK_DGRAM, true, true, "2", 2},
            {"a TCP socket", SOCK_STREAM, true, true, "1", 2},
            {"an unbound UDP socket", SOCK_DGRAM, false, true, "1", 2},
            {"nothing at descriptor 3", 0, false, true, "1", 2},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::fflush(nullptr);
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(3);
                if (c.type != 0) {
                    const int s = ::socket(AF_INET, c.type | SOCK_CLOEXEC, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(1234);
                    ::inet_pton(AF_INET, kLocal, &a.sin_addr);
                    if (c.bind && ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                        ::_exit(10);
                    if (s != 3 && (::dup2(s, 3) != 3 || ::close(s) != 0)) ::_exit(11);
                }
                const std::string pid = std::to_string(c.ownPid ? ::getpid() : 1);
                ::setenv("LISTEN_PID", pid.c_str(), 1);
                if (c.fds != nullptr) ::setenv("LISTEN_FDS", c.fds, 1);
                std::string error;
                const std::optional<lanprobed::ActivatedSocket> got =
                    lanprobed::TakeActivatedSocket(&error);
                if (std::getenv("LISTEN_PID") != nullptr || std::getenv("LISTEN_FDS") != nullptr)
                    ::_exit(12);
                if (got) {
                    const int fdFlags = ::fcntl(got->fd, F_GETFD);
                    ::_exit(got->fd == 3 && got->port == 1234 && got->address == kLocal &&
                                    (fdFlags & FD_CLOEXEC) != 0
                                ? 0
                                : 13);
                }
                ::_exit(error.empty() ? 1 : 2);
            }
            int status = 0;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(c.want, WEXITSTATUS(status));
        }
    });
}

// Before: a user who bound UDP 1234 first kept the daemon from starting
// with no word of why (and systemd restarted it forever).
TEST(DaemonProcess, SaysWhichPortIsTakenAndExits) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &) {
        const int squatter = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(squatter, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1234);
        ASSERT_EQ(0, ::bind(squatter, reinterpret_cast<sockaddr *>(&any), sizeof any));
        for (const std::vector<std::string> &extra :
             {std::vector<std::string>{}, std::vector<std::string>{"--daemon"}}) {
            std::vector<std::string> argv = {DaemonPath()};
            argv.insert(argv.end(), extra.begin(), extra.end());
            Child d = Spawn(argv, kLog);
            const std::optional<int> status = d.Wait(10s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << Log();
            EXPECT_NE(Log().find("lanprobed: UDP port 1234 on 0.0.0.0 is taken: Address already "
                                 "in use"),
                      std::string::npos)
                << Log();
            EXPECT_FALSE(ReadFile(kPidFile)) << "the pid file is left";
            ::unlink(kLog);
        }
        ::close(squatter);
    });
}

// Started by the service manager: the port is bound before the daemon runs,
// without SO_REUSEADDR (no other socket can share it), and the daemon serves
// with the socket handed over.
TEST(DaemonProcess, ServesWhenStartedWithTheSocketHandedOver) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(held, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1234);
        ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr *>(&any), sizeof any));
        const std::string daemon = DaemonPath();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int log = ::open(kLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(126);
            // At descriptor 3 and open across exec (dup2 onto itself keeps FD_CLOEXEC).
            if (held == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(held, 3) != 3) ::_exit(126);
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            ::setenv("LISTEN_FDS", "1", 1);
            ::execl(daemon.c_str(), daemon.c_str(), "--verbose", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        Child d(pid);
        ::close(held);  // the daemon holds it now
        ASSERT_TRUE(WaitUntil(
            [&] {
                return Log().find("listening on 0.0.0.0:1234 (socket handed over)") !=
                       std::string::npos;
            },
            10s))
            << Log();
        const AnswerSpec host{"02:00:00:00:00:01", "nas-a", "1.0", 7, 0x01020001};
        Send(sb, {AnswerPacket(host)});
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(kList) == Lines({host}); }, 10s)) << Log();
        d.Signal(SIGTERM);
        const std::optional<int> status = d.Wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Log();
    });
}

// A forged answer carries a real host's MAC from another address: the
// newer answer is kept (no authentication tells them apart), and the
// conflict is logged with both sources.
TEST(DaemonProcess, OneMacFromTwoAddressesIsLoggedAsAConflict) {
    lprb_test::RunInSandbox(OneLink(), [](lprb_test::Sandbox &sb) {
        ASSERT_EQ(0, sb.RunInPeer("peer0", {"ip", "addr", "add", "198.18.0.3/24", "dev", "peer0"}));
        Child d = StartDaemon();
        const AnswerSpec real{"02:00:00:00:00:01", "nas-a", "1.0", 7, 0x01020001};
        const AnswerSpec forged{"02:00:00:00:00:01", "evil", "6.6", 7, 0x01020001};
        sb.InPeer("peer0",
                  [&] { EXPECT_EQ(1u, SendDatagrams(kPeer, kLocal, 1234, {AnswerPacket(real)})); });
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(kList) == Lines({real}); }, 10s)) << Log();
        sb.InPeer("peer0", [&] {
            EXPECT_EQ(1u, SendDatagrams("198.18.0.3", kLocal, 1234, {AnswerPacket(forged)}));
        });
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(kList) == Lines({forged}); }, 10s)) << Log();
        EXPECT_TRUE(WaitUntil(
            [&] {
                return Log().find(
                           "MAC conflict: 02:00:00:00:00:01 answered from 198.18.0.2 on "
                           "lan0 and from 198.18.0.3 on lan0") != std::string::npos;
            },
            5s))
            << Log();
    });
}

}  // namespace
