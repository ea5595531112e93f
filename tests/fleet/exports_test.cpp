// The daemon's exports: the three writers fed hostile texts, the UTF-8 and
// label escaping they rest on, and when the files are written.
#include "exports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "record_text.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using lanprobed::ExportCounters;
using lanprobed::ExportFile;
using lanprobed::Exports;
using lanprobed::HostView;
using lanprobed::MetricLabelValue;
using lanprobed::ValidUtf8;
using namespace std::chrono_literals;

// The UTF-8 form of U+FFFD, the replacement character. Expected texts are built with it by
// concatenation, so a case shows exactly how many replacements a broken input must give.
const std::string kFFFD = "\xEF\xBF\xBD";

// ---- UTF-8 repair and label escaping

struct Utf8Case {
    const char *what;
    // In these literals a hexadecimal escape runs on for as long as hexadecimal digits follow. A
    // byte such as \x80 can be followed directly by 'z' or '(', but a letter a-f or a digit there
    // would be read as part of the escape.
    std::string in;
    std::string out;
};

// The cases fix how many replacements come out, not just that one does. A sequence of the right
// shape but with a forbidden value is replaced as a whole: E0 80 AF, ED A0 80 and F4 90 80 80 give
// one U+FFFD each. C0 can't start a sequence, so C0 AF gives two: one for C0, one for the AF left
// without a lead. A cut sequence gives one, and the byte that cut it is kept, as in E2 ( x.
TEST(ValidUtf8, RepairsEveryKindOfBrokenSequence) {
    const std::vector<Utf8Case> cases = {
        {"ascii", "store-01", "store-01"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", "a" + kFFFD + "z"},
        {"lead byte at the end", "ab\xE2\x82", "ab" + kFFFD},
        {"lead byte cut by ascii", "\xE2(x", kFFFD + "(x"},
        {"overlong slash", "\xC0\xAF", kFFFD + kFFFD},
        {"overlong three bytes", "\xE0\x80\xAF", kFFFD},
        {"surrogate", "\xED\xA0\x80", kFFFD},
        {"past U+10FFFF", "\xF4\x90\x80\x80", kFFFD},
        {"never a lead byte", "\xF5\xFF", kFFFD + kFFFD},
        {"latin-1 name", "caf\xE9", "caf" + kFFFD},
    };
    for (const Utf8Case &c : cases) EXPECT_EQ(ValidUtf8(c.in), c.out) << c.what;
}

// Inside a quoted label value just three characters need a backslash. Comma, braces, equals sign
// and tab pass unchanged, because a reader looks for nothing but the closing quote there. The
// second check shows that the same call also repairs UTF-8, so callers need not do it first.
TEST(MetricLabelValue, EscapesBackslashQuoteAndLineFeedOnly) {
    EXPECT_EQ(MetricLabelValue("a\\b\"c\nd,e{f}=g\th"), "a\\\\b\\\"c\\nd,e{f}=g\th");
    EXPECT_EQ(MetricLabelValue("x\xFFy"), "x" + kFFFD + "y");
}

// ---- The writers with hostile records

// The texts that have broken such files: quotes, backslashes, line feeds,
// carriage returns, commas, braces, invalid UTF-8, and an empty name.
const std::vector<std::string> kHostileNames = {
    "plain",
    "quo\"te",
    "back\\slash\\",
    "line\nfeed\r\nend",
    "com,ma} 1\nlanprobe_hosts 99",
    "bad\xFF\xC0utf8\xE2",
    "",
};

// The braces zero the record, so text members not set here are empty. snprintf cuts a long text to
// the member and terminates it. The exports show szField11 as the name and szField50 as the model.
LPRB_NASINFO Record(const std::string &name, const std::string &model) {
    LPRB_NASINFO rec{};
    rec.ulPktType = 2;
    rec.ulFieldA4 = 0x20000;
    std::snprintf(rec.szField11, sizeof rec.szField11, "%s", name.c_str());
    std::snprintf(rec.szField50, sizeof rec.szField50, "%s", model.c_str());
    return rec;
}

// The index goes into the last byte as two lower-case hexadecimal digits, so Mac(10) ends in 0a.
// Up to 255 the texts sort in index order, which lets the tests expect the i-th exported host to
// be Mac(i).
std::string Mac(size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "02:4c:50:00:00:%02zx", i);
    return text;
}

