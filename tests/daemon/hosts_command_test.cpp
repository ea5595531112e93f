// How `lanprobe hosts` prints the table it read.
#include "hosts_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

template <typename Fn>
std::string Capture(Fn fn) {
    char *buf = nullptr;
    size_t size = 0;
    std::FILE *f = open_memstream(&buf, &size);
    fn(f);
    // open_memstream sets buf and size only on a flush or close, so the stream must be closed
    // before they are read. The buffer then belongs to the caller, who frees it.
    std::fclose(f);
    std::string out(buf, size);
    std::free(buf);
    return out;
}

// Listed out of order, so the tests can see the printers sort.
const Entries kEntries = {
    {"nas-b(02:00:00:00:00:02)", "02:00:00:00:00:02"},
    {"nas-a(02:00:00:00:00:01)", "02:00:00:00:00:01"},
};

TEST(HostsCommandTest, TableIsSortedAligned) {
    const std::string out =
        Capture([](std::FILE *f) { lanprobe_hosts::PrintHostsTable(kEntries, f); });
    EXPECT_EQ(out,
              "KEY                       VALUE\n"
              "nas-a(02:00:00:00:00:01)  02:00:00:00:00:01\n"
              "nas-b(02:00:00:00:00:02)  02:00:00:00:00:02\n"
              "2 hosts\n");
    EXPECT_EQ(Capture([](std::FILE *f) { lanprobe_hosts::PrintHostsTable({}, f); }),
              "KEY  VALUE\n0 hosts\n");
}

// The literals are split after \x9b because a hex escape swallows every hex digit that follows it.
TEST(HostsCommandTest, TableShowsNoControlCharacters) {
    // C0, DEL, a C1 CSI as UTF-8 and as the raw byte 0x9b, and invalid UTF-8.
    const Entries nasty = {{"a\x1b[2Jb(m)", "m\x07"},
                           {"c\xc2\x9b"
                            "31m(\x9b"
                            "2J)",
                            "\x7f\xff"}};
    const std::string out =
        Capture([&](std::FILE *f) { lanprobe_hosts::PrintHostsTable(nasty, f); });
    // Padding counts the escaped text: this key takes 12 columns and the other 18, so 6 + 2 spaces
    // follow it.
    EXPECT_NE(out.find("a\\x1b[2Jb(m)        m\\x07\n"), std::string::npos) << out;
    EXPECT_NE(out.find("c\\u009b31m(\\x9b2J)  \\x7f\\xff\n"), std::string::npos) << out;
    for (char c : out) {
        // Where char is signed, bytes from 0x80 up would compare as negative.
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE((u >= 0x20 && u < 0x7f) || u == '\n') << out;
    }
    EXPECT_NE(out.find("2 hosts\n"), std::string::npos);
}

// Before: hosts refused -H. Its lines are escaped as the table's cells.
TEST(HostsCommandTest, NoHeaderGivesTabSeparatedEscapedLines) {
    const Entries entries = {{"b\tc(m)", "m\xe2\x80\xae"}, {"a(\\)", "\xff"}};
    EXPECT_EQ(Capture([&](std::FILE *f) { lanprobe_hosts::PrintHostsTable(entries, f, true); }),
              "a(\\\\)\t\\xff\n"
              "b\\x09c(m)\tm\\u202e\n");
    EXPECT_EQ(Capture([](std::FILE *f) { lanprobe_hosts::PrintHostsTable({}, f, true); }), "");
}

TEST(HostsCommandTest, JsonHoldsEveryEntryEvenWithBytesThatAreNoUtf8) {
    Entries entries = kEntries;
    entries.push_back({"bad\xff(x)", "x\xfe"});
    const std::string out =
        Capture([&](std::FILE *f) { lanprobe_hosts::PrintHostsJson(entries, f); });
    const nlohmann::json doc = nlohmann::json::parse(out);
    ASSERT_EQ(doc.at("count"), 3);
    ASSERT_EQ(doc.at("hosts").size(), 3u);
    // The byte 0xff becomes U+FFFD, three bytes in UTF-8, since JSON text must be valid UTF-8.
    // Added last, the entry still sorts first.
    EXPECT_EQ(doc["hosts"][0]["key"], "bad\xEF\xBF\xBD(x)");
    EXPECT_EQ(doc["hosts"][1]["key"], "nas-a(02:00:00:00:00:01)");
    EXPECT_EQ(doc["hosts"][1]["value"], "02:00:00:00:00:01");
}

}  // namespace

namespace {

// Texts that could steer a terminal (a C1 CSI, a right-to-left override, an
// escape) come out of hosts --json as \u escapes and read back the same.
TEST(HostsCommandTest, JsonEscapesTerminalSteeringCharacters) {
    const Entries entries = {{"evil\xc2\x9b\xe2\x80\xae(02:00:00:00:00:09)", "x\x1b[2J"}};
    const std::string out =
        Capture([&](std::FILE *f) { lanprobe_hosts::PrintHostsJson(entries, f); });
    EXPECT_NE(out.find(R"x("key": "evil\u009b\u202e(02:00:00:00:00:09)")x"), std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("value": "x\u001b[2J")"), std::string::npos) << out;
    for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
    const nlohmann::json doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["hosts"][0]["value"], "x\x1b[2J");
}

}  // namespace
