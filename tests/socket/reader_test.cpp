// The host list reader: line rules, entry counts, error codes, and the
// moved list deleted after every read; never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "host_list_test_util.h"
#include "lanprobe.h"

namespace {

using namespace hostlist_test;
using lprb_test::Exists;
using lprb_test::ReadText;
using lprb_test::RunInSandbox;
using lprb_test::RunIsolated;
using lprb_test::Sandbox;
using lprb_test::SandboxSpec;
using lprb_test::SyslogCapture;
using lprb_test::WriteText;

// The reader takes no path argument, so each test puts its input at this fixed path and then
// checks whether it is still there.
constexpr char kMoved[] = "/tmp/duvohosts.list.tmp";
constexpr char kList[] = "/tmp/duvohosts.list";
// Set as the error code before a call. Finding it again afterwards shows that the reader left the
// code alone, which a plain 0 could not show as clearly.
constexpr int32_t kUntouched = 0x123;

// There are no veth pairs or tun devices here, so the sandbox does not need the ip command. The
// private /tmp keeps the fixed list paths away from the machine's own files.
SandboxSpec PrivateTmp() {
    SandboxSpec setup;
    setup.tmpfs = {"/tmp", "/var/run"};
    return setup;
}

// The source line in the message is matched as any digits. Matches compares the whole text, so
// extra words before or after make a row fail.
const char kFieldsMsg[] = "socket_lprb_get2hash:[0-9]+ field number < 5";
const char kModelMsg[] = "socket_lprb_get2hash:[0-9]+ model number == 0";

// One input with its full outcome: entries is the whole hash expected after the read, and log has
// one pattern per message, in order.
struct LineCase {
    std::string file;
    Entries entries;
    std::vector<std::string> log;  // patterns
};

// The rows pin these rules: a line needs at least five fields, the first must not parse to 0 and
// the second must parse to 240 or more. Fields three and four then give the key a(b) with the
// value b. Too few fields or a zero first field are logged, while a low second field is skipped
// silently.
std::vector<LineCase> LineCases() {
    // Longer than the 1023 characters a key keeps. As third field it pushes "(b)" out of the key;
    // as fourth it leaves "a(" and 1021 letters, while the value keeps all 2000.
    const std::string longField(2000, 'k');
    return {
        {"7,250,a,b,x\n", {{"a(b)", "b"}}, {}},
        {"7,250,a,b\n", {}, {kFieldsMsg}},
        {"\n\n", {}, {kFieldsMsg, kFieldsMsg}},
        {"0,250,a,b,x\n", {}, {kModelMsg}},
        {"abc,250,a,b,x\n", {}, {kModelMsg}},
        {",250,a,b,x\n", {}, {kModelMsg}},
        {"-0,250,a,b,x\n", {}, {kModelMsg}},
        {"7abc,250,a,b,x\n", {{"a(b)", "b"}}, {}},
        {"-5,250,a,b,x\n", {{"a(b)", "b"}}, {}},
        {"7,239,a,b,x\n", {}, {}},
        {"7,240,a,b,x\n", {{"a(b)", "b"}}, {}},
        {"7, +240z,a,b,x\n", {{"a(b)", "b"}}, {}},
        {"7,-240,a,b,x\n", {}, {}},
        {"7,x,a,b,x\n", {}, {}},
        {"7,99999999999999999999,a,b,x\n", {{"a(b)", "b"}}, {}},
        {" \t7,250,a,b,x \r\n", {{"a(b)", "b"}}, {}},
        {"7,250, a , b ,x\n", {{" a ( b )", " b "}}, {}},
        {"7,250,,,\n", {{"()", ""}}, {}},
        {"7,250,a,b,x,y,z\n", {{"a(b)", "b"}}, {}},
        {"7,250,a,b,x", {{"a(b)", "b"}}, {}},
        {"7,250,a,b,x\n8,300,a,b,y\n", {{"a(b)", "b"}}, {}},
        {"7,250,a,b,x\n7,250,a,c,x\n", {{"a(b)", "b"}, {"a(c)", "c"}}, {}},
        {"7,250," + longField + ",b,x\n", {{std::string(1023, 'k'), "b"}}, {}},
        {"7,250,a," + longField + ",x\n", {{"a(" + std::string(1021, 'k'), longField}}, {}},
        {"7,250,a,b\n0,250,c,d,x\n7,239,e,f,x\n7,250,g,h,x\n",
         {{"g(h)", "h"}},
         {kFieldsMsg, kModelMsg}},
    };
}

// Every row gets a new hash and a new file but shares one log capture, which is why the messages
// are taken once per row.
TEST(HostListReader, EachLineIsTakenOrSkippedByItsFields) {
    RunInSandbox(PrivateTmp(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            for (const LineCase &c : LineCases()) {
                // Cut to 60 characters because two rows carry a field of 2000.
                SCOPED_TRACE(c.file.substr(0, 60));
                ASSERT_TRUE(WriteText(kMoved, c.file));
                DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
                ASSERT_NE(nullptr, hash);
                DVLIBCErrSet(kUntouched);
                EXPECT_EQ(static_cast<int32_t>(c.entries.size()), DUVOLPRBGet2Hash(&hash));
                EXPECT_EQ(c.entries, Contents(hash));
                // Skipped lines are not errors to the caller: even a row that logs a message
                // leaves the code as it was.
                EXPECT_EQ(kUntouched, DVLIBCErrGet());
                EXPECT_FALSE(Exists(kMoved));
                const auto lines = log.Take();
                // This has to stop the test on a mismatch, since the loop below uses the same
                // index for both lists.
                ASSERT_EQ(c.log.size(), lines.size());
                for (size_t i = 0; i < lines.size(); ++i) {
                    EXPECT_TRUE(Matches(lines[i].text, c.log[i])) << lines[i].text;
                    // The low three bits of a syslog priority are the severity, and 3 is LOG_ERR;
                    // the facility bits above are masked off.
                    EXPECT_EQ(3, lines[i].priority & 7);
                }
                DVLIBCSzHashFree(hash);
            }
        });
    });
}