class HostileView : public ::testing::Test {
protected:
    void SetUp() override {
        // Host i gets name i, the address 198.18.1.(i+1), and shortened forms of the name as model
        // (19 bytes) and interface (5 bytes after eth"). The cuts go by bytes: the sixth name
        // gives an interface of eth"bad followed by the two invalid bytes FF and C0, and the tests
        // apply the same cut before they compare. The empty name passes too, as substr(0, n) of an
        // empty string is empty.
        for (size_t i = 0; i < kHostileNames.size(); ++i) {
            const std::string &n = kHostileNames[i];
            // Every text member the exports show carries the hostile text.
            view_.Record(Mac(i), Record(n, n.substr(0, 19)),
                         {"198.18.1." + std::to_string(i + 1), "eth\"" + n.substr(0, 5)}, t_);
        }
    }
    HostView view_;
    // A fixed whole number of seconds after the epoch, so the exported times can be compared
    // exactly, without reading the clock.
    lanprobed::SystemClock::time_point t_ =
        lanprobed::SystemClock::time_point{} + std::chrono::seconds(1766620800);
};

// Reads one sample line of the text format back: name, labels (unescaped),
// value. False when the line is not one well-formed sample.
bool ParseSample(const std::string &line, std::string *name,
                 std::vector<std::pair<std::string, std::string>> *labels, std::string *value) {
    // The parser is written out here rather than taken from the code under test, so a wrong escape
    // can't be hidden by a matching wrong unescape. i stays at the next unread character
    // throughout.
    size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_'))
        ++i;
    if (i == 0) return false;
    *name = line.substr(0, i);
    labels->clear();
    if (i < line.size() && line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
            // The key is whatever stands before the next =" and the value starts two characters
            // after the equals sign.
            const size_t eq = line.find("=\"", i);
            if (eq == std::string::npos) return false;
            std::string key = line.substr(i, eq - i), val;
            for (i = eq + 2; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\') {
                    if (++i == line.size()) return false;
                    if (line[i] == 'n')
                        val += '\n';
                    else if (line[i] == '\\' || line[i] == '"')
                        val += line[i];
                    else
                        return false;
                } else {
                    val += line[i];
                }
            }
            // The line ended inside the value. This is how a raw line feed in a name shows up, as
            // getline has already split the sample there.
            if (i == line.size()) return false;
            ++i;  // closing quote
            labels->emplace_back(key, val);
            // The comma is stepped over when present, so a trailing one before the closing brace
            // is accepted as well.
            if (i < line.size() && line[i] == ',') ++i;
        }
        if (i == line.size()) return false;
        ++i;  // closing brace
    }
    // One space must separate the labels, or the bare name, from the value.
    if (i >= line.size() || line[i] != ' ') return false;
    *value = line.substr(i + 1);
    // A further space in the rest makes the line bad, so a sample followed by a timestamp is
    // refused too.
    return !value->empty() && value->find(' ') == std::string::npos;
}

