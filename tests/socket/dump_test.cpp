// The host list dump: the daemon check and start, the list created without
// a shell and never through a link, the query, the wait and the move.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_list_test_util.h"
#include "lanprobe.h"

namespace {

using namespace hostlist_test;
using lprb_test::Exists;
using lprb_test::ReadText;
using lprb_test::Receive;
using lprb_test::RunInSandbox;
using lprb_test::RunIsolated;
using lprb_test::Sandbox;
using lprb_test::StartNamedProcess;
using lprb_test::StopProcess;
using lprb_test::SyslogCapture;
using lprb_test::WriteText;

// Takes the host list dump through its steps in a sandbox with two cards and ends it at different
// points: a query that fails, a daemon that stays away, a daemon already running, and a complete
// run whose result is read into a hash. Each test compares the return value with the log, the
// files left in /tmp and the datagrams sent. The far ends must listen before the dump runs, and a
// test that wants a running daemon must have it ready first, or the dump starts one itself.
constexpr char kList[] = "/tmp/duvohosts.list";
constexpr char kMoved[] = "/tmp/duvohosts.list.tmp";
constexpr char kPidFile[] = "/var/run/lanprobed.pid";
// These messages are regular expressions, so literal brackets and dots are escaped, and the number
// in brackets may be any.
const char kNotRunningMsg[] =
    "socket_lprb_dump_host\\([0-9]+\\): lanprobed daemon is not running \\.\\.\\.\\.";
const char kQueryFailedMsg[] =
    "socket_lprb_dump_host\\([0-9]+\\): ErrLPRBSendQueryPkt\\(\\) failed!";

// lstat does not follow links, so a link to a regular file gives false. size is written only on
// success, which is why callers preset it to -1.
bool IsRegular(const char *path, off_t *size = nullptr) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size != nullptr) *size = st.st_size;
    return true;
}

void ExpectLines(const std::vector<std::string> &lines, const std::vector<std::string> &patterns) {
    // A failed ASSERT leaves only this helper and the calling test goes on; here it keeps the loop
    // from reading past the end of patterns.
    ASSERT_EQ(patterns.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(Matches(lines[i], patterns[i])) << lines[i];
}

TEST(HostListDump, FailedQueryLeavesTheCreatedListInPlace) {
    RunInSandbox(TwoCards(), [](Sandbox &box) {
        const FarEnds far = ListenOnFarEnds(box);
        RunIsolated([&](SyslogCapture &log) {
            umask(022);
            const pid_t daemon = lprb_test::StartDaemonStandIn();
            Script script({{Good(kCard0), Good(kNotLocal)}});

            EXPECT_EQ(-1, DUVOLPRBDumpHost());
            ExpectLines(log.TakeTexts(),
                        {BindLine(kNotLocal), BindLine(kNotLocal), kQueryFailedMsg});
            off_t size = -1;
            struct stat st;
            ASSERT_TRUE(IsRegular(kList, &size));
            EXPECT_EQ(0, size);
            ASSERT_EQ(0, stat(kList, &st));
            EXPECT_EQ(0644u, st.st_mode & 07777);
            EXPECT_FALSE(Exists(kMoved));
            const auto got = Receive(far.card0, 2);
            ASSERT_EQ(2u, got.size());
            EXPECT_EQ(Template(), got[0].bytes);

            // A list already there is neither changed nor moved.
            ASSERT_TRUE(WriteText(kList, "7,250,a,b,x\n"));
            EXPECT_EQ(-1, DUVOLPRBDumpHost());
            std::string text;
            ASSERT_TRUE(ReadText(kList, &text));
            EXPECT_EQ("7,250,a,b,x\n", text);
            EXPECT_FALSE(Exists(kMoved));
            ASSERT_EQ(0, unlink(kList));

            // A link planted at the list's path is not followed: its target
            // is not created. It, and a FIFO there, is no list of the
            // daemon's: removed by its name, and the dump's empty list made.
            log.Take();
            for (const bool fifo : {false, true}) {
                ASSERT_EQ(0, fifo ? mkfifo(kList, 0600) : symlink("/tmp/victim", kList));
                EXPECT_EQ(-1, DUVOLPRBDumpHost());
                EXPECT_FALSE(Exists("/tmp/victim"));
                ASSERT_TRUE(IsRegular(kList, &size));
                EXPECT_EQ(0, size);
                const auto texts = log.TakeTexts();
                ASSERT_FALSE(texts.empty());
                EXPECT_TRUE(
                    Matches(texts.front(), std::string("socket_lprb_dump_host\\([0-9]+\\): "
                                                       "/tmp/duvohosts.list was no host list "
                                                       "of the daemon's \\(uid 0\\) but ") +
                                               (fifo ? "a FIFO" : "a symbolic link") +
                                               " \\(uid 0\\): removed before the query"))
                    << texts.front();
                ASSERT_EQ(0, unlink(kList));
            }
            StopProcess(daemon);
        });
    });
}

TEST(HostListDump, DaemonThatDoesNotComeUpEndsTheDump) {
    RunInSandbox(TwoCards(), [](Sandbox &box) {
        const FarEnds far = ListenOnFarEnds(box);
        RunIsolated([&](SyslogCapture &log) {
            // The started program exits at once; the pid file names nobody.
            DUVOTestSetDaemonPath("/bin/true");
            // The file's presence alone must not count as a running daemon.
            ASSERT_TRUE(WriteText(kPidFile, "4000\n"));
            EXPECT_EQ(-1, DUVOLPRBDumpHost());
            ExpectLines(log.TakeTexts(), {kNotRunningMsg});
            // The dump gives up before it creates the list or sends a query, so nothing is left
            // behind.
            EXPECT_FALSE(Exists(kList));
            EXPECT_FALSE(Exists(kMoved));
            EXPECT_TRUE(Receive(far.card0, 0).empty());
            EXPECT_TRUE(Receive(far.card1, 0).empty());
        });
    });
}

// A stand-in daemon (holding the pid file's lock) that reports, when the first query reaches
// it, whether the list file existed by then.
pid_t StartWatchingDaemon(int *report) {
    // The pipe carries two bytes: R once the socket is bound, then Y or N for the list, or E on an
    // error. The caller gets the pid only after R, so no query can come too early to be seen.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Kills the child if its parent ends first, for instance when a failed assertion skips
        // StopProcess.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The name and the lock are both in place before R is sent, so the dump finds its daemon
        // running and starts none.
        prctl(PR_SET_NAME, "lanprobed");
        if (!lprb_test::LockPidFile(kPidFile)) _exit(1);
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(9999);
        char answer = 'E';
        if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            answer = 'R';
            if (write(fds[1], &answer, 1) != 1) _exit(1);
            char buf[64];
            // recv waits for the first query and the list is looked up right after it, so N means
            // the query went out too early.
            answer = recv(sock, buf, sizeof buf, 0) < 0 ? 'E' : (Exists(kList) ? 'Y' : 'N');
        }
        if (write(fds[1], &answer, 1) != 1) _exit(1);
        // Exiting would release the pid file's lock, so the child stays until it is stopped.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of waiting forever.
    close(fds[1]);
    *report = fds[0];
    char ready = 0;
    if (pid < 0 || read(fds[0], &ready, 1) != 1 || ready != 'R') return -1;
    return pid;
}

