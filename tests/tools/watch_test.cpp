// lanprobe watch on a sandbox LAN: hosts appearing, changing their record
// and going away, as JSON lines and as text, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "sandbox.h"

namespace {

using lprb_cli_test::Background;
using lprb_cli_test::CliResult;
using lprb_cli_test::RunCli;
using lprb_cli_test::TempFile;
using lprb_test::Sandbox;
using lprb_test::SandboxSpec;
using json = nlohmann::json;

// Respond waits for this text from a responder before it goes on. If the tool's wording changes,
// this has to follow.
constexpr const char *kReady = "answering queries";
constexpr int kHosts = 3;

// Seventeen characters and the NUL fill the buffer. The test later reads i back from the last
// digit, so i must stay at 9 or below.
std::string Mac(int i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i);
    return mac;
}

// The name is part of the file name, so a host restarted with another record gets a file of its
// own. The JSON has no szMacAddr, yet the events are expected to show Mac(i), so the address has
// to be filled in when the host answers.
std::string Record(int i, const std::string &name) {
    return TempFile("watch" + std::to_string(i) + name + ".json",
                    R"({"ulPktType":2,"ulFieldA4":131072,"szField11":")" + name +
                        R"(","szField19":"198.18.)" + std::to_string(i) + R"(.2"})");
}

// Starts a responder in the network namespace of peer i and hands its ownership to the caller. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::unique_ptr<Background> Respond(Sandbox &sb, int i, const std::string &name) {
    auto h = std::make_unique<Background>(
        std::vector<std::string>{"respond", "--record", Record(i, name)},
        sb.PeerNetns("peer" + std::to_string(i)));
    EXPECT_TRUE(h->WaitForErr(kReady)) << h->err();
    return h;
}

std::vector<json> JsonLines(const std::string &text) {
    std::vector<json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions turned off, a bad line gives a discarded value; it is reported and
        // skipped, and the lines after it are still read.
        json j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
}

TEST(ToolsWatch, ShowsHostsAppearingChangingAndLeaving) {
    SandboxSpec setup;
    for (int i = 1; i <= kHosts; ++i) setup.veths.push_back(lprb_cli_test::SandboxLink(i));
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        std::vector<std::unique_ptr<Background>> hosts;
        for (int i = 1; i <= kHosts; ++i)
            hosts.push_back(Respond(sb, i, "host-" + std::to_string(i)));

        Background watch({"watch", "--interval", "0.3", "--json"}, -1, true);
        for (int i = 1; i <= kHosts; ++i)
            ASSERT_TRUE(watch.WaitForErr(R"("szField11":"host-)" + std::to_string(i) + "\""))
                << watch.err();

        // Host 2 comes back at once with another record.
        EXPECT_EQ(hosts[1]->Stop(SIGINT), 0) << hosts[1]->err();
        hosts[1] = Respond(sb, 2, "host-2b");
        ASSERT_TRUE(watch.WaitForErr(R"("szField11":"host-2b")")) << watch.err();

        // Host 3 stops for good.
        EXPECT_EQ(hosts[2]->Stop(SIGINT), 0) << hosts[2]->err();
        ASSERT_TRUE(watch.WaitForErr(R"({"event":"-")")) << watch.err();

        EXPECT_EQ(watch.Stop(SIGTERM), 0) << watch.err();

        std::map<std::string, std::string> events;  // by MAC: the events in order
        for (const json &j : JsonLines(watch.err())) {
            ASSERT_TRUE(j.contains("event") && j.contains("source") && j.contains("record")) << j;
            const std::string mac = j["record"]["szMacAddr"];
            events[mac] += j["event"].get<std::string>();
            // The real sender and the interface it came in on.
            const int i = mac.back() - '0';
            EXPECT_EQ(j["source"]["address"], "198.18." + std::to_string(i) + ".2") << j;
            EXPECT_EQ(j["source"]["interface"], "lan" + std::to_string(i)) << j;
            if (j["event"] == "=") {
                EXPECT_EQ(j["record"]["szField11"], "host-2b") << j;
                EXPECT_EQ(j["changed"], json::parse(R"(["name"])")) << j;
            }
            if (j["event"] == "-") {
                EXPECT_EQ(j["record"]["szField11"], "host-3") << j;
            }
        }
        EXPECT_EQ(events[Mac(1)], "+") << watch.err();
        EXPECT_EQ(events[Mac(2)], "+=") << watch.err();
        EXPECT_EQ(events[Mac(3)], "+-") << watch.err();
        EXPECT_EQ(events.size(), 3u) << watch.err();

        // As text, one line per event; SIGINT ends it as well.
        Background text({"watch", "--interval", "0.3"}, -1, true);
        ASSERT_TRUE(text.WaitForErr("+ " + Mac(1) +
                                    " 198.18.1.2%lan1 szField11=host-1 szField19=198.18.1.2\n"))
            << text.err();
        // The '=' line names the members that changed, by their plain names.
        EXPECT_EQ(hosts[0]->Stop(SIGINT), 0) << hosts[0]->err();
        hosts[0] = Respond(sb, 1, "host-1b");
        ASSERT_TRUE(text.WaitForErr("= " + Mac(1) +
                                    " 198.18.1.2%lan1 changed=name szField11=host-1b "
                                    "szField19=198.18.1.2\n"))
            << text.err();
        EXPECT_EQ(text.Stop(SIGINT), 0) << text.err();

        // An event that cannot be written ends the watch with one line.
        CliResult full =
            lprb_cli_test::RunCliWithStdout("/dev/full", {"watch", "--interval", "0.3"});
        EXPECT_EQ(full.status, 1) << full.err;
        EXPECT_EQ(lprb_cli_test::Lines(full.err), 1) << full.err;
        EXPECT_NE(full.err.find("cannot write"), std::string::npos) << full.err;

        for (auto &h : hosts)
            if (h) h->Stop(SIGINT);
    });
}