TEST_F(HostileView, MetricsKeepOneSamplePerLineWithEveryLabelReadBack) {
    ExportCounters counters;
    counters.answers = 12;
    counters.bad = 3;
    counters.evictions = 1;
    const std::string text = lanprobed::RenderMetrics(view_.hosts(), counters);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(ValidUtf8(text), text);

    std::istringstream in(text);
    std::string line, name, value;
    std::vector<std::pair<std::string, std::string>> labels;
    size_t info = 0, lastSeen = 0;
    std::map<std::string, std::string> single;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
        ASSERT_TRUE(ParseSample(line, &name, &labels, &value)) << "bad sample line: " << line;
        if (name == "lanprobe_host_info") {
            ASSERT_EQ(labels.size(), 5u) << line;
            const size_t i = info++;
            EXPECT_EQ(labels[0], std::make_pair(std::string("mac"), Mac(i)));
            EXPECT_EQ(labels[1].second, ValidUtf8(kHostileNames[i]));
            EXPECT_EQ(labels[2].second, "198.18.1." + std::to_string(i + 1));
            EXPECT_EQ(labels[3].second, ValidUtf8(kHostileNames[i].substr(0, 19)));
            EXPECT_EQ(labels[4].second, ValidUtf8("eth\"" + kHostileNames[i].substr(0, 5)));
            EXPECT_EQ(value, "1");
        } else if (name == "lanprobe_host_last_seen_timestamp_seconds") {
            ASSERT_EQ(labels.size(), 1u);
            ++lastSeen;
            EXPECT_EQ(value, "1766620800");
        } else if (name == "lanprobe_settings_requests_total") {
            ASSERT_EQ(labels.size(), 1u) << line;
            EXPECT_EQ(labels[0].first, "tag") << line;
            EXPECT_EQ(value, "0") << line;
        } else {
            EXPECT_TRUE(labels.empty()) << line;
            EXPECT_TRUE(single.emplace(name, value).second) << "twice: " << name;
        }
    }
    EXPECT_EQ(info, kHostileNames.size());
    EXPECT_EQ(lastSeen, kHostileNames.size());
    const std::map<std::string, std::string> want = {
        {"lanprobe_hosts", std::to_string(kHostileNames.size())},
        {"lanprobe_answers_total", "12"},
        {"lanprobe_bad_datagrams_total", "3"},
        {"lanprobe_table_evictions_total", "1"}};
    EXPECT_EQ(single, want);
    // Every metric has its HELP and TYPE.
    for (const char *m : {"lanprobe_hosts", "lanprobe_host_info",
                          "lanprobe_host_last_seen_timestamp_seconds", "lanprobe_answers_total",
                          "lanprobe_bad_datagrams_total", "lanprobe_table_evictions_total"}) {
        EXPECT_NE(text.find(std::string("# HELP ") + m + " "), std::string::npos) << m;
        EXPECT_NE(text.find(std::string("# TYPE ") + m + " "), std::string::npos) << m;
    }
    EXPECT_EQ(text.find("lanprobe_conflicts_total"), std::string::npos);
    counters.conflicts = 4;
    EXPECT_NE(
        lanprobed::RenderMetrics(view_.hosts(), counters).find("\nlanprobe_conflicts_total 4\n"),
        std::string::npos);
}

TEST_F(HostileView, JsonParsesWithEveryTextIntact) {
    // Five seconds after the hosts' own time, so that "updated" (1766620805) can't be confused
    // with "last_seen" (1766620800).
    const std::string text = lanprobed::RenderJson(view_.hosts(), t_ + 5s);
    EXPECT_EQ(ValidUtf8(text), text);
    const nlohmann::json doc = nlohmann::json::parse(text);  // throws on a broken file
    EXPECT_EQ(doc.at("updated"), 1766620805);
    const auto &hosts = doc.at("hosts");
    ASSERT_EQ(hosts.size(), kHostileNames.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
        const auto &h = hosts[i];
        EXPECT_EQ(h.at("mac"), Mac(i));
        EXPECT_EQ(h.at("address"), "198.18.1." + std::to_string(i + 1));
        EXPECT_EQ(h.at("interface"), ValidUtf8("eth\"" + kHostileNames[i].substr(0, 5)));
        EXPECT_EQ(h.at("first_seen"), 1766620800);
        EXPECT_EQ(h.at("last_seen"), 1766620800);
        const auto &rec = h.at("record");
        EXPECT_EQ(rec.at("ulPktType"), 2);
        // An empty text member is left out of the record instead of being written as "". Invalid
        // UTF-8 is treated in two ways in one document: the record keeps the bytes through the
        // "bytes" form, while the interface above has them replaced by U+FFFD.
        if (kHostileNames[i].empty())
            EXPECT_FALSE(rec.contains("szField11"));
        else
            EXPECT_EQ(rec.at("szField11"), fleet_test::RecordText(kHostileNames[i]));
    }
    // No table at all is still a document.
    EXPECT_EQ(nlohmann::json::parse(lanprobed::RenderJson({}, t_)).at("hosts").size(), 0u);
}

