// Planted files against the library: the reader (DUVOLPRBGet2Hash) and the
// dump (DUVOLPRBDumpHost), in a sandbox with private /tmp and /var/run.
//
//  planted at the moved list (the reader): what is no list is never read
//  and never passes for "no hosts" (0, OPENFILE is for nothing there):
//   symlink, dangling symlink  not followed; the link removed: -1, INTHEWAY
//   hard link to a file        read (it is a regular file of ours); only the
//                              link's name is deleted, the file stays intact
//   FIFO, empty directory      not opened for reading, no block; removed:
//                              -1, INTHEWAY
//   file of another owner      not read (a forged list); removed: -1, INTHEWAY
//   sparse 1 GiB file          over the list bound: deleted unread, -1
//   NUL bytes                  a line is read up to its first NUL
//   lines of 1 MiB             read; keys cut to 1023 bytes, values whole
//   no final newline           the last line counts like the others
//  planted at the list (the dump's create): nothing is opened, followed,
//   truncated or written, a dangling link's target is not created; what is
//   no regular file of the daemon's user is removed by name and said, and
//   the dump's own empty list takes its place
//   a directory with contents  left in place: -1, INTHEWAY (the tool says so)
//  a directory planted at either path before the dump: removed when empty;
//   with contents the dump fails at once (-1, INTHEWAY), nothing is sent
//  planted at the moved list (the dump's move, 10 s each): a link of either
//   kind or an empty directory is replaced by the list, a link's target
//   unchanged
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "../socket/host_list_test_util.h"
#include "lanprobe.h"
#include "planted.h"
#include "skip.h"
#ifdef LANPROBE_HOSTS_CMD
#include "hosts_command.h"
#endif

namespace {

using namespace planted;
using hostlist_test::Contents;
using hostlist_test::Entries;
using hostlist_test::Good;
using hostlist_test::kCard0;
using hostlist_test::kNotLocal;
using hostlist_test::Script;
using hostlist_test::TwoCards;
using lprb_test::RunInSandbox;
using lprb_test::RunIsolated;
using lprb_test::Sandbox;
using lprb_test::SyslogCapture;

constexpr int32_t kUntouched = 0x123;
constexpr char kPidFile[] = "/var/run/lanprobed.pid";

struct ReaderCase {
    Kind kind;
    int32_t result;
    int32_t error;  // the error code after the call
    bool left;      // the planted thing is still at the moved path
    Entries entries;
};

std::vector<ReaderCase> ReaderCases() {
    const std::string longKey(1023, 'k');
    const std::string wideKey = "a(" + std::string(1021, 'w');
    return {
        {Kind::kSymlink, -1, DVLIBC_ERR_INTHEWAY, false, {}},
        {Kind::kDanglingLink, -1, DVLIBC_ERR_INTHEWAY, false, {}},
        {Kind::kHardLink, 1, kUntouched, false, {{"victim(v)", "v"}}},
        {Kind::kFifo, -1, DVLIBC_ERR_INTHEWAY, false, {}},
        {Kind::kDirectory, -1, DVLIBC_ERR_INTHEWAY, false, {}},
        {Kind::kOtherOwner, -1, DVLIBC_ERR_INTHEWAY, false, {}},
        {Kind::kSparse, -1, kUntouched, false, {}},
        {Kind::kNulBytes, 2, kUntouched, false, {{"a(b)", "b"}, {"g(h)", "h"}}},
        {Kind::kLongLines,
         3,
         kUntouched,
         false,
         {{longKey, "v"}, {wideKey, std::string(kLongLine, 'w')}, {"g(h)", "h"}}},
        {Kind::kNoFinalNewline, 2, kUntouched, false, {{"a(b)", "b"}, {"c(d)", "d"}}},
    };
}

// One reader case: plants it at the moved list, reads, checks, clears.
// False (with *why) when this machine cannot plant it.
bool CheckReaderCase(const ReaderCase &c, SyslogCapture &log, std::string *why) {
    *why = Plant(c.kind, kMoved);
    if (!why->empty()) return false;
    const Snap victim = Take(kVictim);
    const Snap before = Take(kMoved);
    DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
    EXPECT_NE(nullptr, hash);
    if (hash == nullptr) return true;
    DVLIBCErrSet(kUntouched);
    EXPECT_EQ(c.result, DUVOLPRBGet2Hash(&hash));
    EXPECT_EQ(c.error, DVLIBCErrGet());
    EXPECT_EQ(c.entries, Contents(hash));
    DVLIBCSzHashFree(hash);
    if (c.left)
        EXPECT_EQ(before, Take(kMoved)) << Describe(Take(kMoved));
    else
        EXPECT_FALSE(Take(kMoved).exists);
    // The other file is never changed; a hard link's removal
    // leaves it with its one name.
    Snap after = Take(kVictim);
    if (c.kind == Kind::kHardLink) after.nlink = victim.nlink;
    EXPECT_EQ(victim, after);
    EXPECT_EQ(1u, Take(kVictim).nlink);
    EXPECT_FALSE(Take(kDanglingTarget).exists);
    if (c.kind == Kind::kSparse) {
        const auto texts = log.TakeTexts();
        EXPECT_EQ(1u, texts.size());
        if (texts.size() == 1u) {
            EXPECT_TRUE(hostlist_test::Matches(
                texts[0], "socket_lprb_get2hash:[0-9]+ host list larger than 33554432 bytes"))
                << texts[0];
        }
    }
    log.Take();
    Clear(kMoved);
    return true;
}

// Every kind but the file of another owner, which needs a second uid and
// has tests of its own below.
TEST(PlantedReader, EachPlantedKindHasItsDocumentedResult) {
    lprb_test::SandboxSpec setup;
    setup.tmpfs = {"/tmp", "/var/run"};
    RunInSandbox(setup, [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            for (const ReaderCase &c : ReaderCases()) {
                if (c.kind == Kind::kOtherOwner) continue;
                SCOPED_TRACE(Name(c.kind));
                std::string why;
                if (!CheckReaderCase(c, log, &why)) ADD_FAILURE() << why;
            }
        });
    });
}

