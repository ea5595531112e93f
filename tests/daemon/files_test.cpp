// The host list's atomic replacement and when it is written, and the pid
// file, in a scratch directory of their own.
#include "files.h"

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

#include "lanprobe.h"
#include "log_capture.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using lanprobed::ListFile;
using lanprobed::ListWriter;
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

// ---- ListWriter: when the list is written (the table's contents stand in
// as a text; times are the caller's).

class ListWriterTest : public ScratchDir {
protected:
    ListWriter Make(bool keepList = false, const std::string &name = "duvohosts.list") {
        return ListWriter(Path(name), 200ms, keepList, capture_.log());
    }
    // A pass over a table that holds `contents` (empty: no host).
    void Pass(ListWriter &w, ListWriter::Clock::time_point now) {
        w.OnPass(now, contents_.empty(), [this] { return contents_; });
    }
    std::string List() { return Read(Path("duvohosts.list")); }
    bool ListExists() { return fs::exists(fs::symlink_status(Path("duvohosts.list"))); }

    lprb_test::LogCapture capture_;
    std::string contents_;
    ListWriter::Clock::time_point t0_ = ListWriter::Clock::time_point{} + 1h;
};

TEST_F(ListWriterTest, AChangeIsWrittenAtOnceTheNextAfterTheGapNothingWithoutOne) {
    ListWriter w = Make();
    contents_ = "one\n";
    w.MarkChanged();
    Pass(w, t0_);
    EXPECT_EQ(List(), "one\n");
    contents_ = "one\ntwo\n";
    w.MarkChanged();
    Pass(w, t0_ + 10ms);  // held back
    EXPECT_TRUE(w.WriteHeld());
    EXPECT_EQ(w.writes(), 1u);
    EXPECT_EQ(List(), "one\n");
    Pass(w, t0_ + 250ms);  // the next pass after the gap writes it
    EXPECT_FALSE(w.WriteHeld());
    EXPECT_EQ(List(), "one\ntwo\n");
    // No change, no write.
    Pass(w, t0_ + 1s);
    Pass(w, t0_ + 2s);
    EXPECT_EQ(w.writes(), 2u);
}

TEST_F(ListWriterTest, ListMovedAwayOrRecreatedByTheDumpIsWrittenAgain) {
    ListWriter w = Make();
    contents_ = "one\n";
    w.MarkChanged();
    Pass(w, t0_);
    fs::rename(Path("duvohosts.list"), Path("duvohosts.list.tmp"));
    Pass(w, t0_ + 1s);
    EXPECT_EQ(List(), "one\n");  // a new list, without waiting for a change
    // The dump creates an empty list before its query: it gets the table too.
    fs::remove(Path("duvohosts.list"));
    { std::ofstream(Path("duvohosts.list")); }
    Pass(w, t0_ + 2s);
    EXPECT_EQ(List(), "one\n");
    EXPECT_EQ(Read(Path("duvohosts.list.tmp")), "one\n");  // the moved copy is left alone
    EXPECT_EQ(w.writes(), 3u);
}

TEST_F(ListWriterTest, EmptyTableCreatesNoListButEmptiesOneThatIsThere) {
    ListWriter w = Make();
    Pass(w, t0_);
    w.MarkChanged();  // a table emptied (cleared, expired) before any list
    Pass(w, t0_ + 1s);
    EXPECT_FALSE(ListExists());
    EXPECT_FALSE(w.WriteHeld());
    EXPECT_EQ(w.writes(), 0u);
    contents_ = "one\n";
    w.MarkChanged();
    Pass(w, t0_ + 2s);
    contents_.clear();
    w.MarkChanged();
    Pass(w, t0_ + 3s);
    EXPECT_TRUE(ListExists());
    EXPECT_EQ(List(), "");
    // Moved away while empty: not made again.
    fs::rename(Path("duvohosts.list"), Path("duvohosts.list.tmp"));
    Pass(w, t0_ + 4s);
    EXPECT_FALSE(ListExists());
}

// A daemon of its own user keeps a list at all times: one at the first pass,
// and a new one at the next pass after the dump moved it aside.
TEST_F(ListWriterTest, KeptListExistsEvenWhenTheTableIsEmpty) {
    ListWriter w = Make(true);
    Pass(w, t0_);
    EXPECT_TRUE(ListExists());
    EXPECT_EQ(List(), "");
    ASSERT_EQ(::rename(Path("duvohosts.list").c_str(), Path("duvohosts.list.tmp").c_str()), 0);
    Pass(w, t0_ + 1s);
    EXPECT_TRUE(ListExists());
    EXPECT_EQ(List(), "");
}

TEST_F(ListWriterTest, WriteFailureIsLoggedAndRetriedAfterTheGap) {
    ListWriter w = Make(false, "sub/duvohosts.list");
    contents_ = "one\n";
    w.MarkChanged();
    Pass(w, t0_);
    EXPECT_TRUE(capture_.contains(LPRB_LOG_ERR, "host list not written")) << capture_.dump();
    EXPECT_TRUE(w.WriteHeld());
    fs::create_directory(Path("sub"));
    Pass(w, t0_ + 100ms);  // within the gap: not yet
    EXPECT_FALSE(fs::exists(Path("sub/duvohosts.list")));
    Pass(w, t0_ + 1s);
    EXPECT_EQ(Read(Path("sub/duvohosts.list")), "one\n");
    EXPECT_FALSE(w.WriteHeld());
}

}  // namespace
