// The host list's atomic replacement, the pid file, and the collector's
// write policy, in a scratch directory of their own.
#include "files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "collector.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using lanprobed::Collector;
using lanprobed::ListFile;
using lanprobed::PidFile;
using namespace std::chrono_literals;

using lprb_test::ScratchDir;

using ListFileTest = ScratchDir;

// Two replacements in a row show that the second text stands alone and is not appended to the
// first. The directory then has one name in it, so the temporary file was renamed into place and
// not left beside the list.
TEST_F(ListFileTest, ReplaceWritesWholeContentsAndLeavesNoTemporaryFile) {
    ListFile list(Path("duvohosts.list"));
    std::string error;
    ASSERT_TRUE(list.Replace("1,240,a,b,c\n", &error)) << error;
    ASSERT_TRUE(list.Replace("2,240,a,b,c\n3,240,d,e,f\n", &error)) << error;
    EXPECT_EQ(Read(Path("duvohosts.list")), "2,240,a,b,c\n3,240,d,e,f\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"duvohosts.list"});
    struct stat st {};
    ASSERT_EQ(::stat(Path("duvohosts.list").c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once. The expected
    // mode follows the caller's mask: under 022 it is 0644, under 077 it is 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// Writing through the link would change the victim, so both ends are checked: the victim keeps its
// text, and the list path is a plain file afterwards.
TEST_F(ListFileTest, SymlinkAtTheListPathIsReplacedNotFollowed) {
    const std::string victim = Path("victim");
    { std::ofstream(victim) << "precious\n"; }
    ASSERT_EQ(::symlink(victim.c_str(), Path("duvohosts.list").c_str()), 0);
    ListFile list(Path("duvohosts.list"));
    // Something exists at the path, but this object has not written it, and that is enough to be
    // stale.
    EXPECT_TRUE(list.Stale());
    std::string error;
    ASSERT_TRUE(list.Replace("1,240,a,b,c\n", &error)) << error;
    EXPECT_EQ(Read(victim), "precious\n");
    EXPECT_FALSE(fs::is_symlink(Path("duvohosts.list")));
    EXPECT_EQ(Read(Path("duvohosts.list")), "1,240,a,b,c\n");
}

// Exists() asks whether the name is there, Stale() whether the file there is the one this object
// last put in place. The test walks through the three cases: nothing written yet, our file moved
// away, and a foreign file under our name.
TEST_F(ListFileTest, StaleWhenMovedAwayOrReplaced) {
    ListFile list(Path("duvohosts.list"));
    EXPECT_TRUE(list.Stale());
    EXPECT_FALSE(list.Exists());
    std::string error;
    ASSERT_TRUE(list.Replace("x\n", &error)) << error;
    EXPECT_FALSE(list.Stale());
    EXPECT_TRUE(list.Exists());
    fs::rename(Path("duvohosts.list"), Path("duvohosts.list.tmp"));  // what the dump does
    EXPECT_TRUE(list.Stale());
    EXPECT_FALSE(list.Exists());
    { std::ofstream(Path("duvohosts.list")); }  // the dump's fresh empty list
    // A check of the name alone would miss this case: the file is there, yet it is not ours and
    // has none of our text.
    EXPECT_TRUE(list.Stale());
    EXPECT_TRUE(list.Exists());
}

// There are two ways to fail: the directory for the new file is missing, or the final rename is
// refused. Both must return false, and neither may leave a temporary file behind.
TEST_F(ListFileTest, FailureSaysWhyAndLeavesNothing) {
    ListFile list(Path("missing-dir/duvohosts.list"));
    std::string error;
    EXPECT_FALSE(list.Replace("x\n", &error));
    EXPECT_NE(error.find("missing-dir"), std::string::npos) << error;
    EXPECT_TRUE(Names().empty());
    // A directory at the list path: the rename fails, the temporary goes.
    fs::create_directory(Path("duvohosts.list"));
    // The child keeps the directory from being empty, so it could not be cleared out of the way
    // with a plain rmdir either.
    fs::create_directory(Path("duvohosts.list/sub"));
    ListFile blocked(Path("duvohosts.list"));
    EXPECT_FALSE(blocked.Replace("x\n", &error));
    EXPECT_EQ(Names(), std::vector<std::string>{"duvohosts.list"});
}

using PidFileTest = ScratchDir;

TEST_F(PidFileTest, HoldsThePidIsExclusiveAndIsRemoved) {
    const std::string path = Path("lanprobed.pid");
    {
        std::string error;
        auto pid = PidFile::Acquire(path, &error);
        ASSERT_TRUE(pid) << error;
        // Two writes of different length catch a missing truncation: "17\n" laid over "4242\n"
        // would leave "17\n2\n".
        ASSERT_TRUE(pid->Write(4242, &error)) << error;
        ASSERT_TRUE(pid->Write(::getpid(), &error)) << error;  // shorter or longer: replaced whole
        EXPECT_EQ(Read(path), std::to_string(::getpid()) + "\n");

        // Both attempts come from one process, where classic fcntl record locks do not conflict
        // with each other. The refusal therefore needs a lock that belongs to the open file and
        // not to the process.
        auto second = PidFile::Acquire(path, &error);
        EXPECT_FALSE(second);
        EXPECT_NE(error.find("another lanprobed"), std::string::npos) << error;
        // The message names the pid written above, so a user can see which process holds the file.
        EXPECT_NE(error.find(std::to_string(::getpid())), std::string::npos) << error;
    }
    // The handle went out of scope at the closing brace, and its destructor took the file away.
    EXPECT_FALSE(fs::exists(path));
}

// Nobody holds a lock on this file, so the number in it does not count, whether or not such a
// process exists. The new text is also shorter than the old, so a leftover tail would show.
TEST_F(PidFileTest, StalePidFileIsTakenOver) {
    const std::string path = Path("lanprobed.pid");
    { std::ofstream(path) << "999999\n"; }
    std::string error;
    auto pid = PidFile::Acquire(path, &error);
    ASSERT_TRUE(pid) << error;
    ASSERT_TRUE(pid->Write(123, &error));
    EXPECT_EQ(Read(path), "123\n");
}

// A read lock is what any user who may read the pid file can take: it
// neither keeps the daemon out nor passes for one.
TEST_F(PidFileTest, AReadLockOfAnotherReaderDoesNotKeepTheDaemonOut) {
    const std::string path = Path("lanprobed.pid");
    { std::ofstream(path) << "999999\n"; }
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The zeroed fields matter: open file description locks require l_pid to be 0, and l_len 0
    // means up to the end of the file, however long it grows.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(reader, F_OFD_SETLK, &lock));
    // The reader keeps the old file open, so its inode number cannot be given to a new file while
    // the test runs. That makes the comparison of inode numbers below reliable.
    struct stat before {};
    ASSERT_EQ(0, ::fstat(reader, &before));
    std::string error;
    auto pid = PidFile::Acquire(path, &error);
    ASSERT_TRUE(pid) << error;
    ASSERT_TRUE(pid->Write(123, &error)) << error;
    EXPECT_EQ(Read(path), "123\n");
    struct stat now {};
    ASSERT_EQ(0, ::stat(path.c_str(), &now));
    EXPECT_NE(before.st_ino, now.st_ino);  // a new file took the name
    // The daemon's lock is a write lock of the whole file.
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    // F_OFD_GETLK takes no lock. It overwrites the request with a lock that would conflict, or
    // sets F_UNLCK if there is none. Asking for a write lock makes a read lock conflict too, so
    // the type that comes back tells which kind is held.
    ASSERT_EQ(0, ::fcntl(probe, F_OFD_GETLK, &want));
    EXPECT_EQ(F_WRLCK, want.l_type);
    ::close(probe);
    ::close(reader);
}

// The link is refused even though its target is a regular file, and the target keeps its text. The
// FIFO has no peer, and a plain open of one can block, so Acquire must return with an error and
// not hang.
TEST_F(PidFileTest, RefusesLinksAndNonRegularFiles) {
    const std::string victim = Path("victim");
    { std::ofstream(victim) << "precious\n"; }
    ASSERT_EQ(::symlink(victim.c_str(), Path("link.pid").c_str()), 0);
    std::string error;
    EXPECT_FALSE(PidFile::Acquire(Path("link.pid"), &error));
    EXPECT_EQ(Read(victim), "precious\n");
    ASSERT_EQ(::mkfifo(Path("fifo.pid").c_str(), 0600), 0);
    EXPECT_FALSE(PidFile::Acquire(Path("fifo.pid"), &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// The handle is still alive when its file is deleted and another one takes the name. Its
// destructor has to compare the file and not just the path, or it would delete what someone else
// wrote.
TEST_F(PidFileTest, AFileThatReplacedOursIsNotRemoved) {
    const std::string path = Path("lanprobed.pid");
    {
        std::string error;
        auto pid = PidFile::Acquire(path, &error);
        ASSERT_TRUE(pid) << error;
        fs::remove(path);
        { std::ofstream(path) << "someone else\n"; }
    }
    EXPECT_EQ(Read(path), "someone else\n");
}

// ---- Collector: when the list is written.

void SetText(char *dst, size_t size, const std::string &text) {
    // Clearing first and copying at most size - 1 bytes leaves a terminating zero, and longer text
    // is cut. The size must be at least 1, because size - 1 would wrap around at 0.
    std::memset(dst, 0, size);
    std::memcpy(dst, text.data(), std::min(size - 1, text.size()));
}

// Builds an answer the collector accepts unless a test spoils one field. 0x01020000 is 16908288 in
// decimal, so the defaults give list lines such as "7,16908288,nas1,02:00:00:00:00:01,v1".
LPRB_NASINFO Answer(const std::string &mac, const std::string &name, uint32_t model = 7) {
    LPRB_NASINFO info{};
    info.ulField54 = model;
    info.ulFieldA4 = 0x01020000;
    SetText(info.szField11, sizeof info.szField11, name);
    SetText(info.szMacAddr, sizeof info.szMacAddr, mac);
    SetText(info.szField19, sizeof info.szField19, "v1");
    return info;
}

// The collector takes the time as an argument, so these tests move the clock by passing later
// offsets of t0_ and never sleep.
class CollectorTest : public ScratchDir {
protected:
    Collector Make(Collector::Clock::duration expire = 10min, bool keepList = false) {
        Collector::Config config;
        config.listPath = Path("duvohosts.list");
        config.expire = expire;
        config.keepList = keepList;
        return Collector(config, capture_.log());
    }
    std::string List() { return Read(Path("duvohosts.list")); }
    // symlink_status does not follow links, so even a dangling link at the list path would count
    // as a list.
    bool ListExists() { return fs::exists(fs::symlink_status(Path("duvohosts.list"))); }

    lprb_test::LogCapture capture_;
    // An hour past the epoch keeps the test times apart from a default time_point.
    Collector::Clock::time_point t0_ = Collector::Clock::time_point{} + 1h;
};

TEST_F(CollectorTest, FirstAnswerIsWrittenAtOnceLaterOnesAfterTheGap) {
    Collector c = Make();
    c.OnRecord(Answer("02:00:00:00:00:02", "nas2"), t0_);
    EXPECT_EQ(List(), "7,16908288,nas2,02:00:00:00:00:02,v1\n");
    // The write at t0_ has just happened, so this record only enters the table. The pass at 20 ms
    // is still inside the gap, and the one at 250 ms is past it.
    c.OnRecord(Answer("02:00:00:00:00:01", "nas1"), t0_ + 10ms);  // held back
    c.OnPass(t0_ + 20ms);
    EXPECT_EQ(c.writes(), 1u);
    c.OnPass(t0_ + 250ms);  // the next pass after the gap writes it
    // nas1 was heard second but comes first: the lines follow the table's order, not the order of
    // arrival.
    EXPECT_EQ(List(),
              "7,16908288,nas1,02:00:00:00:00:01,v1\n7,16908288,nas2,02:00:00:00:00:02,v1\n");
    // Hearing the same again changes nothing and writes nothing.
    c.OnRecord(Answer("02:00:00:00:00:01", "nas1"), t0_ + 1s);
    c.OnPass(t0_ + 2s);
    EXPECT_EQ(c.writes(), 2u);
    // A changed record is a new line.
    c.OnRecord(Answer("02:00:00:00:00:01", "nas1-renamed"), t0_ + 3s);
    // No OnPass is needed here: the last write was at 250 ms, so the gap is long over and OnRecord
    // writes by itself.
    EXPECT_NE(List().find("nas1-renamed"), std::string::npos);
}

TEST_F(CollectorTest, ListMovedAwayOrRecreatedByTheDumpIsWrittenAgain) {
    Collector c = Make();
    c.OnRecord(Answer("02:00:00:00:00:01", "nas1"), t0_);
    const std::string full = List();
    fs::rename(Path("duvohosts.list"), Path("duvohosts.list.tmp"));
    // The table has not changed since the last write. The pass writes only because it finds that
    // its file is no longer at the path.
    c.OnPass(t0_ + 1s);
    EXPECT_EQ(List(), full);  // a new list, without waiting for an answer
    // The dump creates an empty list before its query: it gets the table too.
    fs::remove(Path("duvohosts.list"));
    { std::ofstream(Path("duvohosts.list")); }
    // The list exists this time but is a different, empty file, so a mere check for existence
    // would leave it empty.
    c.OnPass(t0_ + 2s);
    EXPECT_EQ(List(), full);
    EXPECT_EQ(Read(Path("duvohosts.list.tmp")), full);  // the moved copy is left alone
}

TEST_F(CollectorTest, EmptyTableCreatesNoList) {
    Collector c = Make();
    c.OnPass(t0_);
    // Clearing a table that is already empty must not count as a change, or the next pass would
    // create an empty list.
    c.Clear();
    c.OnPass(t0_ + 1s);
    EXPECT_FALSE(ListExists());
    EXPECT_EQ(c.writes(), 0u);
}

// A daemon of its own user keeps a list at all times: one at the first pass,
// and a new one at the next pass after the dump moved it aside.
TEST_F(CollectorTest, KeptListExistsEvenWhenTheTableIsEmpty) {
    Collector c = Make(10min, true);
    // There is no record to write, so keepList alone makes this pass create the file.
    c.OnPass(t0_);
    EXPECT_TRUE(ListExists());
    EXPECT_EQ(List(), "");
    ASSERT_EQ(::rename(Path("duvohosts.list").c_str(), Path("duvohosts.list.tmp").c_str()), 0);
    c.OnPass(t0_ + 1s);
    EXPECT_TRUE(ListExists());
    EXPECT_EQ(List(), "");
}

TEST_F(CollectorTest, ClearAndExpiryEmptyTheList) {
    Collector c = Make(60s);
    c.OnRecord(Answer("02:00:00:00:00:01", "nas1"), t0_);
    c.OnRecord(Answer("02:00:00:00:00:02", "nas2"), t0_ + 30s);
    c.OnPass(t0_ + 31s);
    // With an expiry of 60 s, nas1 was last heard 61 s ago and goes, while nas2 was heard 31 s ago
    // and stays.
    c.OnPass(t0_ + 61s);  // nas1 expired
    EXPECT_EQ(List(), "7,16908288,nas2,02:00:00:00:00:02,v1\n");
    c.Clear();
    c.OnPass(t0_ + 62s);
    // A list that was once written is emptied and not deleted, unlike the list of a collector that
    // never had a host.
    EXPECT_TRUE(ListExists());
    EXPECT_EQ(List(), "");
}

TEST_F(CollectorTest, UnusableAnswersAreDroppedWithAReason) {
    Collector c = Make();
    c.OnRecord(Answer("", "nomac"), t0_);
    c.OnRecord(Answer("02:00:00:00:00:01", "zero-model", 0), t0_ + 1s);
    LPRB_NASINFO low = Answer("02:00:00:00:00:02", "low");
    // One below the limit of 240 that the log line names.
    low.ulFieldA4 = 239;
    c.OnRecord(low, t0_ + 2s);
    c.OnPass(t0_ + 3s);
    EXPECT_TRUE(c.table().empty());
    EXPECT_FALSE(ListExists());
    EXPECT_TRUE(capture_.contains(LPRB_LOG_DEBUG, "without a MAC address")) << capture_.dump();
    EXPECT_TRUE(capture_.contains(LPRB_LOG_DEBUG, "model number")) << capture_.dump();
    EXPECT_TRUE(capture_.contains(LPRB_LOG_DEBUG, "below 240")) << capture_.dump();
}

TEST_F(CollectorTest, AnswersWhoseMacIsNoMacTextAreCountedAndDropped) {
    Collector c = Make();
    // Before: name "a" + MAC "key(dup)" and name "a(key" + MAC "dup)" made
    // the one list key "a(key(dup))".
    c.OnRecord(Answer("key(dup)", "a"), t0_);
    c.OnRecord(Answer("dup)", "a(key"), t0_);
    c.OnRecord(Answer("02:00:00:00:00:01\x1b[2J", "esc"), t0_);
    c.OnRecord(Answer("", "nomac"), t0_);
    EXPECT_TRUE(c.table().empty());
    // Four records are dropped but three are counted: the empty MAC has a reason of its own and is
    // not a bad text.
    EXPECT_EQ(c.counters().badMac, 3u);
    EXPECT_TRUE(capture_.contains(LPRB_LOG_DEBUG, "\"key(dup)\" is no MAC address"))
        << capture_.dump();
    // The text is escaped in the log line.
    EXPECT_TRUE(capture_.contains(LPRB_LOG_DEBUG, "02:00:00:00:00:01\\x1b[2J")) << capture_.dump();
    // A raw escape byte from the network could drive the terminal of whoever reads the log, so
    // only its printed form may appear.
    EXPECT_FALSE(capture_.contains(LPRB_LOG_DEBUG, "\x1b")) << capture_.dump();
}

TEST_F(CollectorTest, NewHostsEnterAtTheAdmissionRate) {
    Collector::Config config;
    config.listPath = Path("duvohosts.list");
    config.admitBurst = 4;
    config.admitPerSecond = 2;
    Collector c(config, capture_.log());
    // Pads to two digits, so mac(3) ends in ":03". It holds for 0 to 99.
    auto mac = [](int i) {
        return "02:00:00:00:01:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    };
    // Ten new hosts arrive at the same instant: the burst lets 4 in and the other 6 are refused.
    for (int i = 0; i < 10; ++i) c.OnRecord(Answer(mac(i), "h"), t0_);
    EXPECT_EQ(c.table().size(), 4u);
    EXPECT_EQ(c.counters().refusedRate, 6u);
    // Known hosts are always heard; a second later two more may enter.
    c.OnRecord(Answer(mac(0), "renamed"), t0_ + 100ms);
    EXPECT_NE(c.table().Contents().find("renamed"), std::string::npos);
    // One second at 2 a second allows two more, so of these five hosts two enter and the table
    // grows from 4 to 6.
    for (int i = 10; i < 15; ++i) c.OnRecord(Answer(mac(i), "h"), t0_ + 1s);
    EXPECT_EQ(c.table().size(), 6u);
    EXPECT_EQ(c.counters().added, 6u);
    EXPECT_TRUE(capture_.contains(LPRB_LOG_DEBUG, "new hosts a second")) << capture_.dump();
}

TEST_F(CollectorTest, MacConflictIsCountedAndLogged) {
    Collector c = Make();
    LPRB_SOURCE real{};
    real.ulAddr = htonl(0xc6120002);
    real.nIfIndex = 2;
    std::snprintf(real.szIfName, sizeof real.szIfName, "veth0");
    // The copy keeps the interface and changes only the address, so the conflict rests on the
    // sender's address alone.
    LPRB_SOURCE spoofer = real;
    spoofer.ulAddr = htonl(0xc6120009);
    c.OnRecord(Answer("02:00:00:00:00:01", "nas1"), t0_, &real);
    c.OnRecord(Answer("02:00:00:00:00:01", "evil"), t0_ + 1s, &spoofer);
    EXPECT_EQ(c.counters().macConflicts, 1u);
    EXPECT_TRUE(capture_.contains(LPRB_LOG_ERR,
                                  "MAC conflict: 02:00:00:00:00:01 answered from 198.18.0.2 on "
                                  "veth0 and from 198.18.0.9 on veth0"))
        << capture_.dump();
    c.OnPass(t0_ + 2s);
    EXPECT_NE(List().find("evil"), std::string::npos);  // the newer answer is kept
}

TEST_F(CollectorTest, WriteFailureIsLoggedAndRetried) {
    Collector::Config config;
    config.listPath = Path("sub/duvohosts.list");
    Collector c(config, capture_.log());
    // The parent directory is missing, so this write fails. The record stays in the table, and a
    // later pass writes it without a new answer once the directory exists.
    c.OnRecord(Answer("02:00:00:00:00:01", "nas1"), t0_);
    EXPECT_TRUE(capture_.contains(LPRB_LOG_ERR, "host list not written")) << capture_.dump();
    fs::create_directory(Path("sub"));
    c.OnPass(t0_ + 1s);
    EXPECT_EQ(Read(Path("sub/duvohosts.list")), "7,16908288,nas1,02:00:00:00:00:01,v1\n");
}

}  // namespace