// The return value is the size of the whole hash, not the number of lines accepted. Three old
// entries and two new keys give 5, and replacing a(b) in the second read keeps it at 5.
TEST(HostListReader, CountIncludesEarlierEntries) {
    RunInSandbox(PrivateTmp(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &) {
            DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
            ASSERT_NE(nullptr, hash);
            for (const char *k : {"p", "q", "a(b)"})
                ASSERT_EQ(0, DVLIBCSzHashSetValue(&hash, k, "old"));
            ASSERT_TRUE(WriteText(kMoved, "7,250,c,d,x\n7,250,e,f,x\n"));
            EXPECT_EQ(5, DUVOLPRBGet2Hash(&hash));
            // A key that is there already gets the new value.
            ASSERT_TRUE(WriteText(kMoved, "7,250,a,b,x\n"));
            EXPECT_EQ(5, DUVOLPRBGet2Hash(&hash));
            EXPECT_STREQ("b", DVLIBCSzHashGetValue(hash, "a(b)"));
            EXPECT_STREQ("old", DVLIBCSzHashGetValue(hash, "p"));
            DVLIBCSzHashFree(hash);

            // A handle without a hash yet gets one with the first entry.
            DVLIBC_SZHASH *none = nullptr;
            // 239 is just below the limit, so no entry is stored and the handle must stay null.
            ASSERT_TRUE(WriteText(kMoved, "7,239,a,b,x\n"));
            EXPECT_EQ(0, DUVOLPRBGet2Hash(&none));
            EXPECT_EQ(nullptr, none);
            ASSERT_TRUE(WriteText(kMoved, "7,250,a,b,x\n"));
            EXPECT_EQ(1, DUVOLPRBGet2Hash(&none));
            EXPECT_STREQ("b", DVLIBCSzHashGetValue(none, "a(b)"));
            DVLIBCSzHashFree(none);
        });
    });
}

