// Planted files against lanprobed: whatever is left at the list's path
// before the daemon runs (or while it runs) is replaced by the daemon's own
// new file through a rename, never opened, followed or written through; an
// empty directory there is removed; one with contents cannot be replaced:
// the daemon says so and keeps running, and writes the list once the path
// is free. What lies at the moved list's
// path is not the daemon's and stays as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon_harness.h"
#include "planted.h"
#include "sandbox.h"
#include "skip.h"

namespace {

using namespace lprbd_test;
using namespace planted;

constexpr char kLocal[] = "198.18.0.1";
constexpr char kPeer[] = "198.18.0.2";
constexpr char kPidFile[] = "/var/run/lanprobed.pid";
constexpr char kLog[] = "/run/lanprobed.log";

lprb_test::SandboxSpec OneLink() { return lprbd_test::OneLink(kLocal, kPeer); }

std::string Log() { return ReadFile(kLog).value_or("(no log)"); }

class PlantedDaemon : public testing::TestWithParam<Kind> {};

TEST_P(PlantedDaemon, ListIsReplacedNeverWrittenThrough) {
    const Kind kind = GetParam();
    lprb_test::RunInSandbox(OneLink(), [kind](lprb_test::Sandbox &sb) {
        const std::string why = Plant(kind, kList);
        if (!why.empty()) LPRB_SKIP() << why;
        // Something at the moved path as well: not the daemon's to touch.
        ASSERT_EQ(0, ::symlink(kVictim, kMoved));
        const Snap victim = Take(kVictim);
        const Snap moved = Take(kMoved);

        Child d = Spawn({DaemonPath(), "--verbose"}, kLog);
        const std::string pid = std::to_string(d.pid()) + "\n";
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(kPidFile) == pid; }, 10s)) << Log();
        ASSERT_TRUE(WaitUntil([&] { return Log().find("listening on") != std::string::npos; }, 10s))
            << Log();
        const AnswerSpec host{"02:00:00:00:00:01", "nas-a", "1.0", 7, 0x01020001};
        sb.InPeer("peer0",
                  [&] { EXPECT_EQ(1u, SendDatagrams(kPeer, kLocal, 1234, {AnswerPacket(host)})); });
        const std::string want = DefaultLine(host) + "\n";
        auto written = [&] {
            const Snap s = Take(kList);
            return S_ISREG(s.mode) && s.nlink == 1 && s.text == want;
        };
        // An empty directory is removed and the list takes its place; one
        // with contents stays, the daemon says so and keeps running.
        if (kind == Kind::kDirectory) {
            EXPECT_TRUE(WaitUntil(written, 15s)) << Describe(Take(kList)) << Log();
            ASSERT_EQ(0, ::unlink(kList));
            ASSERT_EQ(0, ::mkdir(kList, 0755));
            ASSERT_TRUE(WriteAll(std::string(kList) + "/x", "x"));
            // The table is cleared, then the host heard again: a new list is due.
            ::kill(d.pid(), SIGHUP);
            ASSERT_TRUE(WaitUntil(
                [&] { return Log().find("host table cleared") != std::string::npos; }, 10s))
                << Log();
            sb.InPeer("peer0", [&] {
                EXPECT_EQ(1u, SendDatagrams(kPeer, kLocal, 1234, {AnswerPacket(host)}));
            });
            ASSERT_TRUE(WaitUntil(
                [&] { return Log().find("host list not written") != std::string::npos; }, 10s))
                << Log();
            EXPECT_TRUE(d.Alive());
            EXPECT_TRUE(S_ISDIR(Take(kList).mode));
            ASSERT_EQ(0, ::unlink((std::string(kList) + "/x").c_str()));
        }
        EXPECT_TRUE(WaitUntil(written, 15s)) << Describe(Take(kList)) << Log();
        EXPECT_TRUE(d.Alive());
        EXPECT_TRUE(SameFile(victim, Take(kVictim))) << Describe(Take(kVictim));
        EXPECT_EQ(moved, Take(kMoved));
        EXPECT_FALSE(Take(kDanglingTarget).exists);
        EXPECT_EQ(1u, Take(kVictim).nlink);

        // Planted again while the daemon runs: replaced again.
        if (kind != Kind::kDirectory) {
            ASSERT_EQ(0, ::unlink(kList));
            ASSERT_EQ("", Plant(kind, "/tmp/plant"));
            ASSERT_EQ(0, ::rename("/tmp/plant", kList));
            const Snap victimAgain = Take(kVictim);
            EXPECT_TRUE(WaitUntil(written, 15s)) << Describe(Take(kList)) << Log();
            EXPECT_TRUE(SameFile(victimAgain, Take(kVictim))) << Describe(Take(kVictim));
            EXPECT_EQ(1u, Take(kVictim).nlink);
            EXPECT_FALSE(Take(kDanglingTarget).exists);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedDaemon, testing::ValuesIn(AllKinds()),
                         [](const testing::TestParamInfo<Kind> &p) {
                             std::string name;
                             for (char c : std::string(Name(p.param)))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

}  // namespace
