// lanprobed keeping itself fresh and exporting its table, as a process in a
// sandbox: its own queries, the three exports fed hostile texts, an export
// path that cannot be written, and the exports removed on an orderly stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "exports.h"
#include "lanprobe.h"
#include "record_text.h"
#include "sandbox.h"
#include "skip.h"

namespace {

using namespace lprbd_test;

constexpr char kLocal[] = "198.18.0.1";
constexpr char kPeer[] = "198.18.0.2";
constexpr char kLog[] = "/tmp/lanprobed.log";
constexpr char kJson[] = "/run/lanprobed/hosts.json";
constexpr char kMetricsDir[] = "/tmp/textfile";
constexpr char kMetrics[] = "/tmp/textfile/lanprobe.prom";
constexpr char kTargets[] = "/tmp/targets.json";

std::string Log() { return ReadFile(kLog).value_or("(no log)"); }

size_t Count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Counts the datagrams that reach UDP port 9999 (the query port) of the
// calling thread's namespace for `seconds`.
int CountQueries(double seconds, std::atomic<bool> *ready) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(LPRB_QUERY_PORT);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ready->store(true);
    int queries = 0;
    unsigned char buf[LPRB_PKT_MAX];
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    int64_t lastAt = -1000;
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        LPRB_NASINFO rec{};
        if (LPRBPacketRead(nullptr, buf, static_cast<int32_t>(n), &rec) <= 0 || rec.ulPktType != 1)
            continue;
        // One query goes out as a copy per interface plus one unbound copy.
        const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        if (at - lastAt > 300) ++queries;
        lastAt = at;
    }
    ::close(fd);
    return queries;
}