TEST(PlantedReader, FileOfAnotherOwnerIsNotRead) {
    lprb_test::SandboxSpec setup;
    setup.tmpfs = {"/tmp", "/var/run"};
    RunInSandbox(setup, [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            for (const ReaderCase &c : ReaderCases()) {
                if (c.kind != Kind::kOtherOwner) continue;
                std::string why;
                if (!CheckReaderCase(c, log, &why))
                    LPRB_SKIP() << "no second uid to own the planted list: " << why;
            }
        });
    });
}

// The list at the bound is read (the bound is no smaller than it says).
TEST(PlantedReader, AListOfExactlyTheBoundIsRead) {
    lprb_test::SandboxSpec setup;
    setup.tmpfs = {"/tmp", "/var/run"};
    RunInSandbox(setup, [](Sandbox &) {
        RunIsolated([](SyslogCapture &) {
            const std::string line = "7,250,a,b,x\n";
            const int fd = ::open(kMoved, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            // Holes read as NUL bytes: one long empty line, then a list line
            // that ends exactly at the bound.
            constexpr off_t kBound = off_t{4096} * 8192;
            ASSERT_EQ(0, ::ftruncate(fd, kBound - static_cast<off_t>(line.size()) - 1));
            ASSERT_EQ(0, ::lseek(fd, 0, SEEK_END) < 0 ? -1 : 0);
            const std::string tail = "\n" + line;
            ASSERT_EQ(static_cast<ssize_t>(tail.size()), ::write(fd, tail.data(), tail.size()));
            ::close(fd);
            ASSERT_EQ(kBound, Take(kMoved).size);
            DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
            ASSERT_NE(nullptr, hash);
            EXPECT_EQ(1, DUVOLPRBGet2Hash(&hash));
            EXPECT_EQ((Entries{{"a(b)", "b"}}), Contents(hash));
            DVLIBCSzHashFree(hash);
        });
    });
}

// The dump's create step, with a query that fails at once after it (one
// card cannot be bound): nothing planted at the list is touched. False
// (with *why) when this machine cannot plant the kind.
bool CheckDumpCreate(Kind kind, SyslogCapture &log, std::string *why) {
    *why = Plant(kind, kList);
    if (!why->empty()) return false;
    const Snap victim = Take(kVictim);
    const Snap before = Take(kList);
    EXPECT_EQ(-1, DUVOLPRBDumpHost());
    // A regular file of the daemon's user (root here) is its list and stays;
    // anything else is removed by its name (an empty directory too), said,
    // and the dump's own empty list takes its place.
    const bool theDaemons = S_ISREG(before.mode) && before.uid == 0;
    const auto texts = log.TakeTexts();
    if (theDaemons) {
        EXPECT_EQ(before, Take(kList)) << Describe(Take(kList));
    } else {
        const Snap now = Take(kList);
        EXPECT_TRUE(S_ISREG(now.mode) && now.size == 0 && now.ino != before.ino) << Describe(now);
        if (kind != Kind::kDirectory) {
            EXPECT_FALSE(texts.empty());
            if (!texts.empty()) {
                EXPECT_TRUE(hostlist_test::Matches(
                    texts[0],
                    "socket_lprb_dump_host\\([0-9]+\\): /tmp/duvohosts.list was no host "
                    "list of the daemon's \\(uid 0\\) but a [a-zA-Z ]+ \\(uid [0-9]+\\): "
                    "removed before the query"))
                    << texts[0];
            }
        }
    }
    EXPECT_EQ(victim, Take(kVictim));
    EXPECT_FALSE(Take(kDanglingTarget).exists);
    EXPECT_FALSE(Take(kMoved).exists);
    Clear(kList);
    return true;
}

// Every kind but the file of another owner (its own test below).
TEST(PlantedDump, NothingPlantedAtTheListIsOpenedOrChanged) {
    RunInSandbox(TwoCards(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            const pid_t daemon = lprb_test::StartDaemonStandIn();
            Script script({{Good(kCard0), Good(kNotLocal)}});
            for (Kind kind : AllKinds()) {
                if (kind == Kind::kOtherOwner) continue;
                SCOPED_TRACE(Name(kind));
                std::string why;
                if (!CheckDumpCreate(kind, log, &why)) ADD_FAILURE() << why;
            }
            lprb_test::StopProcess(daemon);
        });
    });
}

