// The key/value line reader: line forms, rewinding, buffer limits, arguments.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "iface_internal.h"
#include "iface_test_util.h"
#include "log_capture.h"

namespace {

using lprb_iface_test::MemFile;
using lprb_iface_test::TempDir;
using lprb_test::IsArgMessage;
using lprb_test::LogCapture;

// Checks two readers that look up one key in a delimited text file, one given an open stream and
// the other a path. A table of whole files goes through both, which must agree on the result (1
// for found, 0 for absent) and on the value; separate tests cover rewinding, size limits, refused
// arguments and descriptor use, where -1 means failure. Messages reach the tests through a
// LogCapture whose log() is passed to the reader, and tests that do not look at messages pass a
// null context. Where a call must not write a value, the buffer is preloaded with a marker that
// has to survive.
bool IsMessage(const std::string &text, const std::string &source, const std::string &rest) {
    // regex_match needs the whole text to match, while the line number after the source may be
    // anything, so edits to the reader do not break the tests. Both arguments are patterns, so a
    // caller must escape characters such as parentheses.
    return std::regex_match(text, std::regex(source + ":[0-9]+ " + rest));
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything. It is 0 when the directory cannot be opened.
int OpenFds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

struct LineCase {
    const char *what;
    // A std::string rather than a char pointer, so that a row can hold a NUL: the row with
    // "KEY=ab\0cd\n" passes its length, 10, explicitly.
    std::string file;  // the whole file
    char delim;
    const char *key;
    int result;
    const char *value;  // expected when result is 1
};

// Each row's file is read twice: from a stream and by path.
const LineCase kLineCases[] = {
    {"plain", "BOOTPROTO=static\n", '=', "BOOTPROTO", 1, "static"},
    {"blanks around", "  BOOTPROTO = static  \n", '=', "BOOTPROTO", 1, "static"},
    {"double quotes", "BOOTPROTO=\"static\"\n", '=', "BOOTPROTO", 1, "static"},
    {"single quotes stay", "BOOTPROTO='static'\n", '=', "BOOTPROTO", 1, "'static'"},
    {"doubled delimiter", "BOOTPROTO==static\n", '=', "BOOTPROTO", 1, "static"},
    {"later delimiters stay", "key=a=b\n", '=', "key", 1, "a=b"},
    {"no comment after value", "key=v # note\n", '=', "key", 1, "v # note"},
    {"comment line", "   #BOOTPROTO=none\n", '=', "BOOTPROTO", 0, nullptr},
    {"key of the line is x", "x=1 # BOOTPROTO=none\n", '=', "BOOTPROTO", 0, nullptr},
    {"case-sensitive key", "bootproto=static\n", '=', "BOOTPROTO", 0, nullptr},
    {"empty value", "GATEWAY=\n", '=', "GATEWAY", 1, ""},
    {"key alone", "GATEWAY\n", '=', "GATEWAY", 1, ""},
    {"key alone, no newline at end of file", "GATEWAY", '=', "GATEWAY", 1, ""},
    {"space delimiter", "nameserver 192.168.1.1\n", ' ', "nameserver", 1, "192.168.1.1"},
    {"runs of spaces", "nameserver    192.168.1.1  \n", ' ', "nameserver", 1, "192.168.1.1"},
    {"tab is no space delimiter", "nameserver\t192.168.1.1\n", ' ', "nameserver", 0, nullptr},
    {"one double quote alone", "KEY=\"\n", '=', "KEY", 1, ""},
    {"inner double quotes stay", "KEY=\"a\"b\"\n", '=', "KEY", 1, "a\"b"},
    {"unbalanced quote stays", "KEY=\"a\n", '=', "KEY", 1, "\"a"},
    {"carriage return trimmed", "KEY=value\r\n", '=', "KEY", 1, "value"},
    {"tabs around delimiter", "\tKEY\t=\tvalue\n", '=', "KEY", 1, "value"},
    {"trailing form feed", "KEY=v\f\n", '=', "KEY", 1, "v"},
    {"character after the key passed over", "KEY\v=value\n", '=', "KEY", 1, "value"},
    {"only blanks and delimiters before the value", "KEY=\vvalue\n", '=', "KEY", 1, "\vvalue"},
    {"longer key differs", "GATEWAY2=1.1.1.1\nGATE=2.2.2.2\n", '=', "GATEWAY", 0, nullptr},
    {"text ends at a NUL", std::string("KEY=ab\0cd\n", 10), '=', "KEY", 1, "ab"},
    {"blank and empty lines", "\n   \n\t\nKEY=v\n", '=', "KEY", 1, "v"},
    {"section headers not interpreted", "[ipv4]\nmethod=auto\n[ipv6]\nmethod=ignore\n", '=',
     "method", 1, "auto"},
    {"first line wins", "GATEWAY=1.1.1.1\nGATEWAY=2.2.2.2\n", '=', "GATEWAY", 1, "1.1.1.1"},
    {"other delimiter", "a:b\nkey: value\n", ':', "key", 1, "value"},
    {"empty file", "", '=', "KEY", 0, nullptr},
};

class LineForms : public ::testing::TestWithParam<LineCase> {};

// No row expects -1, so besides comparing results this also requires that neither a found nor an
// absent key logs anything.
TEST_P(LineForms, StreamAndPathGiveTheSameResult) {
    const LineCase &c = GetParam();
    LogCapture cap;
    {
        MemFile f(c.file);
        char value[128] = "unchanged";
        EXPECT_EQ(c.result, LPRBIfaceReadKeyValue(cap.log(), f.get(), c.key, value, 128, c.delim));
        // c.value is null in rows with result 0, so it is used only after a hit; otherwise the
        // marker must still be there.
        EXPECT_STREQ(c.result == 1 ? c.value : "unchanged", value);
    }
    TempDir dir;
    std::string path = dir.Write("f", c.file);
    // A fresh marker, so that a value left by the stream read cannot pass for one from the path
    // read.
    char value[128] = "unchanged";
    EXPECT_EQ(c.result,
              LPRBIfaceReadFileKeyValue(cap.log(), path.c_str(), c.key, value, 128, c.delim));
    EXPECT_STREQ(c.result == 1 ? c.value : "unchanged", value);
    EXPECT_TRUE(cap.messages().empty()) << cap.dump();
}

INSTANTIATE_TEST_SUITE_P(KeyValue, LineForms, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase> &param) {
                             // Test names may hold only letters, digits and underscores, so other
                             // characters become '_': "case-sensitive key" turns into
                             // case_sensitive_key. Two rows must not end up with the same name,
                             // since googletest requires unique ones.
                             std::string name;
                             for (const char *p = param.param.what; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(KeyValue, EveryLookupRewindsTheStream) {
    MemFile f("GATEWAY=1.1.1.1\nBOOTPROTO=none\nGATEWAY=2.2.2.2\n");
    char value[128];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, LPRBIfaceReadKeyValue(nullptr, f.get(), "GATEWAY", value, 128, '='));
        EXPECT_STREQ("1.1.1.1", value);
        ASSERT_EQ(1, LPRBIfaceReadKeyValue(nullptr, f.get(), "BOOTPROTO", value, 128, '='));
        EXPECT_STREQ("none", value);
        // A missing key makes the reader go through to the end of the stream. Without a rewind,
        // the GATEWAY lookup of the next round would start there and find nothing.
        ASSERT_EQ(0, LPRBIfaceReadKeyValue(nullptr, f.get(), "MISSING", value, 128, '='));
    }
}

TEST(KeyValue, ValueMustFitTheBuffer) {
    // With the closing NUL, 127 characters fill a 128-byte buffer exactly, while 128 characters
    // need 129.
    const std::string v127(127, 'a'), v128(128, 'b');
    LogCapture cap;
    char value[128] = "unchanged";
    {
        MemFile f("KEY=" + v127 + "\n");
        EXPECT_EQ(1, LPRBIfaceReadKeyValue(cap.log(), f.get(), "KEY", value, 128, '='));
        EXPECT_EQ(v127, value);
    }
    // The lookup above filled the buffer, so the marker has to be put back before the failing
    // case.
    std::strcpy(value, "unchanged");
    {
        // The too-long line decides: the later line that would fit is not tried.
        MemFile f("KEY=\"" + v128 + "\"\nKEY=short\n");
        // The value is 130 characters long with its quotes, yet the message asks for 129 bytes:
        // the size is worked out after the quotes are removed.
        EXPECT_EQ(-1, LPRBIfaceReadKeyValue(cap.log(), f.get(), "KEY", value, 128, '='));
        EXPECT_STREQ("unchanged", value);
    }
    ASSERT_EQ(1u, cap.messages().size()) << cap.dump();
    EXPECT_EQ(LPRB_LOG_ERR, cap.messages()[0].level);
    EXPECT_TRUE(IsMessage(cap.messages()[0].text, "iface_lnx", "buffer len 128, requires 129"))
        << cap.messages()[0].text;

    cap.clear();
    // One byte has room for the NUL alone, so the empty value of K fits and the one-character
    // value of L needs 2.
    char one[1] = {'x'};
    MemFile empty("K=\nL=a\n");
    EXPECT_EQ(1, LPRBIfaceReadKeyValue(cap.log(), empty.get(), "K", one, 1, '='));
    EXPECT_EQ('\0', one[0]);
    EXPECT_EQ(-1, LPRBIfaceReadKeyValue(cap.log(), empty.get(), "L", one, 1, '='));
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_TRUE(IsMessage(cap.messages()[0].text, "iface_lnx", "buffer len 1, requires 2"));
}

// The comment, key and value lines are 50000, 20000 and 100000 characters long or more, so a
// reader with a modest fixed line buffer would split them and miss the keys. The first lookup must
// pass the long comment, the second also the long key.
TEST(KeyValue, LinesOfAnyLength) {
    const std::string longKey(20000, 'k'), longValue(100000, 'v');
    MemFile f("# " + std::string(50000, 'c') + "\n" + longKey + "=x\nKEY=" + longValue + "\n");
    char value[128];
    EXPECT_EQ(1, LPRBIfaceReadKeyValue(nullptr, f.get(), longKey.c_str(), value, 128, '='));
    EXPECT_STREQ("x", value);
    // One byte more than the value, for the NUL. That byte counts in big.size(), which is why the
    // comparison below goes through c_str().
    std::string big(longValue.size() + 1, '\0');
    EXPECT_EQ(1, LPRBIfaceReadKeyValue(nullptr, f.get(), "KEY", big.data(),
                                       static_cast<int32_t>(big.size()), '='));
    EXPECT_EQ(longValue, big.c_str());
}

// Each of the first four rows makes one more argument valid and leaves the later ones bad. The
// condition named in the message therefore shows which check came first, and a reordering of the
// checks in the reader fails here.
TEST(KeyValue, RefusedArgumentsInOrder) {
    MemFile f("K=v\n");
    char value[8];
    struct Case {
        FILE *file;
        const char *key;
        char *val;
        int32_t cb;
        int32_t delim;
        const char *condition;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 0, 0, "((void *)0) != pfSrc"},
        {f.get(), nullptr, nullptr, 0, 0, "((void *)0) != szKey"},
        {f.get(), "K", nullptr, 0, 0, "((void *)0) != szValue"},
        {f.get(), "K", value, 0, 0, "0 < cbValue"},
        {f.get(), "K", value, -5, '=', "0 < cbValue"},
        {f.get(), "K", value, 8, 0, "0 != chDelim"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        EXPECT_EQ(-1, LPRBIfaceReadKeyValue(cap.log(), c.file, c.key, c.val, c.cb, c.delim));
        // Exactly one message: the reader stops at the first bad argument instead of reporting
        // each of them.
        ASSERT_EQ(1u, cap.messages().size()) << c.condition;
        EXPECT_EQ(LPRB_LOG_ERR, cap.messages()[0].level);
        EXPECT_TRUE(IsArgMessage(cap.messages()[0].text, "iface_lnx", c.condition))
            << cap.messages()[0].text;
        // Silence without a context.
        EXPECT_EQ(-1, LPRBIfaceReadKeyValue(nullptr, c.file, c.key, c.val, c.cb, c.delim));
    }
}

TEST(KeyValue, FileRefusedArgumentsInOrder) {
    char value[8];
    struct Case {
        const char *file;
        const char *key;
        char *val;
        int32_t cb;
        int32_t delim;
        const char *condition;
    };
    // The path does not exist, so these rows also show that the arguments are checked before the
    // file is opened; otherwise the message would be about the failed open.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 0, 0, "((void *)0) != szFile"},
        {"/nonexistent", nullptr, nullptr, 0, 0, "((void *)0) != szKey"},
        {"/nonexistent", "K", nullptr, 0, 0, "((void *)0) != szValue"},
        {"/nonexistent", "K", value, 0, 0, "0 < cbValue"},
        {"/nonexistent", "K", value, 8, 0, "0 != chDelim"},
    };
    for (const Case &c : cases) {
        LogCapture cap;
        EXPECT_EQ(-1, LPRBIfaceReadFileKeyValue(cap.log(), c.file, c.key, c.val, c.cb, c.delim));
        ASSERT_EQ(1u, cap.messages().size()) << c.condition;
        EXPECT_TRUE(IsArgMessage(cap.messages()[0].text, "iface_lnx", c.condition))
            << cap.messages()[0].text;
    }
}

TEST(KeyValue, MissingFileIsALoggedFailure) {
    TempDir dir;
    const std::string path = dir.path() + "/absent";
    LogCapture cap;
    // The marker shows that a failed open leaves the caller's buffer alone.
    char value[8] = "x";
    EXPECT_EQ(-1, LPRBIfaceReadFileKeyValue(cap.log(), path.c_str(), "K", value, 8, '='));
    EXPECT_STREQ("x", value);
    ASSERT_EQ(1u, cap.messages().size());
    EXPECT_EQ(LPRB_LOG_ERR, cap.messages()[0].level);
    // 2 is ENOENT. The parentheses are escaped because this text is used as a pattern.
    EXPECT_TRUE(IsMessage(cap.messages()[0].text, "iface_lnx",
                          "failed to open file " + path + " error:\\(2\\)"))
        << cap.messages()[0].text;
}

TEST(KeyValue, FilesAreClosedOnEveryPath) {
    TempDir dir;
    const std::string ok = dir.Write("ok", "K=v\n");
    // 300 characters need 301 bytes, more than the 128 offered below, so this file takes the
    // too-long path after a successful open.
    const std::string big = dir.Write("big", "K=" + std::string(300, 'x') + "\n");
    const std::string absent = dir.path() + "/absent";
    // Taken after the files are written, so that only descriptors left behind by the reader can
    // change the second count.
    const int before = OpenFds();
    char value[128];
    // The four calls cover found, absent, too long and not opened. One descriptor leaked on a
    // single path would add 2000 by the end, or make the calls fail sooner once the process runs
    // out of descriptors.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(1, LPRBIfaceReadFileKeyValue(nullptr, ok.c_str(), "K", value, 128, '='));
        ASSERT_EQ(0, LPRBIfaceReadFileKeyValue(nullptr, ok.c_str(), "X", value, 128, '='));
        ASSERT_EQ(-1, LPRBIfaceReadFileKeyValue(nullptr, big.c_str(), "K", value, 128, '='));
        ASSERT_EQ(-1, LPRBIfaceReadFileKeyValue(nullptr, absent.c_str(), "K", value, 128, '='));
    }
    EXPECT_EQ(before, OpenFds());
}

}  // namespace