TEST(DaemonFleet, QueriesByItselfAndExportsHostileAnswersIntact) {
    lprb_test::RunInSandbox(OneLink(kLocal, kPeer), [](lprb_test::Sandbox &sb) {
        ASSERT_EQ(::mkdir("/run/lanprobed", 0755), 0);
        ASSERT_EQ(::mkdir(kMetricsDir, 0755), 0);
        std::atomic<bool> listening{false};
        int queries = -1;
        std::thread counter(
            [&] { sb.InPeer("peer0", [&] { queries = CountQueries(3.5, &listening); }); });
        ASSERT_TRUE(WaitUntil([&] { return listening.load(); }, 5s));

        Child d = Spawn(
            {DaemonPath(), "--verbose", "--query-interval", "1", "--json-file", kJson,
             "--metrics-file", kMetrics, "--targets-file", kTargets, "--targets-port", "9273"},
            kLog);
        ASSERT_TRUE(WaitUntil([&] { return Log().find("listening on") != std::string::npos; }, 10s))
            << Log();
        // The empty table is exported at once.
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(kJson).has_value(); }, 5s)) << Log();
        EXPECT_EQ(nlohmann::json::parse(*ReadFile(kJson)).at("hosts").size(), 0u);

        const std::vector<AnswerSpec> hosts = {
            {"02:00:00:00:00:01", "quo\"te,back\\slash\nline", "1.0", 7, 0x01020001},
            {"02:00:00:00:00:02", "bad\xFF\xC0utf8} 1", "2.0", 8, 0x01020001},
        };
        std::vector<std::vector<unsigned char>> packets;
        for (const AnswerSpec &h : hosts) packets.push_back(AnswerPacket(h));
        sb.InPeer("peer0",
                  [&] { EXPECT_EQ(SendDatagrams(kPeer, kLocal, 1234, packets), packets.size()); });

        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto text = ReadFile(kJson);
                return text && nlohmann::json::parse(*text).at("hosts").size() == hosts.size();
            },
            5s))
            << ReadFile(kJson).value_or("(none)") << Log();
        const nlohmann::json doc = nlohmann::json::parse(*ReadFile(kJson));
        for (size_t i = 0; i < hosts.size(); ++i) {
            const auto &h = doc.at("hosts")[i];
            EXPECT_EQ(h.at("mac"), hosts[i].mac);
            EXPECT_EQ(h.at("record").at("szField11"), fleet_test::RecordText(hosts[i].name));
            EXPECT_GE(h.at("last_seen").get<int64_t>(), h.at("first_seen").get<int64_t>());
            // Where the answer really came from, as the receiver saw it.
            EXPECT_EQ(h.at("address"), kPeer);
            EXPECT_EQ(h.at("interface"), "lan0");
        }
        const auto targets = nlohmann::json::parse(ReadFile(kTargets).value_or("null"));
        ASSERT_TRUE(targets.is_array()) << ReadFile(kTargets).value_or("(none)");
        ASSERT_EQ(targets.size(), hosts.size());
        EXPECT_EQ(targets[0].at("targets"), nlohmann::json::array({std::string(kPeer) + ":9273"}));
        EXPECT_EQ(targets[0].at("labels").at("mac"), hosts[0].mac);
        EXPECT_EQ(targets[1].at("labels").at("name"), lanprobed::ValidUtf8(hosts[1].name));

        counter.join();
        // The first query at start, the next about a second later (the
        // loop passes at least every 2 s).
        EXPECT_GE(queries, 2) << Log();

        const std::string metrics = ReadFile(kMetrics).value_or("");
        EXPECT_NE(metrics.find("\nlanprobe_hosts 2\n"), std::string::npos) << metrics;
        EXPECT_NE(metrics.find("address=\"198.18.0.2\",model=\"\",interface=\"lan0\"} 1\n"),
                  std::string::npos)
            << metrics;
        EXPECT_NE(metrics.find("name=\"quo\\\"te,back\\\\slash\\nline\""), std::string::npos)
            << metrics;
        EXPECT_EQ(lanprobed::ValidUtf8(metrics), metrics);

        // The metrics folder goes away: said once, however many writes
        // fail, and the daemon goes on; said again when it is back.
        ASSERT_EQ(::unlink(kMetrics), 0);
        ASSERT_EQ(::rmdir(kMetricsDir), 0);
        // Two more writes (one new host, then two), each failing.
        for (const std::vector<int> &round : {std::vector<int>{3}, std::vector<int>{4, 5}}) {
            std::vector<std::vector<unsigned char>> more;
            for (int i : round)
                more.push_back(AnswerPacket(
                    {"02:00:00:00:00:0" + std::to_string(i), "more", "1.0", 7, 0x01020001}));
            sb.InPeer("peer0",
                      [&] { EXPECT_EQ(SendDatagrams(kPeer, kLocal, 1234, more), more.size()); });
            const size_t want = static_cast<size_t>(round.back());
            EXPECT_TRUE(WaitUntil(
                [&] {
                    const auto text = ReadFile(kJson);
                    return text && nlohmann::json::parse(*text).at("hosts").size() == want;
                },
                5s))
                << Log();
        }
        EXPECT_EQ(Count(Log(), "metrics export not written"), 1u) << Log();
        ASSERT_EQ(::mkdir(kMetricsDir, 0755), 0);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(kMetrics).has_value(); }, 5s)) << Log();
        EXPECT_NE(ReadFile(kMetrics).value_or("").find("\nlanprobe_hosts 5\n"), std::string::npos);
        EXPECT_EQ(Count(Log(), "metrics export not written"), 1u) << Log();
        EXPECT_EQ(Count(Log(), "metrics export " + std::string(kMetrics) + " written again"), 1u)
            << Log();

        // `lanprobe hosts` shows the table at once from the JSON export.
        if (!ToolPath().empty()) {
            const auto run = [](const std::vector<std::string> &args, const std::string &out) {
                std::vector<std::string> argv = {ToolPath(), "hosts"};
                argv.insert(argv.end(), args.begin(), args.end());
                Child c = Spawn(argv, out);
                const std::optional<int> st = c.Wait(10s);
                return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
            };
            EXPECT_EQ(run({"--json-file", kJson}, "/tmp/hosts.txt"), 0);
            const std::string table = ReadFile("/tmp/hosts.txt").value_or("");
            EXPECT_EQ(table.rfind("MAC  ", 0), 0u) << table;
            EXPECT_NE(table.find("LAST SEEN"), std::string::npos) << table;
            EXPECT_NE(table.find("02:00:00:00:00:05"), std::string::npos) << table;
            // The name's line feed is shown escaped: one host, one line.
            EXPECT_NE(table.find("quo\"te,back\\\\slash\\x0aline"), std::string::npos) << table;
            EXPECT_NE(table.find("\n5 hosts\n"), std::string::npos) << table;
            // Bytes that are not UTF-8 are shown escaped, not dropped.
            EXPECT_NE(table.find("bad\\x"), std::string::npos) << table;
            EXPECT_NE(table.find("utf8} 1"), std::string::npos) << table;

            EXPECT_EQ(run({"--json", "--json-file", kJson}, "/tmp/hosts.json"), 0);
            const auto shown =
                nlohmann::json::parse(ReadFile("/tmp/hosts.json").value_or("null"), nullptr, false);
            ASSERT_TRUE(shown.is_object()) << ReadFile("/tmp/hosts.json").value_or("");
            EXPECT_EQ(shown.at("count"), 5);
            EXPECT_EQ(shown.at("hosts")[0].at("mac"), "02:00:00:00:00:01");

            EXPECT_EQ(run({"--json-file", "/run/lanprobed/none.json"}, "/tmp/hosts.err"), 1);
            const std::string err = ReadFile("/tmp/hosts.err").value_or("");
            EXPECT_EQ(Count(err, "\n"), 1u) << err;
            EXPECT_NE(err.find("/run/lanprobed/none.json does not exist"), std::string::npos)
                << err;
        }

        // An orderly stop removes the exports: no stale table is left.
        d.Signal(SIGTERM);
        const std::optional<int> status = d.Wait(10s);
        ASSERT_TRUE(status) << Log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Log();
        EXPECT_FALSE(ReadFile(kJson));
        EXPECT_FALSE(ReadFile(kMetrics));
        EXPECT_FALSE(ReadFile(kTargets));
    });
}

}  // namespace

