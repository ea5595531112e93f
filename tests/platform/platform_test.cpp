// The platform layer's own calls: strings, lists, hash, error code, files and
// processes, on this machine's real /proc and a scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "duvo_platform.h"
#include "duvo_platform_test.h"
#include "isolated.h"

namespace {

using lprb_test::Exists;
using lprb_test::ReadText;
using lprb_test::StartNamedProcess;
using lprb_test::StopProcess;
using lprb_test::WriteText;

// A fresh directory under the build tree, removed with its files.
class Scratch {
public:
    // mkdtemp rewrites the X's in place, so it needs a writable buffer ending in NUL. On failure
    // dir_ stays empty, which tests check through Ok() before using a path.
    Scratch() {
        std::string tmpl = std::string(LANPROBE_BINARY_DIR) + "/platform-scratch-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
    }
    ~Scratch() {
        // Names that were never created, or were moved away, just make unlink fail, which is
        // ignored. rmdir needs an empty directory, so a test that makes a subdirectory must remove
        // it itself.
        for (const auto &f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // Creates nothing: it only records the name for removal. Files made in the directory without
    // going through here would keep it from being removed.
    std::string Path(const std::string &name) {
        files_.insert(dir_ + "/" + name);
        return dir_ + "/" + name;
    }
    bool Ok() const { return !dir_.empty(); }

private:
    std::string dir_;
    std::set<std::string> files_;
};

// Copies the pieces out, so the result stays valid after the list is changed or freed.
std::vector<std::string> Pieces(const DVLIBC_SZLIST *list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < DVLIBCSzListCount(list); ++i)
        out.emplace_back(DVLIBCSzListGet(list, static_cast<uint32_t>(i)));
    return out;
}

// Reads bytes 12 to 15 of the hash record directly, which ties the tests to a layout with a 32-bit
// entry count there. Moving that field breaks them even if DVLIBCSzHashCount stays right.
uint32_t FourthWord(const DVLIBC_SZHASH *hash) {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char *>(hash) + 12, sizeof word);
    return word;
}

TEST(PlatformStrings, TrimSpaceRemovesWhiteSpaceAtBothEnds) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"7,250,a,b,x", "7,250,a,b,x"},
        {"  a b \t\r\n", "a b"},
        {"\v\f x", "x"},
        {"", ""},
        {" \t\n ", ""},
        {"a\n\nb", "a\n\nb"},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        // The trim works in place and returns the new length: "  a b \t\r\n" becomes "a b" and
        // gives 3, as the inner space stays.
        EXPECT_EQ(static_cast<int32_t>(std::strlen(c.out)), DVLIBCStrTrimSpace(buf.data(), 0))
            << '"' << c.in << '"';
        // The std::string keeps its old size after the trim, so the comparison goes through
        // c_str() and stops at the new NUL.
        EXPECT_STREQ(c.out, buf.c_str()) << '"' << c.in << '"';
    }
    char text[] = " x ";
    EXPECT_LT(DVLIBCStrTrimSpace(nullptr, 0), 0);
    // A second argument other than 0 is refused, and the text must then be left untouched.
    EXPECT_LT(DVLIBCStrTrimSpace(text, 1), 0);
    EXPECT_STREQ(" x ", text);
}

TEST(PlatformStrings, StrSepSplitsAtEverySeparator) {
    struct Case {
        const char *text;
        const char *sep;
        std::vector<std::string> pieces;
    };
    // Empty pieces count: "a,,b," gives four and an empty text gives one. In the last case `sep`
    // acts as a set of characters, not as one string.
    const Case cases[] = {
        {"7,250,a,b,x", ",", {"7", "250", "a", "b", "x"}},
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"", ",", {""}},
        {"no separator", ",", {"no separator"}},
        {"a;b,c", ",;", {"a", "b", "c"}},
    };
    for (const auto &c : cases) {
        DVLIBC_SZLIST *list = DVLIBCSzListAlloc(1024);
        ASSERT_NE(nullptr, list);
        // A piece already in the list shows that the split appends to it and that the returned
        // count covers the new pieces only.
        ASSERT_EQ(0, DVLIBCSzListAdd(list, "before"));
        EXPECT_EQ(static_cast<int32_t>(c.pieces.size()), DVLIBCStrSep(c.text, c.sep, &list))
            << c.text;
        std::vector<std::string> want = {"before"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(want, Pieces(list)) << c.text;
        DVLIBCSzListFree(list);
    }
}