TEST(PlantedDump, FileOfAnotherOwnerAtTheListIsRemovedUnread) {
    RunInSandbox(TwoCards(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            const pid_t daemon = lprb_test::StartDaemonStandIn();
            Script script({{Good(kCard0), Good(kNotLocal)}});
            std::string why;
            const bool planted = CheckDumpCreate(Kind::kOtherOwner, log, &why);
            lprb_test::StopProcess(daemon);
            if (!planted) LPRB_SKIP() << "no second uid to own the planted list: " << why;
        });
    });
}

// The move after the 10 s wait; one case each so that they run side by side.
void DumpMoveOnto(Kind kind) {
    RunInSandbox(TwoCards(), [kind](Sandbox &) {
        RunIsolated([kind](SyslogCapture &) {
            const pid_t daemon = lprb_test::StartDaemonStandIn();
            ASSERT_EQ("", Plant(kind, kMoved));
            const Snap victim = Take(kVictim);
            const Snap planted = Take(kMoved);
            EXPECT_EQ(0, DUVOLPRBDumpHost());
            EXPECT_EQ(victim.text, Take(kVictim).text);
            EXPECT_EQ(victim.ino, Take(kVictim).ino);
            const Snap moved = Take(kMoved);
            // The name now holds the dump's own list (new, empty).
            EXPECT_TRUE(S_ISREG(moved.mode)) << Describe(moved);
            EXPECT_NE(victim.ino, moved.ino);
            EXPECT_NE(planted.ino, moved.ino);
            EXPECT_EQ(0, moved.size);
            EXPECT_EQ(1u, moved.nlink);
            EXPECT_EQ(1u, Take(kVictim).nlink);
            EXPECT_FALSE(Take(kList).exists);
            lprb_test::StopProcess(daemon);
        });
    });
}

TEST(PlantedDumpMove, SymlinkAtTheMovedPathIsReplacedNotFollowed) { DumpMoveOnto(Kind::kSymlink); }
TEST(PlantedDumpMove, HardLinkAtTheMovedPathIsReplacedNotWritten) { DumpMoveOnto(Kind::kHardLink); }
TEST(PlantedDumpMove, EmptyDirectoryAtTheMovedPathIsReplaced) { DumpMoveOnto(Kind::kDirectory); }