TEST(HostListDump, RunningDaemonListIsCreatedBeforeTheQueryAndMovedAfter) {
    RunInSandbox(TwoCards(), [](Sandbox &box) {
        const FarEnds far = ListenOnFarEnds(box);
        RunIsolated([&](SyslogCapture &log) {
            int report = -1;
            const pid_t daemon = StartWatchingDaemon(&report);
            ASSERT_GT(daemon, 0);

            EXPECT_EQ(0, DUVOLPRBDumpHost());
            EXPECT_TRUE(log.Take().empty());
            char seen = 0;
            ASSERT_EQ(1, read(report, &seen, 1));
            EXPECT_EQ('Y', seen) << "the list did not exist when the query went out";
            close(report);
            EXPECT_FALSE(Exists(kList));
            off_t size = -1;
            EXPECT_TRUE(IsRegular(kMoved, &size));
            // This daemon writes no lines, so the moved list is as empty as it was created.
            EXPECT_EQ(0, size);
            for (const auto &[fd, card] : {std::pair{far.card0, kCard0}, {far.card1, kCard1}}) {
                const auto got = Receive(fd, 2);
                ASSERT_EQ(2u, got.size()) << card;
                for (const auto &d : got) EXPECT_EQ(Template(), d.bytes);
            }
            StopProcess(daemon);
        });
    });
}

TEST(HostListDump, EndToEndWithTheDaemonStartedByTheDump) {
    RunInSandbox(TwoCards(), [](Sandbox &box) {
        const FarEnds far = ListenOnFarEnds(box);
        RunIsolated([&](SyslogCapture &log) {
            // The stand-in daemon appends one line per query it receives.
            DUVOTestSetDaemonPath(LANPROBE_STANDIN_DAEMON);
            // The daemon must be absent, or the dump would have no reason to start it.
            ASSERT_EQ(0, DVLIBCIsProcAlive("lanprobed"));
            EXPECT_EQ(0, DUVOLPRBDumpHost());
            // The line about the missing daemon is logged even though the dump then starts it and
            // returns 0.
            ExpectLines(log.TakeTexts(), {kNotRunningMsg});
            EXPECT_GT(DVLIBCReadPidFile(kPidFile), 0);
            EXPECT_EQ(2u, Receive(far.card0, 2).size());
            EXPECT_EQ(2u, Receive(far.card1, 2).size());
            EXPECT_FALSE(Exists(kList));
            std::string text;
            ASSERT_TRUE(ReadText(kMoved, &text));
            // Two passes over two cards make four queries, and the daemon adds one line for each.
            EXPECT_EQ(4, std::count(text.begin(), text.end(), '\n')) << text;

            DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
            ASSERT_NE(nullptr, hash);
            EXPECT_EQ(2, DUVOLPRBGet2Hash(&hash));
            EXPECT_STREQ("20", DVLIBCSzHashGetValue(hash, "198.18.10.1(20)"));
            EXPECT_STREQ("20", DVLIBCSzHashGetValue(hash, "198.18.11.1(20)"));
            // Reading the list into the hash also removes the moved file.
            EXPECT_FALSE(Exists(kMoved));
            EXPECT_TRUE(log.Take().empty());
            DVLIBCSzHashFree(hash);
        });
    });
}

}  // namespace
