// lanprobed -i/--interface: answers arriving on other interfaces are not
// taken, and names that cannot be used are refused as bad usage.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "daemon_harness.h"
#include "sandbox.h"

namespace {

using namespace lprbd_test;

// Runs the daemon in a sandbox with two addressed links and one bare one, to pin down what -i lets
// through and what it refuses. One test starts it on lan1, sends answers over both links and reads
// the list file to see which hosts arrived. The other expects it to exit at once, and compares its
// status and its whole log.
constexpr char kList[] = "/tmp/duvohosts.list";
constexpr char kLog[] = "/tmp/lanprobed.log";

// Two links, lan1 and lan2 (198.18.1.1 and 198.18.2.1 here, .2 on the far
// sides), and a container veth without an address.
lprb_test::SandboxSpec TwoLinksAndAContainer() {
    lprb_test::SandboxSpec setup;
    for (int i = 1; i <= 2; ++i) {
        lprb_test::VethSpec v;
        v.name = "lan" + std::to_string(i);
        v.peer = "peer" + std::to_string(i);
        v.address = "198.18." + std::to_string(i) + ".1/24";
        v.peerAddress = "198.18." + std::to_string(i) + ".2/24";
        setup.veths.push_back(v);
    }
    lprb_test::VethSpec bare;
    bare.name = "veth1";
    bare.peer = "ct1";
    setup.veths.push_back(bare);
    setup.tmpfs = PrivateDirs();
    return setup;
}

TEST(DaemonInterface, TakesAnswersFromTheChosenInterfaceOnly) {
    lprb_test::RunInSandbox(TwoLinksAndAContainer(), [](lprb_test::Sandbox &sb) {
        Child d = Spawn(
            {DaemonPath(), "--verbose", "-i", "lan1", "--query-interval", "0", "--json-file", ""},
            kLog);
        // UDP does not resend, so an answer sent before the daemon listens would be lost and the
        // test would time out.
        ASSERT_TRUE(WaitUntil(
            [] { return ReadFile(kLog).value_or("").find("listening on") != std::string::npos; },
            10s))
            << ReadFile(kLog).value_or("");
        const AnswerSpec one{"02:00:00:00:01:01", "host-1", "1.0"};
        const AnswerSpec two{"02:00:00:00:01:02", "host-2", "1.0"};
        sb.InPeer("peer1", [&] {
            EXPECT_EQ(
                SendDatagrams("198.18.1.2", "198.18.1.1", LPRB_CLIENT_PORT, {AnswerPacket(one)}),
                1u);
        });
        sb.InPeer("peer2", [&] {
            EXPECT_EQ(
                SendDatagrams("198.18.2.2", "198.18.2.1", LPRB_CLIENT_PORT, {AnswerPacket(two)}),
                1u);
        });
        // A later answer from lan1: once it is listed, lan2's (sent before
        // it) has been seen and passed over.
        const AnswerSpec three{"02:00:00:00:01:03", "host-3", "1.0"};
        sb.InPeer("peer1", [&] {
            EXPECT_EQ(
                SendDatagrams("198.18.1.2", "198.18.1.1", LPRB_CLIENT_PORT, {AnswerPacket(three)}),
                1u);
        });
        ASSERT_TRUE(WaitUntil(
            [&] {
                // The list may not exist yet on early polls; an empty string then just means
                // another try.
                const std::string list = ReadFile(kList).value_or("");
                return list.find(DefaultLine(one)) != std::string::npos &&
                       list.find(DefaultLine(three)) != std::string::npos;
            },
            10s))
            << ReadFile(kLog).value_or("");
        // Searching for the bare MAC catches host-2 in a line of any format, not just the default
        // one.
        EXPECT_EQ(ReadFile(kList).value_or("").find("02:00:00:00:01:02"), std::string::npos)
            << ReadFile(kList).value_or("");
    });
}

TEST(DaemonInterface, UnusableNamesAreBadUsage) {
    lprb_test::RunInSandbox(TwoLinksAndAContainer(), [](lprb_test::Sandbox &) {
        struct Case {
            const char *name;
            const char *says;
        };
        for (const Case &c : {Case{"nosuch0", "there is no interface \"nosuch0\""},
                              Case{"veth1", "\"veth1\" has no IPv4 address"}}) {
            ::unlink("/tmp/bad.log");
            Child d = Spawn({DaemonPath(), "-i", c.name}, "/tmp/bad.log");
            const std::optional<int> status = d.Wait(10s);
            ASSERT_TRUE(status);
            const std::string log = ReadFile("/tmp/bad.log").value_or("");
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << log;
            EXPECT_EQ(log, std::string("lanprobed: --interface: ") + c.says +
                               " (see 'lanprobed --help')\n");
        }
    });
}

}  // namespace