// Before: a directory at the moved path (the rename cannot replace one)
// made every dump and read give "0 hosts" with success. A directory with
// contents cannot be removed safely: the dump reports it at once, the
// reader too, and the tool says what is in the way.
TEST(PlantedDump, DirectoryWithContentsIsReportedNotTakenForNoHosts) {
    RunInSandbox(TwoCards(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            const pid_t daemon = lprb_test::StartDaemonStandIn();
            Script script({{Good(kCard0), Good(kNotLocal)}});
            for (const char *path : {kMoved, kList}) {
                SCOPED_TRACE(path);
                ASSERT_EQ(0, ::mkdir(path, 0755));
                ASSERT_TRUE(WriteAll(std::string(path) + "/x", "x"));
                DVLIBCErrSet(kUntouched);
                EXPECT_EQ(-1, DUVOLPRBDumpHost());
                EXPECT_EQ(DVLIBC_ERR_INTHEWAY, DVLIBCErrGet());
                EXPECT_EQ(0, hostlist_test::gScript.calls) << "a query went out";
                const auto texts = log.TakeTexts();
                ASSERT_EQ(1u, texts.size());
                EXPECT_TRUE(hostlist_test::Matches(
                    texts[0], "socket_lprb_dump_host\\([0-9]+\\): " + std::string(path) +
                                  " is in the way of the host list: a directory that is not "
                                  "empty"))
                    << texts[0];
#ifdef LANPROBE_HOSTS_CMD
                EXPECT_NE(lanprobe_hosts::InTheWay().find(std::string(path) + " is a directory"),
                          std::string::npos)
                    << lanprobe_hosts::InTheWay();
#endif
                if (path == kMoved) {
                    DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
                    DVLIBCErrSet(kUntouched);
                    EXPECT_EQ(-1, DUVOLPRBGet2Hash(&hash));
                    EXPECT_EQ(DVLIBC_ERR_INTHEWAY, DVLIBCErrGet());
                    DVLIBCSzHashFree(hash);
                    log.Take();
                }
                EXPECT_TRUE(S_ISDIR(Take(path).mode));
                ASSERT_EQ(0, ::unlink((std::string(path) + "/x").c_str()));
                ASSERT_EQ(0, ::rmdir(path));
            }
#ifdef LANPROBE_HOSTS_CMD
            // The tool: what is in the way, exit 1, not "0 hosts".
            ASSERT_EQ(0, ::mkdir(kMoved, 0755));
            ASSERT_TRUE(WriteAll(std::string(kMoved) + "/x", "x"));
            char *outBuf = nullptr, *errBuf = nullptr;
            size_t outSize = 0, errSize = 0;
            std::FILE *out = open_memstream(&outBuf, &outSize);
            std::FILE *err = open_memstream(&errBuf, &errSize);
            lanprobe_hosts::HostsOptions refresh;
            refresh.refresh = true;
            EXPECT_EQ(1, lanprobe_hosts::RunHosts(refresh, out, err));
            std::fclose(out);
            std::fclose(err);
            const std::string errText(errBuf, errSize);
            EXPECT_EQ("", std::string(outBuf, outSize));
            EXPECT_EQ(
                "lanprobe hosts: something is in the way of the host list: "
                "/tmp/duvohosts.list.tmp is a directory (remove it and run again)\n",
                errText);
            std::free(outBuf);
            std::free(errBuf);
            log.Take();
#endif
            lprb_test::StopProcess(daemon);
        });
    });
}

// Before: any process named "lanprobed" (another user's, say) made the dump
// skip starting the daemon, and the road then gave "0 hosts". The daemon
// runs when its pid file is write-locked, and only then.
TEST(PlantedDump, AProcessNamedLanprobedIsNoDaemon) {
    RunInSandbox(TwoCards(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            const pid_t impostor = lprb_test::StartNamedProcess("lanprobed");
            ASSERT_EQ(1, DVLIBCIsProcAlive("lanprobed"));
            // A read lock on a pid file naming a live process: anyone who may
            // read the file can take one.
            ASSERT_TRUE(WriteAll(kPidFile, std::to_string(impostor) + "\n"));
            const int fd = ::open(kPidFile, O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(0, ::fcntl(fd, F_OFD_SETLK, &lock));
            EXPECT_EQ(0, DVLIBCPidFileLocked(kPidFile));

            DUVOTestSetDaemonPath("/bin/false");
            Script script({{Good(kCard0)}});
            ::unlink(kPidFile);  // the started "daemon" writes none
            EXPECT_EQ(-1, DUVOLPRBDumpHost());
            const auto texts = log.TakeTexts();
            ASSERT_FALSE(texts.empty());
            EXPECT_TRUE(hostlist_test::Matches(
                texts[0],
                "socket_lprb_dump_host\\([0-9]+\\): lanprobed daemon is not running "
                "\\.\\.\\.\\."))
                << texts[0];
            EXPECT_EQ(0, hostlist_test::gScript.calls) << "a query went out";
            ::close(fd);

            // A write lock is a daemon; a link to a locked file is not.
            const pid_t daemon = lprb_test::StartDaemonStandIn();
            EXPECT_EQ(1, DVLIBCPidFileLocked(kPidFile));
            ASSERT_EQ(0, ::symlink(kPidFile, "/tmp/pid-link"));
            EXPECT_EQ(0, DVLIBCPidFileLocked("/tmp/pid-link"));
            EXPECT_EQ(0, DVLIBCPidFileLocked("/tmp/absent.pid"));
            EXPECT_EQ(0, DVLIBCPidFileLocked(nullptr));
            lprb_test::StopProcess(daemon);
            EXPECT_EQ(0, DVLIBCPidFileLocked(kPidFile));
            lprb_test::StopProcess(impostor);
        });
    });
}

}  // namespace