// A responder announces itself when it starts, and after SIGHUP has it read
// its record again: a daemon that never queries has the new host, and then
// its changed record, in its table (and export) at once.
TEST(DaemonFleet, ANewOrChangedResponderIsInTheTableAtOnce) {
    if (ToolPath().empty()) LPRB_SKIP() << "the lanprobe tool is not built";
    lprb_test::RunInSandbox(OneLink(kLocal, kPeer), [](lprb_test::Sandbox &sb) {
        ASSERT_EQ(::mkdir("/run/lanprobed", 0755), 0);
        Child d = Spawn({DaemonPath(), "--verbose", "--query-interval", "0"}, kLog);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(kJson).has_value(); }, 10s)) << Log();
        WriteFile("/tmp/r.json",
                  R"({"ulPktType": 2, "ulFieldA4": 131072, "ulField54": 7, "szField11": "fresh"})");
        // Past the export's once-a-second gap after the first (empty) write.
        std::this_thread::sleep_for(1100ms);
        const auto t0 = std::chrono::steady_clock::now();
        Child r = Spawn({ToolPath(), "respond", "--record", "/tmp/r.json"}, "/tmp/respond.log",
                        sb.PeerNetns("peer0"));
        const auto listed = [] {
            const auto text = ReadFile(kJson);
            if (!text) return false;
            const auto doc = nlohmann::json::parse(*text, nullptr, false);
            return doc.is_object() && doc["hosts"].size() == 1 &&
                   doc["hosts"][0]["record"].value("szField11", "") == "fresh";
        };
        ASSERT_TRUE(WaitUntil(listed, 10s)) << Log() << ReadFile("/tmp/respond.log").value_or("");
        const auto took = std::chrono::steady_clock::now() - t0;
        // Within a second, with a margin for a loaded machine.
        EXPECT_LT(took, 2500ms) << std::chrono::duration<double>(took).count() << " s";

        // SIGHUP has it read its record again and announce it: the daemon,
        // which never queries, sees the change at once.
        WriteFile(
            "/tmp/r.json",
            R"({"ulPktType": 2, "ulFieldA4": 131072, "ulField54": 7, "szField11": "renamed"})");
        r.Signal(SIGHUP);
        EXPECT_TRUE(WaitUntil(
            [] {
                const auto text = ReadFile(kJson);
                const auto doc = nlohmann::json::parse(text.value_or(""), nullptr, false);
                return doc.is_object() && doc["hosts"].size() == 1 &&
                       doc["hosts"][0]["record"].value("szField11", "") == "renamed";
            },
            5s))
            << ReadFile(kJson).value_or("") << ReadFile("/tmp/respond.log").value_or("");
        // A record file that no longer reads leaves the answers as they were.
        WriteFile("/tmp/r.json", "{ not json");
        r.Signal(SIGHUP);
        EXPECT_TRUE(WaitUntil(
            [] {
                return ReadFile("/tmp/respond.log").value_or("").find("still answering") !=
                       std::string::npos;
            },
            5s))
            << ReadFile("/tmp/respond.log").value_or("");
        EXPECT_TRUE(r.Alive());
    });
}

