// Planted files against the library: the reader (DUVOLPRBGet2Hash) and the
// dump (DUVOLPRBDumpHost), in a sandbox with private /tmp and /var/run.
//
//  planted at the moved list (the reader):
//   symlink, dangling symlink  not followed, not deleted: 0, OPENFILE
//   hard link to a file        read (it is a regular file of ours); only the
//                              link's name is deleted, the file stays intact
//   FIFO, directory            not opened for reading, no block: 0, OPENFILE
//   file of another owner      not read (a forged list), not deleted: 0, OPENFILE
//   sparse 1 GiB file          over the list bound: deleted unread, -1
//   NUL bytes                  a line is read up to its first NUL
//   lines of 1 MiB             read; keys cut to 1023 bytes, values whole
//   no final newline           the last line counts like the others
//  planted at the list (the dump's create): nothing is opened, followed,
//   truncated or written, a dangling link's target is not created
//  planted at the moved list (the dump's move, 10 s each): a link of either
//   kind is replaced by the list, its target unchanged; a directory stays
//   and the list with it (the reader then finds no list)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "../socket/host_list_test_util.h"
#include "lanprobe.h"
#include "planted.h"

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
        {Kind::kSymlink, 0, DVLIBC_ERR_OPENFILE, true, {}},
        {Kind::kDanglingLink, 0, DVLIBC_ERR_OPENFILE, true, {}},
        {Kind::kHardLink, 1, kUntouched, false, {{"victim(v)", "v"}}},
        {Kind::kFifo, 0, DVLIBC_ERR_OPENFILE, true, {}},
        {Kind::kDirectory, 0, DVLIBC_ERR_OPENFILE, true, {}},
        {Kind::kOtherOwner, 0, DVLIBC_ERR_OPENFILE, true, {}},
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
                    GTEST_SKIP() << "no second uid to own the planted list: " << why;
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
    EXPECT_EQ(before, Take(kList)) << Describe(Take(kList));
    EXPECT_EQ(victim, Take(kVictim));
    EXPECT_FALSE(Take(kDanglingTarget).exists);
    EXPECT_FALSE(Take(kMoved).exists);
    log.Take();
    Clear(kList);
    return true;
}

// Every kind but the file of another owner (its own test below).
TEST(PlantedDump, NothingPlantedAtTheListIsOpenedOrChanged) {
    RunInSandbox(TwoCards(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            const pid_t daemon = lprb_test::StartNamedProcess("lanprobed");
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

TEST(PlantedDump, FileOfAnotherOwnerAtTheListIsNotOpenedOrChanged) {
    RunInSandbox(TwoCards(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            const pid_t daemon = lprb_test::StartNamedProcess("lanprobed");
            Script script({{Good(kCard0), Good(kNotLocal)}});
            std::string why;
            const bool planted = CheckDumpCreate(Kind::kOtherOwner, log, &why);
            lprb_test::StopProcess(daemon);
            if (!planted) GTEST_SKIP() << "no second uid to own the planted list: " << why;
        });
    });
}

// The move after the 10 s wait; one case each so that they run side by side.
void DumpMoveOnto(Kind kind) {
    RunInSandbox(TwoCards(), [kind](Sandbox &) {
        RunIsolated([kind](SyslogCapture &) {
            const pid_t daemon = lprb_test::StartNamedProcess("lanprobed");
            ASSERT_EQ("", Plant(kind, kMoved));
            const Snap victim = Take(kVictim);
            const Snap planted = Take(kMoved);
            EXPECT_EQ(0, DUVOLPRBDumpHost());
            EXPECT_EQ(victim.text, Take(kVictim).text);
            EXPECT_EQ(victim.ino, Take(kVictim).ino);
            const Snap moved = Take(kMoved);
            if (kind == Kind::kDirectory) {
                // A file is not moved onto a directory: both stay.
                EXPECT_EQ(planted, moved);
                EXPECT_TRUE(S_ISREG(Take(kList).mode));
                DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
                ASSERT_NE(nullptr, hash);
                DVLIBCErrSet(kUntouched);
                EXPECT_EQ(0, DUVOLPRBGet2Hash(&hash));
                EXPECT_EQ(DVLIBC_ERR_OPENFILE, DVLIBCErrGet());
                DVLIBCSzHashFree(hash);
            } else {
                // The name now holds the dump's own list (new, empty).
                EXPECT_TRUE(S_ISREG(moved.mode)) << Describe(moved);
                EXPECT_NE(victim.ino, moved.ino);
                EXPECT_EQ(0, moved.size);
                EXPECT_EQ(1u, moved.nlink);
                EXPECT_EQ(1u, Take(kVictim).nlink);
                EXPECT_FALSE(Take(kList).exists);
            }
            lprb_test::StopProcess(daemon);
        });
    });
}

TEST(PlantedDumpMove, SymlinkAtTheMovedPathIsReplacedNotFollowed) { DumpMoveOnto(Kind::kSymlink); }
TEST(PlantedDumpMove, HardLinkAtTheMovedPathIsReplacedNotWritten) { DumpMoveOnto(Kind::kHardLink); }
TEST(PlantedDumpMove, DirectoryAtTheMovedPathKeepsTheList) { DumpMoveOnto(Kind::kDirectory); }

}  // namespace