// One hash with a single entry goes through all the cases, so each can show that the read neither
// added nor dropped anything. The cases depend on their order, because files left by one are used
// by the next.
TEST(HostListReader, ErrorCodesAndWhatIsDeleted) {
    RunInSandbox(PrivateTmp(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &log) {
            DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
            ASSERT_NE(nullptr, hash);
            ASSERT_EQ(0, DVLIBCSzHashSetValue(&hash, "kept", "1"));

            // A null handle pointer: nothing is read or deleted.
            ASSERT_TRUE(WriteText(kMoved, "7,250,a,b,x\n"));
            DVLIBCErrSet(kUntouched);
            EXPECT_EQ(-1, DUVOLPRBGet2Hash(nullptr));
            EXPECT_EQ(0xD00, DVLIBCErrGet());
            EXPECT_TRUE(Exists(kMoved));

            // The string list cannot be allocated: -1, and the list is gone.
            DVLIBCErrSet(kUntouched);
            // The list from the null handle case is still in place and serves this one. The
            // failure is armed only around the call, after the hash has been allocated.
            DUVOTestFailAlloc(1);
            EXPECT_EQ(-1, DUVOLPRBGet2Hash(&hash));
            DUVOTestFailAlloc(0);
            EXPECT_EQ(0x200, DVLIBCErrGet());
            EXPECT_FALSE(Exists(kMoved));
            EXPECT_EQ((Entries{{"kept", "1"}}), Contents(hash));

            // No moved list: 0, and the unmoved list is not looked at.
            ASSERT_TRUE(WriteText(kList, "7,250,a,b,x\n"));
            DVLIBCErrSet(kUntouched);
            EXPECT_EQ(0, DUVOLPRBGet2Hash(&hash));
            EXPECT_EQ(0x900, DVLIBCErrGet());
            EXPECT_EQ((Entries{{"kept", "1"}}), Contents(hash));
            std::string text;
            ASSERT_TRUE(ReadText(kList, &text));
            EXPECT_EQ("7,250,a,b,x\n", text);

            // An empty moved list holds no entries of its own.
            ASSERT_TRUE(WriteText(kMoved, ""));
            DVLIBCErrSet(kUntouched);
            // The entry "kept" makes this 1, whereas the missing list above returned 0 with the
            // same hash.
            EXPECT_EQ(1, DUVOLPRBGet2Hash(&hash));
            EXPECT_EQ(kUntouched, DVLIBCErrGet());
            EXPECT_FALSE(Exists(kMoved));
            EXPECT_TRUE(log.Take().empty());
            DVLIBCSzHashFree(hash);
        });
    });
}

TEST(HostListReader, OnlyARegularFileIsReadAndNothingIsFollowed) {
    RunInSandbox(PrivateTmp(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &) {
            DVLIBC_SZHASH *hash = DVLIBCSzHashAlloc(16);
            ASSERT_NE(nullptr, hash);
            const std::string victim = "/tmp/victim";
            // The target holds a valid line, so following the link would show up as an entry in
            // the hash.
            ASSERT_TRUE(WriteText(victim, "7,250,a,b,x\n"));

            // A link planted at the moved list's path: not followed, not
            // read; reported (not taken for "no hosts") and the link removed.
            ASSERT_EQ(0, symlink(victim.c_str(), kMoved));
            DVLIBCErrSet(kUntouched);
            EXPECT_EQ(-1, DUVOLPRBGet2Hash(&hash));
            EXPECT_EQ(DVLIBC_ERR_INTHEWAY, DVLIBCErrGet());
            EXPECT_EQ(0, DVLIBCSzHashCount(hash));
            EXPECT_FALSE(Exists(kMoved));
            std::string text;
            ASSERT_TRUE(ReadText(victim, &text));
            EXPECT_EQ("7,250,a,b,x\n", text);

            // A FIFO does not block the reader; a directory is no list.
            ASSERT_EQ(0, mkfifo(kMoved, 0600));
            // Nothing has the FIFO open for writing, so an ordinary blocking open for reading
            // would hang the test here.
            EXPECT_EQ(-1, DUVOLPRBGet2Hash(&hash));
            EXPECT_FALSE(Exists(kMoved));
            // This works only because the FIFO is gone; otherwise mkdir would fail with EEXIST.
            ASSERT_EQ(0, mkdir(kMoved, 0700));
            EXPECT_EQ(-1, DUVOLPRBGet2Hash(&hash));
            EXPECT_FALSE(Exists(kMoved));
            // Nothing there is still "no list": 0, OPENFILE.
            DVLIBCErrSet(kUntouched);
            EXPECT_EQ(0, DUVOLPRBGet2Hash(&hash));
            EXPECT_EQ(0x900, DVLIBCErrGet());
            EXPECT_EQ(0, DVLIBCSzHashCount(hash));
            DVLIBCSzHashFree(hash);
        });
    });
}

}  // namespace