TEST_F(HostileView, TargetsParseWithEveryLabelIntact) {
    // The key ends in ff and so sorts after the others; the indexes used in the loop below hold
    // whether or not this host is written.
    view_.Record("02:4c:50:00:00:ff", Record("no-address", ""), {"", ""}, t_);
    const std::string text = lanprobed::RenderTargets(view_.hosts(), 9273);
    EXPECT_EQ(ValidUtf8(text), text);
    const nlohmann::json doc = nlohmann::json::parse(text);
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), kHostileNames.size());  // the host without an address has no target
    for (size_t i = 0; i < doc.size(); ++i) {
        EXPECT_EQ(doc[i].at("targets"),
                  nlohmann::json::array({"198.18.1." + std::to_string(i + 1) + ":9273"}));
        const auto &labels = doc[i].at("labels");
        EXPECT_EQ(labels.at("mac"), Mac(i));
        EXPECT_EQ(labels.at("name"), ValidUtf8(kHostileNames[i]));
        EXPECT_EQ(labels.at("model"), ValidUtf8(kHostileNames[i].substr(0, 19)));
    }
}

TEST(HostView, KeepsFirstSeenAndFollowsTheTable) {
    HostView view;
    const auto t0 = lanprobed::SystemClock::time_point{} + 1000s;
    view.Record("a", Record("one", "m1"), {"198.18.1.1", "eth0"}, t0);
    view.Record("b", Record("two", "m2"), {"198.18.1.2", "eth0"}, t0);
    view.Record("a", Record("uno", "m1"), {"198.18.1.9", "eth1"}, t0 + 30s);
    const auto &a = view.hosts().at("a");
    EXPECT_EQ(a.firstSeen, t0);
    EXPECT_EQ(a.lastSeen, t0 + 30s);
    EXPECT_EQ(a.name, "uno");
    EXPECT_EQ(a.address, "198.18.1.9");
    EXPECT_EQ(a.iface, "eth1");
    view.Erase("b");
    EXPECT_EQ(view.size(), 1u);
    EXPECT_EQ(view.hosts().count("a"), 1u);
}

// ---- When files are written

