// The daemon's list lines, host keys and durations.
#include "host_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "log_limit.h"
#include "record.h"

namespace {

using lanprobed::FieldMap;
using lanprobed::ReaderRefusal;
using lanprobed::RenderLine;
using namespace std::chrono_literals;

// Zeroing first leaves a shorter text terminated and no old bytes behind it. A text of size bytes
// or more is cut to size and fills the member with no NUL.
void SetText(char *dst, size_t size, const std::string &text) {
    std::memset(dst, 0, size);
    std::memcpy(dst, text.data(), std::min(size, text.size()));
}

// Members not named here stay zero from the value initialisation, ulPktType among them, so a test
// that maps one of those sees 0 or an empty text.
LPRB_NASINFO Host(uint32_t model, uint32_t a4, const std::string &name, const std::string &mac,
                  const std::string &f19) {
    LPRB_NASINFO info{};
    info.ulField54 = model;
    info.ulFieldA4 = a4;
    SetText(info.szField11, sizeof info.szField11, name);
    SetText(info.szMacAddr, sizeof info.szMacAddr, mac);
    SetText(info.szField19, sizeof info.szField19, f19);
    return info;
}

TEST(FieldMapTest, DefaultNamesFiveMembersInOrder) {
    const FieldMap map = FieldMap::Default();
    // Describe has to give back the exact text of kDefault, so the constant must keep the form
    // Describe prints.
    EXPECT_EQ(map.Describe(), std::string(FieldMap::kDefault));
    EXPECT_EQ(map.members().size(), 5u);
}

TEST(FieldMapTest, ParseAcceptsAndRefuses) {
    struct Case {
        const char *text;
        bool ok;
        const char *errorPart;
    };
    // Spaces around a name are dropped, and more than five members are accepted, as the second row
    // with six shows. A trailing comma counts as an empty member: four names and a comma are
    // refused for that, not for being fewer than five. The empty text is refused the same way.
    const Case cases[] = {
        {"ulPktType,ulFieldA4,szField11,szMacAddr,szField19", true, ""},
        {" ulField54 , ulFieldA4,szField17 ,szMacAddr,ullFieldA5,szFieldC0", true, ""},
        {"ulField54,ulFieldA4,szField11,szMacAddr", false, "at least 5"},
        {"ulField54,ulFieldA4,szField11,szMacAddr,", false, "empty member"},
        {"ulField54,,szField11,szMacAddr,szField19", false, "empty member"},
        {"ulField54,ulFieldA4,szField11,szMacAddr,szNoSuch", false, "szNoSuch"},
        // Members that hold no single value cannot fill a field.
        {"ulField54,ulFieldA4,szField11,szMacAddr,rgszFieldBC", false, "rgszFieldBC"},
        {"ulField54,ulFieldA4,szField11,szMacAddr,rgullServRun", false, "rgullServRun"},
        {"ulField54,ulFieldA4,szField11,szMacAddr,ulReserved", false, "ulReserved"},
        {"", false, "empty member"},
    };
    for (const Case &c : cases) {
        std::string error;
        auto map = FieldMap::Parse(c.text, &error);
        EXPECT_EQ(map.has_value(), c.ok) << c.text;
        if (!c.ok) {
            // The message must name the cause, since for an unknown or unusable member errorPart
            // is the member's own name.
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.text << ": " << error;
        }
    }
}

TEST(RenderTest, DefaultLineIsReadable) {
    const LPRB_NASINFO info = Host(7, 0x01020000, "nas1", "02:00:00:00:00:01", "1.2.3");
    const std::string line = RenderLine(FieldMap::Default(), info);
    // The second field is the plain decimal value of 0x01020000: 1 * 16777216 + 2 * 65536 =
    // 16908288.
    EXPECT_EQ(line, "7,16908288,nas1,02:00:00:00:00:01,1.2.3");
    EXPECT_FALSE(ReaderRefusal(line).has_value());
}

TEST(RenderTest, TextsNeverSplitALineOrAField) {
    // Every text carries separators; the line still has five fields and one line.
    const LPRB_NASINFO info = Host(1, 300, "a,b\nc\rd", "02:00:00:00:00:0,", ",\n\r");
    const std::string line = RenderLine(FieldMap::Default(), info);
    // Comma, line feed and carriage return each become one underscore, so lengths are kept: the
    // three characters of the last text give three underscores.
    EXPECT_EQ(line, "1,300,a_b_c_d,02:00:00:00:00:0_,___");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 4);
}

TEST(RenderTest, TextWithoutTerminatorStopsAtMemberWidth) {
    LPRB_NASINFO info = Host(1, 300, "", "m", "");
    std::memset(info.szField11, 'x', sizeof info.szField11);  // no NUL inside the member
    const std::string line = RenderLine(FieldMap::Default(), info);
    // The line ends in a comma because the fifth text is empty. An empty field still takes its
    // place, or the reader would count only four.
    EXPECT_EQ(line, "1,300," + std::string(sizeof info.szField11, 'x') + ",m,");
}