TEST(ToolsWatch, RefusesBadUsageAndFailsWithoutAnInterface) {
    // Bad arguments end with status 2 and a single line. The failure message prints args[2], so
    // each case needs at least three elements.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"watch", "--interval", "0"},
          std::vector<std::string>{"watch", "--interval", "soon"},
          std::vector<std::string>{"watch", "--address", "1.2.3"},
          std::vector<std::string>{"watch", "--max-hosts", "0"}}) {
        CliResult r = RunCli(args);
        EXPECT_EQ(r.status, 2) << args[1] << " " << args[2] << ": " << r.err;
        EXPECT_EQ(lprb_cli_test::Lines(r.err), 1) << r.err;
    }
    SandboxSpec setup;  // loopback only
    LPRB_SANDBOX(setup, [](Sandbox &) {
        CliResult r = RunCli({"watch", "--interval", "0.3"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(lprb_cli_test::Lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("no network interface"), std::string::npos) << r.err;
        // A named interface that does not exist counts as bad usage, status 2, while finding no
        // interface at all is a failure at run time, status 1.
        CliResult named = RunCli({"watch", "--interface", "eth7"});
        EXPECT_EQ(named.status, 2) << named.err;
        EXPECT_EQ(lprb_cli_test::Lines(named.err), 1) << named.err;
        EXPECT_NE(named.err.find("eth7"), std::string::npos) << named.err;
    });
}

}  // namespace

namespace {

// Texts that could steer a terminal (a C1 CSI, a right-to-left override, an
// escape) come out of scan --json and watch --json as \u escapes, and the
// JSON still reads back as the same text.
TEST(ToolsJsonOutput, TerminalSteeringTextsAreEscapedInScanAndWatch) {
    SandboxSpec setup;
    setup.veths.push_back(lprb_cli_test::SandboxLink(1));
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        const std::string name = "x\\u009by\\u202ez\\u001b[2J";  // as JSON escapes
        const std::string raw = "x\xc2\x9by\xe2\x80\xaez\x1b[2J";
        auto host = Respond(sb, 1, name);
        CliResult scan = RunCli({"scan", "--json"});
        ASSERT_EQ(scan.status, 0) << scan.err;
        EXPECT_NE(scan.out.find(R"("szField11": "x\u009by\u202ez\u001b[2J")"), std::string::npos)
            << scan.out;
        EXPECT_EQ(json::parse(scan.out)[0]["szField11"], raw);

        Background watch({"watch", "--interval", "0.3", "--json"}, -1, true);
        ASSERT_TRUE(watch.WaitForErr(R"("szField11":"x\u009by\u202ez\u001b[2J")")) << watch.err();
        EXPECT_EQ(watch.Stop(SIGINT), 0) << watch.err();
        for (const json &j : JsonLines(watch.err())) EXPECT_EQ(j["record"]["szField11"], raw);
        const std::string watched = watch.err();
        for (const std::string &out : {scan.out, watched})
            for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
        host->Stop(SIGINT);
    });
}

}  // namespace