// Before: an answer that the host list refuses (model 0 here) for a MAC
// the table knew replaced that host's record in the JSON export. Every
// export takes the answers the list takes, and no others.
TEST(DaemonFleet, AnAnswerTheListRefusesChangesNoExport) {
    lprb_test::RunInSandbox(OneLink(kLocal, kPeer), [](lprb_test::Sandbox &sb) {
        ASSERT_EQ(::mkdir("/run/lanprobed", 0755), 0);
        Child d = Spawn({DaemonPath(), "--verbose", "--query-interval", "0"}, kLog);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(kJson).has_value(); }, 10s)) << Log();
        const AnswerSpec real{"02:00:00:00:00:01", "real", "1.0", 7, 0x01020001};
        AnswerSpec forged = real;
        forged.name = "forged";
        forged.model = 0;
        // A second host after the forged answer: once it is exported, the
        // forged answer before it has been dealt with.
        const AnswerSpec marker{"02:00:00:00:00:02", "marker", "1.0", 8, 0x01020001};
        const auto names = [] {
            std::vector<std::string> out;
            const auto doc = nlohmann::json::parse(ReadFile(kJson).value_or(""), nullptr, false);
            if (!doc.is_object()) return out;
            for (const auto &h : doc["hosts"]) out.push_back(h["record"].value("szField11", ""));
            return out;
        };
        sb.InPeer("peer0",
                  [&] { EXPECT_EQ(SendDatagrams(kPeer, kLocal, 1234, {AnswerPacket(real)}), 1u); });
        ASSERT_TRUE(WaitUntil([&] { return names() == std::vector<std::string>{"real"}; }, 10s))
            << ReadFile(kJson).value_or("") << Log();
        sb.InPeer("peer0", [&] {
            EXPECT_EQ(
                SendDatagrams(kPeer, kLocal, 1234, {AnswerPacket(forged), AnswerPacket(marker)}),
                2u);
        });
        ASSERT_TRUE(WaitUntil([&] { return names().size() == 2; }, 10s))
            << ReadFile(kJson).value_or("") << Log();
        EXPECT_EQ(names(), (std::vector<std::string>{"real", "marker"}))
            << ReadFile(kJson).value_or("");
        EXPECT_EQ(ReadFile("/tmp/duvohosts.list").value_or(""),
                  DefaultLine(real) + "\n" + DefaultLine(marker) + "\n");
    });
}