TEST(RenderTest, IntegersAreUnsignedDecimal) {
    LPRB_NASINFO info{};
    info.ulField54 = 0xFFFFFFFFu;
    info.ullFieldA5 = 0xFFFFFFFFFFFFFFFFull;
    info.ulFieldA4 = 240;
    std::string error;
    auto map = FieldMap::Parse("ulField54,ulFieldA4,szField11,szMacAddr,ullFieldA5", &error);
    ASSERT_TRUE(map) << error;
    // The top bit must not turn into a minus sign: 0xFFFFFFFF prints as 4294967295, not -1. The
    // two empty texts leave three commas in a row.
    EXPECT_EQ(RenderLine(*map, info), "4294967295,240,,,18446744073709551615");
}

TEST(ReaderRefusalTest, FollowsTheReadersRules) {
    struct Case {
        const char *line;
        bool taken;
    };
    // The second field must be at least 240, so 239 is the first value refused. Five fields are
    // needed, but the fifth may be empty, as in "7,240,a,b,", while "7,250,a,b" has only four.
    // Digits are read up to the first other character, so " 300x" counts as 300.
    const Case cases[] = {
        {"7,250,a,b,x", true},   {"  7,250,a,b,x  ", true},
        {"7,240,a,b,", true},    {"7,239,a,b,x", false},
        {"0,250,a,b,x", false},  {"abc,250,a,b,x", false},  // no digits reads as 0
        {"7,250,a,b", false},    {"-3,250,a,b,x", true},    // non-zero, as strtol reads it
        {"7, 300x,a,b,x", true}, {"", false},
    };
    // ReaderRefusal returns the reason for a refusal and nothing for a line that is taken, hence
    // the negation.
    for (const Case &c : cases) EXPECT_EQ(!ReaderRefusal(c.line).has_value(), c.taken) << c.line;
}

TEST(HostKeyTest, OnlyAWellFormedMacTextIsAKey) {
    struct Case {
        const char *mac;
        const char *key;  // null: no key
    };
    // Keys are put in lower case, so one host that writes its MAC in mixed case does not get two
    // entries. Length alone proves nothing: "0200:00:00:00:001" has the right 17 characters with
    // its colons misplaced, and a leading space is refused, not trimmed.
    const Case cases[] = {
        {"02:00:00:00:00:01", "02:00:00:00:00:01"},
        {"AA:bb:Cc:09:f0:0F", "aa:bb:cc:09:f0:0f"},
        {"", nullptr},
        {"02:00:00:00:00", nullptr},
        {"02:00:00:00:00:01:", nullptr},
        {"02-00-00-00-00-01", nullptr},
        {"02:00:00:00:00:0g", nullptr},
        {"0200:00:00:00:001", nullptr},
        {"key(dup)", nullptr},
        {"dup)", nullptr},
        {"02:00:00:00:00:0\x1b", nullptr},
        {" 02:00:00:00:00:1", nullptr},
    };
    for (const Case &c : cases) {
        const LPRB_NASINFO info = Host(7, 240, "n", c.mac, "x");
        const auto key = lanprobed::HostKey(info);
        if (c.key == nullptr) {
            EXPECT_FALSE(key.has_value()) << c.mac;
        } else {
            // The fallback "?" makes a missing key a plain mismatch instead of an exception that
            // would end the loop.
            EXPECT_EQ(key.value_or("?"), c.key) << c.mac;
        }
    }
    // A MAC member without a terminator is no MAC text either.
    LPRB_NASINFO info{};
    // The letter a is a hex digit, so this text fails for its missing colons and terminator, not
    // for its characters.
    std::memset(info.szMacAddr, 'a', sizeof info.szMacAddr);
    EXPECT_FALSE(lanprobed::HostKey(info).has_value());
}