class ExportFiles : public lprb_test::ScratchDir {
protected:
    // Tells a replaced file from one left alone. A new file created beside the old one has another
    // inode number, even when the contents are equal. 0 stands for a file that is not there.
    static ino_t Inode(const std::string &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Counts what is in the scratch directory, so a forgotten temporary file shows up as well as
    // an export that was not removed.
    size_t Entries() const { return Names().size(); }

    lprb_test::LogCapture capture_;
};

TEST_F(ExportFiles, SameContentsAreNotWrittenAgainAFileRemovedIs) {
    ExportFile file("JSON", Path("hosts.json"));
    ASSERT_TRUE(file.Update("one\n", capture_.log()));
    const ino_t first = Inode(Path("hosts.json"));
    ASSERT_TRUE(file.Update("one\n", capture_.log()));
    EXPECT_EQ(Inode(Path("hosts.json")), first);  // not replaced
    ASSERT_TRUE(file.Update("two\n", capture_.log()));
    EXPECT_EQ(Read(Path("hosts.json")), "two\n");
    // Deleted behind the object's back. The same text must now be written again, so remembering
    // the last contents is not enough: Update also has to notice that the file is gone.
    fs::remove(Path("hosts.json"));
    ASSERT_TRUE(file.Update("two\n", capture_.log()));
    EXPECT_EQ(Read(Path("hosts.json")), "two\n");
    EXPECT_EQ(Entries(), 1u);  // no temporary file left
    file.Remove();
    EXPECT_EQ(Entries(), 0u);
}

TEST_F(ExportFiles, AnUnwritablePathIsReportedOncePerChangeOfState) {
    const std::string sub = Path("missing");
    ExportFile file("metrics", sub + "/lanprobe.prom");
    // The text differs each time, so no call can be skipped as unchanged. All five fail, yet one
    // message is logged.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(file.Update("x " + std::to_string(i) + "\n", capture_.log()));
    EXPECT_TRUE(file.failing());
    EXPECT_EQ(capture_.count(LPRB_LOG_ERR, "metrics export not written"), 1) << capture_.dump();
    // Creating the directory cures the failure. The next Update succeeds and the recovery is
    // logged once, also at error level.
    fs::create_directory(sub);
    EXPECT_TRUE(file.Update("x\n", capture_.log()));
    EXPECT_EQ(capture_.count(LPRB_LOG_ERR, "written again"), 1) << capture_.dump();
    // A new failure after a recovery is a new change of state: "y" adds the second message, "z"
    // adds none, which makes 2 in all.
    fs::remove_all(sub);
    EXPECT_FALSE(file.Update("y\n", capture_.log()));
    EXPECT_FALSE(file.Update("z\n", capture_.log()));
    EXPECT_EQ(capture_.count(LPRB_LOG_ERR, "metrics export not written"), 2) << capture_.dump();
}

TEST_F(ExportFiles, WritesOnlyAfterAChangeAndAtMostOncePerGap) {
    Exports::Config config;
    config.jsonPath = Path("hosts.json");
    config.metricsPath = Path("lanprobe.prom");
    config.targetsPath = Path("targets.json");
    config.targetsPort = 9100;
    Exports exports(config, capture_.log());
    HostView view;
    ExportCounters counters;
    const Exports::Clock::time_point t0 = Exports::Clock::time_point{} + 1h;
    int made = 0;  // the hosts are made only for a write
    const auto hosts = [&]() -> const lanprobed::ExportHosts & {
        ++made;
        return view.hosts();
    };

    // The first pass writes the empty table, so a reader finds the files.
    exports.OnPass(t0, hosts, counters);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(nlohmann::json::parse(Read(Path("hosts.json"))).at("hosts").size(), 0u);
    EXPECT_NE(Read(Path("lanprobe.prom")).find("\nlanprobe_hosts 0\n"), std::string::npos);
    EXPECT_EQ(Read(Path("targets.json")), "[]\n");
    EXPECT_FALSE(exports.NextDue());

    view.Record(Mac(1), Record("store-01", "LP-1000"), {"198.18.1.1", "eth0"},
                lanprobed::SystemClock::now());
    counters.answers = 1;
    exports.MarkChanged();
    ASSERT_TRUE(exports.NextDue());
    EXPECT_EQ(*exports.NextDue(), t0 + 1s);
    exports.OnPass(t0 + 500ms, hosts, counters);  // held back
    EXPECT_NE(Read(Path("lanprobe.prom")).find("\nlanprobe_hosts 0\n"), std::string::npos);
    exports.OnPass(t0 + 1s, hosts, counters);
    EXPECT_NE(Read(Path("lanprobe.prom")).find("\nlanprobe_hosts 1\n"), std::string::npos);
    EXPECT_NE(Read(Path("targets.json")).find("\"198.18.1.1:9100\""), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(Read(Path("hosts.json"))).at("hosts").size(), 1u);

    // Nothing changed: nothing is written, however often the loop passes.
    const ino_t ino = Inode(Path("lanprobe.prom"));
    exports.OnPass(t0 + 5s, hosts, counters);
    EXPECT_EQ(Inode(Path("lanprobe.prom")), ino);
    EXPECT_EQ(made, 2);

    exports.RemoveAll();
    EXPECT_EQ(Entries(), 0u);
}

}  // namespace