TEST(PlatformStrings, StrSepRefusesBadArgumentsAndAllocatesAMissingList) {
    DVLIBC_SZLIST *list = nullptr;
    EXPECT_EQ(-1, DVLIBCStrSep(nullptr, ",", &list));
    EXPECT_EQ(-1, DVLIBCStrSep("a", nullptr, &list));
    EXPECT_EQ(-1, DVLIBCStrSep("a", "", &list));
    EXPECT_EQ(-1, DVLIBCStrSep("a", ",", nullptr));
    // The refused calls must not have allocated a list; the next call is the first that does.
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(2, DVLIBCStrSep("a,b", ",", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Pieces(list));
    DVLIBCSzListFree(list);
}

TEST(PlatformStrings, FailedSplitLeavesTheListAsItWas) {
    // The first allocation that a split needs fails: a long piece (text room)
    // or the seventeenth piece (offset room).
    const std::string longPiece(2000, 'p');
    const std::string manyPieces = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17";
    for (const std::string &text : {longPiece + ",b", manyPieces}) {
        DVLIBC_SZLIST *list = DVLIBCSzListAlloc(0);
        ASSERT_NE(nullptr, list);
        ASSERT_EQ(0, DVLIBCSzListAdd(list, "keep"));
        // Armed after "keep" is stored, so the count starts with the split's own allocations. The
        // argument n makes the nth allocation from here fail, and 0 switches this off.
        DUVOTestFailAlloc(1);
        EXPECT_EQ(-1, DVLIBCStrSep(text.c_str(), ",", &list));
        DUVOTestFailAlloc(0);
        EXPECT_EQ((std::vector<std::string>{"keep"}), Pieces(list));
        // The same split now succeeds on the same list, so the failure left it usable as well as
        // unchanged.
        EXPECT_EQ(manyPieces == text ? 17 : 2, DVLIBCStrSep(text.c_str(), ",", &list));
        DVLIBCSzListFree(list);
    }
    // The list the split allocates itself, or the piece after it.
    for (uint32_t nth = 1; nth <= 4; ++nth) {
        DVLIBC_SZLIST *none = nullptr;
        DUVOTestFailAlloc(nth);
        EXPECT_EQ(-1, DVLIBCStrSep((longPiece + ",b").c_str(), ",", &none)) << nth;
        DUVOTestFailAlloc(0);
        // Even when the list itself was allocated and a later step failed, the caller's handle
        // stays null, so there is nothing for it to free.
        EXPECT_EQ(nullptr, none) << nth;
    }
}

TEST(PlatformStrings, ListKeepsCopiesAndEmptiesOnRemoveAll) {
    DVLIBC_SZLIST *list = DVLIBCSzListAlloc(1024);
    ASSERT_NE(nullptr, list);
    std::vector<std::string> want;
    for (int i = 0; i < 500; ++i) {
        // The added x's vary the lengths, so pieces don't sit at even distances: i = 8 gives
        // "piece-8x" and i = 7 gives "piece-7".
        std::string piece =
            "piece-" + std::to_string(i) + std::string(static_cast<size_t>(i % 7), 'x');
        ASSERT_EQ(0, DVLIBCSzListAdd(list, piece.c_str()));
        want.push_back(piece);
    }
    EXPECT_EQ(want, Pieces(list));
    // 500 is one past the last index.
    EXPECT_EQ(nullptr, DVLIBCSzListGet(list, 500));
    DVLIBCSzListRemoveAll(list);
    EXPECT_EQ(0, DVLIBCSzListCount(list));
    EXPECT_EQ(nullptr, DVLIBCSzListGet(list, 0));
    // RemoveAll empties the list without freeing it, so adding must work again.
    ASSERT_EQ(0, DVLIBCSzListAdd(list, "again"));
    EXPECT_EQ((std::vector<std::string>{"again"}), Pieces(list));
    DVLIBCSzListFree(list);

    DVLIBCSzListFree(nullptr);
    DVLIBCSzListRemoveAll(nullptr);
    EXPECT_EQ(0, DVLIBCSzListCount(nullptr));
    EXPECT_EQ(nullptr, DVLIBCSzListGet(nullptr, 0));
    EXPECT_EQ(-1, DVLIBCSzListAdd(nullptr, "x"));
    // Creating a list takes several allocations; whichever of the first three fails, the result is
    // null.
    for (uint32_t nth = 1; nth <= 3; ++nth) {
        DUVOTestFailAlloc(nth);
        EXPECT_EQ(nullptr, DVLIBCSzListAlloc(1024)) << nth;
    }
    DUVOTestFailAlloc(0);
}

TEST(PlatformHash, SetGetReplaceAndCountInTheFourthWord) {
    DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(0);
    ASSERT_NE(nullptr, hash);
    EXPECT_EQ(0u, FourthWord(hash));
    ASSERT_EQ(0, DVLIBCSzHashSetValue(&hash, "a(b)", "b"));
    ASSERT_EQ(0, DVLIBCSzHashSetValue(&hash, "c(d)", "d"));
    ASSERT_EQ(0, DVLIBCSzHashSetValue(&hash, "a(b)", "new"));
    // Three calls but two entries: setting "a(b)" again replaced its value.
    EXPECT_EQ(2, DVLIBCSzHashCount(hash));
    EXPECT_EQ(2u, FourthWord(hash));
    EXPECT_STREQ("new", DVLIBCSzHashGetValue(hash, "a(b)"));
    EXPECT_STREQ("d", DVLIBCSzHashGetValue(hash, "c(d)"));
    // Keys match as a whole, so the prefix "a" of "a(b)" finds nothing.
    EXPECT_EQ(nullptr, DVLIBCSzHashGetValue(hash, "a"));

    // Copies are kept: the caller's buffers are reused at once.
    std::string key = "key", value = "value";
    ASSERT_EQ(0, DVLIBCSzHashSetValue(&hash, key.c_str(), value.c_str()));
    key[0] = 'X';
    value[0] = 'X';
    EXPECT_STREQ("value", DVLIBCSzHashGetValue(hash, "key"));

    // Growing keeps every entry.
    for (int i = 0; i < 5000; ++i) {
        const std::string k = "host" + std::to_string(i);
        ASSERT_EQ(0, DVLIBCSzHashSetValue(&hash, k.c_str(), std::to_string(i).c_str()));
    }
    // 5000 hosts plus "a(b)", "c(d)" and "key".
    EXPECT_EQ(5003u, FourthWord(hash));
    std::set<std::string> seen;
    auto visit = [](const char *k, const char *, void *ctx) -> int32_t {
        static_cast<std::set<std::string> *>(ctx)->insert(k);
        return 0;
    };
    EXPECT_EQ(5003, DVLIBCSzHashForEach(hash, visit, &seen));
    // The set drops repeated keys, so this size proves that the walk met 5003 different keys and
    // none twice.
    EXPECT_EQ(5003u, seen.size());
    // Steps of 499 sample eleven keys, from host0 to host4990.
    for (int i = 0; i < 5000; i += 499) {
        const std::string k = "host" + std::to_string(i);
        EXPECT_STREQ(std::to_string(i).c_str(), DVLIBCSzHashGetValue(hash, k.c_str()));
    }
    auto stop = [](const char *, const char *, void *) -> int32_t { return 1; };
    // A callback result other than 0 ends the walk early: the call returns 1 here, not 5003.
    EXPECT_EQ(1, DVLIBCSzHashForEach(hash, stop, nullptr));
    DVLIBCSzHashFree(hash);
}

TEST(PlatformHash, NullHandleAllocatesAndFailuresLeaveTheHashUnchanged) {
    DVLIBC_SZHASH *hash = nullptr;
    EXPECT_EQ(-1, DVLIBCSzHashSetValue(nullptr, "k", "v"));
    EXPECT_EQ(-1, DVLIBCSzHashSetValue(&hash, nullptr, "v"));
    EXPECT_EQ(-1, DVLIBCSzHashSetValue(&hash, "k", nullptr));
    // A missing hash is allocated with the first entry: record, buckets,
    // value, entry, key. Any of them failing leaves the handle null.
    for (uint32_t nth = 1; nth <= 5; ++nth) {
        DUVOTestFailAlloc(nth);
        EXPECT_EQ(-1, DVLIBCSzHashSetValue(&hash, "k", "v")) << nth;
        DUVOTestFailAlloc(0);
        EXPECT_EQ(nullptr, hash) << nth;
    }
    ASSERT_EQ(0, DVLIBCSzHashSetValue(&hash, "k", "v"));
    ASSERT_NE(nullptr, hash);
    EXPECT_EQ(1, DVLIBCSzHashCount(hash));

    // A new key needs value, entry and key; a replaced value one copy.
    for (uint32_t nth = 1; nth <= 3; ++nth) {
        DUVOTestFailAlloc(nth);
        EXPECT_EQ(-1, DVLIBCSzHashSetValue(&hash, "other", "w")) << nth;
        // Armed anew for each call. Replacing a value needs a single allocation, so 1 is the only
        // position to try, whatever nth is.
        DUVOTestFailAlloc(1);
        EXPECT_EQ(-1, DVLIBCSzHashSetValue(&hash, "k", "replaced")) << nth;
        DUVOTestFailAlloc(0);
        // The count and the old value both survive, so the new value has to be copied before the
        // old one is given up.
        EXPECT_EQ(1u, FourthWord(hash));
        EXPECT_EQ(nullptr, DVLIBCSzHashGetValue(hash, "other"));
        EXPECT_STREQ("v", DVLIBCSzHashGetValue(hash, "k"));
    }
    // Growing the buckets may fail: the entry is still stored.
    for (int i = 1; i < 16; ++i)
        ASSERT_EQ(0, DVLIBCSzHashSetValue(&hash, std::to_string(i).c_str(), "x"));
    // "k" and the fifteen numbers make 16 entries. The next one uses allocations 1 to 3 for value,
    // entry and key, so the fourth is the larger bucket table; losing it must not lose the entry.
    DUVOTestFailAlloc(4);
    EXPECT_EQ(0, DVLIBCSzHashSetValue(&hash, "seventeenth", "y"));
    DUVOTestFailAlloc(0);
    EXPECT_EQ(17u, FourthWord(hash));
    EXPECT_STREQ("y", DVLIBCSzHashGetValue(hash, "seventeenth"));
    EXPECT_STREQ("x", DVLIBCSzHashGetValue(hash, "15"));
    DVLIBCSzHashFree(hash);

    DVLIBCSzHashFree(nullptr);
    EXPECT_EQ(0, DVLIBCSzHashCount(nullptr));
    EXPECT_EQ(nullptr, DVLIBCSzHashGetValue(nullptr, "k"));
    EXPECT_EQ(-1, DVLIBCSzHashForEach(nullptr, nullptr, nullptr));
    for (uint32_t nth = 1; nth <= 2; ++nth) {
        DUVOTestFailAlloc(nth);
        EXPECT_EQ(nullptr, DVLIBCSzHashAlloc(16)) << nth;
    }
    DUVOTestFailAlloc(0);
}

TEST(PlatformError, CodeIsKeptPerThread) {
    DVLIBCErrSet(DVLIBC_ERR_OPENFILE);
    // Starts at a value that is not expected, so the check below proves that the thread really
    // stored what it read.
    int32_t seen = -1;
    std::thread([&] {
        seen = DVLIBCErrGet();
        DVLIBCErrSet(DVLIBC_ERR_NOMEM);
    }).join();
    EXPECT_EQ(DVLIBC_ERR_NONE, seen);
    // The other thread's DVLIBC_ERR_NOMEM must not show here. The literal also fixes the number
    // behind DVLIBC_ERR_OPENFILE.
    EXPECT_EQ(0x900, DVLIBCErrGet());
    DVLIBCErrSet(0xD00);
    EXPECT_EQ(0xD00, DVLIBCErrGet());
    // Later tests run on this same thread and would otherwise see the code left here.
    DVLIBCErrSet(DVLIBC_ERR_NONE);
}

// A pid that no process has: a child that was reaped.
pid_t DeadPid() {
    // Once waitpid has returned, the number is free and names no process until the kernel hands it
    // out again.
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

TEST(PlatformFiles, ReadPidFileAcceptsOnlyTheNumberOfALiveProcess) {
    Scratch dir;
    ASSERT_TRUE(dir.Ok());
    const std::string self = std::to_string(getpid());
    struct Case {
        std::string contents;
        int32_t want;
    };
    // Surrounding white space is accepted, but signs, trailing text and a second number are not.
    // 2147483648 is one more than an int32_t can hold. The last case holds a live pid behind 40
    // spaces and must still give 0, unlike the two-space case.
    const Case cases[] = {
        {self + "\n", getpid()},
        {"  " + self + " \n", getpid()},
        {self, getpid()},
        {"", 0},
        {"\n", 0},
        {"abc\n", 0},
        {self + "abc\n", 0},
        {self + " 1\n", 0},
        {"0\n", 0},
        {"-" + self + "\n", 0},
        {"+" + self + "\n", 0},
        {"99999999999\n", 0},
        {"2147483648\n", 0},
        {std::to_string(DeadPid()) + "\n", 0},
        {std::string(40, ' ') + self, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each case gets its own file, so nothing of an earlier case can remain in it.
        const std::string path = dir.Path("pid" + std::to_string(n++));
        ASSERT_TRUE(WriteText(path, c.contents));
        EXPECT_EQ(c.want, DVLIBCReadPidFile(path.c_str())) << '"' << c.contents << '"';
    }
    EXPECT_EQ(0, DVLIBCReadPidFile(dir.Path("missing").c_str()));
    EXPECT_EQ(0, DVLIBCReadPidFile(nullptr));

    // Neither a FIFO (which must not block) nor a directory is a pid file.
    const std::string fifo = dir.Path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(0, DVLIBCReadPidFile(fifo.c_str()));
    const std::string sub = dir.Path("dir");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    EXPECT_EQ(0, DVLIBCReadPidFile(sub.c_str()));
    // Scratch only unlinks files, so the subdirectory has to go here or the scratch directory
    // would stay behind.
    rmdir(sub.c_str());
}

TEST(PlatformFiles, SysRenameMovesTheFile) {
    Scratch dir;
    ASSERT_TRUE(dir.Ok());
    const std::string from = dir.Path("from"), to = dir.Path("to");
    ASSERT_TRUE(WriteText(from, "contents"));
    // The target exists beforehand, so the test covers replacing a file and not just moving one.
    ASSERT_TRUE(WriteText(to, "old"));
    EXPECT_EQ(0, DVLIBCSysRename(from.c_str(), to.c_str()));
    std::string text;
    EXPECT_FALSE(Exists(from));
    ASSERT_TRUE(ReadText(to, &text));
    EXPECT_EQ("contents", text);
    // The first rename took the source away, so repeating it must fail.
    EXPECT_EQ(-1, DVLIBCSysRename(from.c_str(), to.c_str()));
    EXPECT_EQ(-1, DVLIBCSysRename(nullptr, to.c_str()));
    EXPECT_EQ(-1, DVLIBCSysRename(to.c_str(), nullptr));
}

TEST(PlatformProcess, IsProcAliveSeesLiveProcessesByName) {
    // The test's own pid in the name keeps test processes running side by side from seeing each
    // other's child. With usual pids the name stays within the 15 bytes the kernel keeps.
    const std::string name = "lprbt" + std::to_string(getpid());
    EXPECT_EQ(0, DVLIBCIsProcAlive(name.c_str()));
    const pid_t pid = StartNamedProcess(name);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1, DVLIBCIsProcAlive(name.c_str()));
    // One character more or less must not match, which rules out a prefix comparison in either
    // direction.
    EXPECT_EQ(0, DVLIBCIsProcAlive((name + "x").c_str()));
    EXPECT_EQ(0, DVLIBCIsProcAlive(name.substr(0, name.size() - 1).c_str()));

    // A zombie is not alive.
    kill(pid, SIGKILL);
    siginfo_t info;
    // Waits until the child is dead, but WNOWAIT leaves it unreaped, so it is certainly a zombie
    // during the next check. StopProcess reaps it afterwards.
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
    EXPECT_EQ(0, DVLIBCIsProcAlive(name.c_str()));
    StopProcess(pid);

    EXPECT_EQ(0, DVLIBCIsProcAlive(nullptr));
    EXPECT_EQ(0, DVLIBCIsProcAlive(""));
}

TEST(PlatformProcess, IsProcAliveComparesTheNameTheKernelKeeps) {
    // The kernel keeps 15 bytes of a command name.
    const std::string name = "lprbL" + std::to_string(getpid()) + "abcdefghijklmnop";
    const pid_t pid = StartNamedProcess(name);
    ASSERT_GT(pid, 0);
    // With pid 1234 the kernel keeps "lprbL1234abcdef". The full name must still match, so the
    // wanted name has to be cut to 15 bytes before it is compared; 14 bytes are too few to match.
    EXPECT_EQ(1, DVLIBCIsProcAlive(name.c_str()));
    EXPECT_EQ(1, DVLIBCIsProcAlive(name.substr(0, 15).c_str()));
    EXPECT_EQ(0, DVLIBCIsProcAlive(name.substr(0, 14).c_str()));
    StopProcess(pid);
}

int32_t gSourceCalls = 0;
// Acts as a machine with one card: index 0 fills in the address and returns 1, and a higher index
// returns 0 for no more cards.
int32_t FakeSource(int32_t index, int32_t, DUVO_NETCARD *card) {
    ++gSourceCalls;
    if (index > 0) return 0;
    std::snprintf(card->szAddr, sizeof card->szAddr, "198.18.7.7");
    return 1;
}

TEST(PlatformCards, ArgumentsAreCheckedAndTheSeamReplacesTheMachine) {
    DUVO_NETCARD card{};
    EXPECT_EQ(-1, DUVONetGetCard1(-1, 0, &card));
    EXPECT_EQ(-1, DUVONetGetCard1(0, 1, &card));
    EXPECT_EQ(-1, DUVONetGetCard1(0, 0, nullptr));

    DUVOTestSetCardSource(FakeSource);
    EXPECT_EQ(1, DUVONetGetCard1(0, 0, &card));
    EXPECT_STREQ("198.18.7.7", card.szAddr);
    EXPECT_EQ(0, DUVONetGetCard1(1, 0, &card));
    EXPECT_EQ(-1, DUVONetGetCard1(0, 1, &card));
    // Null takes the fake out again, so later calls don't reach it.
    DUVOTestSetCardSource(nullptr);
    // Only the two valid calls reached the source; the one with a bad second argument was refused
    // before it.
    EXPECT_EQ(2, gSourceCalls);
}

}  // namespace