// Every host record the README shows is one that the host list keeps: the
// reader takes its line, and respond would have nothing to say about it.
TEST(HostListTest, ReadmeRecordsAreKeptByTheList) {
    std::ifstream readme(LANPROBE_SOURCE_DIR "/README.md");
    ASSERT_TRUE(readme) << "README.md";
    std::vector<std::string> records;
    std::string line, block;
    bool inBlock = false;
    while (std::getline(readme, line)) {
        // A block starts and ends on a brace indented by exactly four spaces, so deeper braces
        // inside a record do not close it. Records indented otherwise in the README would not be
        // found.
        if (line == "    {") {
            inBlock = true;
            block.clear();
        }
        if (inBlock) block += line + "\n";
        if (inBlock && line == "    }") {
            inBlock = false;
            if (block.find("\"ulPktType\"") != std::string::npos) records.push_back(block);
        }
    }
    // Without this check the loop below would pass with nothing tested if the README's layout
    // changed.
    ASSERT_FALSE(records.empty()) << "no host record in README.md";
    for (const std::string &text : records) {
        SCOPED_TRACE(text);
        LPRB_NASINFO rec{};
        lprb_tools::RecordFromText(text, "README.md", rec);
        // Set after the record is read, as this replaces any MAC the text gave.
        std::snprintf(rec.szMacAddr, sizeof rec.szMacAddr, "02:00:00:00:00:01");
        const lanprobed::FieldMap map = lanprobed::FieldMap::Default();
        EXPECT_TRUE(lanprobed::ListNeeds(map, rec).empty());
        const std::optional<std::string> refused =
            lanprobed::ReaderRefusal(lanprobed::RenderLine(map, rec));
        // The message is only evaluated when the check fails, and then refused holds a value, so
        // the dereference is valid.
        EXPECT_FALSE(refused) << *refused;
    }
}

TEST(HostListTest, ListNeedsNamesTheMembersTheReaderRefuses) {
    const lanprobed::FieldMap map = lanprobed::FieldMap::Default();
    LPRB_NASINFO rec{};
    // A zeroed record also has three empty texts, yet only the two numbers are named, in field
    // order: empty texts do not make the reader refuse.
    EXPECT_EQ(lanprobed::ListNeeds(map, rec),
              (std::vector<std::string>{"ulField54 (field 1, a model number: not 0)",
                                        "ulFieldA4 (field 2: at least 240)"}));
    rec.ulField54 = 7;
    rec.ulFieldA4 = 239;
    EXPECT_EQ(lanprobed::ListNeeds(map, rec),
              (std::vector<std::string>{"ulFieldA4 (field 2: at least 240)"}));
    rec.ulFieldA4 = 240;
    EXPECT_TRUE(lanprobed::ListNeeds(map, rec).empty());
}

TEST(DurationTest, Parse) {
    struct Case {
        const char *text;
        long long seconds;  // 0: refused
    };
    // Units must strictly descend, so "30m1h" and "1m1m" are refused, and a number without a unit
    // is only taken alone: "600" but not "1h30". A zero part is fine while the total is not zero.
    // For example, 2d12h is 2 * 86400 + 12 * 3600 = 216000. Values too large are refused, not
    // clamped.
    const Case cases[] = {{"600", 600},
                          {"90s", 90},
                          {"10m", 600},
                          {"2h", 7200},
                          {"1d", 86400},
                          {" 5m ", 300},
                          {"0", 0},
                          {"0s", 0},
                          {"-5", 0},
                          {"5x", 0},
                          {"m", 0},
                          {"", 0},
                          {"1.5m", 0},
                          {"9999999999999", 0},
                          // Compounds, larger units first.
                          {"1h30m", 5400},
                          {"2d12h", 216000},
                          {"1m30s", 90},
                          {"1h0m", 3600},
                          {"0h0m", 0},
                          {"30m1h", 0},
                          {"1m1m", 0},
                          {"1h30", 0},
                          {"1h 30m", 0},
                          {"100000d", 0}};
    for (const Case &c : cases) {
        auto d = lanprobed::ParseDuration(c.text);
        // Zero can stand for refused in the table because a total of zero is itself refused.
        if (c.seconds == 0) {
            EXPECT_FALSE(d.has_value()) << c.text;
        } else {
            EXPECT_EQ(d.value_or(0s).count(), c.seconds) << c.text;
        }
    }
}

TEST(LogLimiterTest, BudgetPerWindowAndSuppressedCount) {
    lanprobed::LogLimiter limit(2, 10s);
    const auto t0 = lanprobed::LogLimiter::Clock::time_point{} + 1h;
    size_t suppressed = 99;
    EXPECT_TRUE(limit.Allow(t0, &suppressed));
    // Starting from 99 shows that Allow writes the count even when nothing was held back.
    EXPECT_EQ(suppressed, 0u);
    bool first = false;
    EXPECT_TRUE(limit.Allow(t0 + 1s, &suppressed, &first));
    EXPECT_FALSE(first);
    EXPECT_FALSE(limit.Allow(t0 + 2s, &suppressed, &first));
    // Set only on the first refusal after the budget of two is used up; the next refusal clears it
    // again.
    EXPECT_TRUE(first);
    EXPECT_FALSE(limit.Allow(t0 + 3s, &suppressed, &first));
    EXPECT_FALSE(first);
    EXPECT_TRUE(limit.Allow(t0 + 10s, &suppressed));
    // The refusals at 2 s and 3 s are reported by the first call allowed after them. That report
    // resets the count, so the call at 11 s gets 0.
    EXPECT_EQ(suppressed, 2u);
    EXPECT_TRUE(limit.Allow(t0 + 11s, &suppressed));
    EXPECT_EQ(suppressed, 0u);
}

}  // namespace
