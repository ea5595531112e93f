// The platform calls that read the machine: network cards on the sandbox's
// interfaces, and service start in a private pid and mount namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "duvo_platform.h"
#include "duvo_platform_test.h"
#include "isolated.h"
#include "sandbox.h"
#include "skip.h"

namespace {

using lprb_test::Exists;
using lprb_test::ReadText;
using lprb_test::RunInSandbox;
using lprb_test::RunIsolated;
using lprb_test::Sandbox;
using lprb_test::SandboxSpec;
using lprb_test::SyslogCapture;
using lprb_test::VethSpec;

SandboxSpec PrivateFiles() {
    SandboxSpec setup;
    setup.tmpfs = {"/tmp", "/var/run"};
    return setup;
}

TEST(PlatformCards, MachineCardsAreTheUpIPv4InterfacesInIndexOrder) {
    SandboxSpec setup;
    // The peer's name is the card's name plus p, so lpc0 is paired with lpc0p. Linux limits
    // interface names to 15 characters, so a longer base name must leave room for the suffix.
    auto veth = [](const char *name, const char *mac, const char *address, bool up) {
        VethSpec v;
        v.name = name;
        v.peer = std::string(name) + "p";
        v.mac = mac;
        v.address = address;
        v.up = up;
        return v;
    };
    // lpc1 has no IPv4 address and lpc3 is down: neither is a card.
    setup.veths = {veth("lpc0", "02:00:00:00:c0:01", "198.18.1.1/24", true),
                  veth("lpc1", "02:00:00:00:c0:02", "", true),
                  veth("lpc2", "02:00:00:00:c0:03", "198.18.2.1/24", true),
                  veth("lpc3", "02:00:00:00:c0:04", "198.18.3.1/24", false)};
    RunInSandbox(setup, [](Sandbox &box) {
        // A second address on a card does not make another card.
        const char *ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
        // Asserted, because without the second address the rest would still pass and prove nothing
        // about one interface with two addresses.
        ASSERT_EQ(0, box.Run({ip, "addr", "add", "198.18.1.9/24", "dev", "lpc0"}));

        struct Want {
            const char *name;
            const char *addr;
            unsigned char mac[6];
        };
        // Positions count only the interfaces that qualify. lpc1 drops out, so position 1 is lpc2,
        // whose MAC ends in 3.
        const Want want[] = {{"lpc0", "198.18.1.1", {2, 0, 0, 0, 0xc0, 1}},
                             {"lpc2", "198.18.2.1", {2, 0, 0, 0, 0xc0, 3}}};
        for (int32_t i = 0; i < 2; ++i) {
            DUVO_NETCARD card;
            // A field the call leaves unwritten keeps the 0x5a filler and fails its comparison,
            // where a zeroed struct could hide it.
            std::memset(&card, 0x5a, sizeof card);
            ASSERT_EQ(1, DUVONetGetCard1(i, 0, &card)) << i;
            EXPECT_STREQ(want[i].name, card.szName);
            EXPECT_STREQ(want[i].addr, card.szAddr);
            // Reads the address again at its raw byte offset, which ties the struct's layout to
            // DUVO_NETCARD_ADDR_OFFSET.
            EXPECT_STREQ(want[i].addr,
                         reinterpret_cast<const char *>(&card) + DUVO_NETCARD_ADDR_OFFSET);
            EXPECT_EQ(0, std::memcmp(want[i].mac, card.rgbHwAddr, 6));
            EXPECT_EQ(if_nametoindex(want[i].name), card.ulIndex);
        }
        DUVO_NETCARD card{};
        // Positions 0 and 1 are taken, so 2 is the first one past the end; 40 must give the same
        // 0.
        EXPECT_EQ(0, DUVONetGetCard1(2, 0, &card));
        EXPECT_EQ(0, DUVONetGetCard1(40, 0, &card));
    });
}

// Waits until `path` exists, for a process started in the background.
bool Appears(const std::string &path) {
    // Up to 500 looks 10 ms apart, so about five seconds before giving up. The look comes before
    // the sleep, so a file already there costs no wait.
    for (int i = 0; i < 500; ++i) {
        if (Exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(PlatformService, WithoutSystemdTheDaemonIsStartedDetached) {
    RunInSandbox(PrivateFiles(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &) {
            DUVOTestSetDaemonPath(LANPROBE_STANDIN_DAEMON);
            ASSERT_EQ(0, DVLIBCIsProcAlive("lanprobed"));
            ASSERT_EQ(0, DVLIBServiceStart("lanprobe", 0));
            ASSERT_TRUE(Appears("/var/run/lanprobed.pid"));
            EXPECT_EQ(1, DVLIBCIsProcAlive("lanprobed"));
            const int32_t pid = DVLIBCReadPidFile("/var/run/lanprobed.pid");
            // Also guards the kill below: a pid of 0 or -1 would signal a whole group of
            // processes, and 1 is the namespace's init.
            ASSERT_GT(pid, 1);

            // Its own session, adopted by process 1, silent, minimal environment.
            std::string stat, environ;
            ASSERT_TRUE(ReadText("/proc/" + std::to_string(pid) + "/stat", &stat));
            char state = 0;
            // pgrp is read only to reach the session field behind it.
            int ppid = 0, pgrp = 0, session = 0;
            // The command name stands in parentheses and may itself hold blanks or brackets, so
            // parsing starts two characters after the last closing one: "37 (lanprobed) S 1 35 35"
            // leaves "S 1 35 35".
            ASSERT_EQ(4, std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%c %d %d %d", &state,
                                     &ppid, &pgrp, &session))
                << stat;
            // A session of its own, whose leader has gone: no terminal again.
            EXPECT_EQ(1, ppid);
            EXPECT_NE(getsid(0), session);
            EXPECT_NE(pid, session);
            ASSERT_TRUE(ReadText("/proc/" + std::to_string(pid) + "/environ", &environ));
            // Each entry in environ ends with a zero byte, so the expected text needs one too.
            // Equality then means PATH is the only variable.
            EXPECT_EQ(
                std::string("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin") +
                    '\0',
                environ);
            for (int fd = 0; fd <= 2; ++fd) {
                char target[64] = {};
                const std::string link =
                    "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
                // readlink adds no terminator; the zeroed array and the spare byte supply it.
                ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
                EXPECT_STREQ("/dev/null", target) << fd;
            }
            kill(pid, SIGKILL);

            // A program that cannot be executed, or a service without a
            // program, does not start.
            DUVOTestSetDaemonPath("/nonexistent/lanprobed");
            EXPECT_EQ(-1, DVLIBServiceStart("lanprobe", 0));
            DUVOTestSetDaemonPath(nullptr);
            EXPECT_EQ(-1, DVLIBServiceStart("other", 0));
            EXPECT_EQ(-1, DVLIBServiceStart("lanprobe", 1));
        });
    });
}

TEST(PlatformService, WithSystemdSystemctlStartsTheUnit) {
    struct stat st;
    // A bind mount needs an existing file to cover.
    if (stat("/usr/bin/systemctl", &st) != 0)
        LPRB_SKIP() << "no /usr/bin/systemctl to stand in for (Debian's systemd package)";
    RunInSandbox(PrivateFiles(), [](Sandbox &) {
        RunIsolated([](SyslogCapture &) {
            // mkdir makes one level at a time and fails on a directory that already exists, so the
            // sandbox must start without either.
            ASSERT_EQ(0, mkdir("/run/systemd", 0755));
            ASSERT_EQ(0, mkdir("/run/systemd/system", 0755));
            ASSERT_EQ(
                0, mount(LANPROBE_FAKE_SYSTEMCTL, "/usr/bin/systemctl", nullptr, MS_BIND, nullptr))
                << std::strerror(errno);
            std::string args;
            ASSERT_EQ(0, DVLIBServiceStart("lanprobe", 0));
            ASSERT_TRUE(ReadText("/tmp/systemctl.args", &args));
            EXPECT_EQ("start\nlanprobe.service\n", args);
            // On this path the start launches no daemon of its own; the fake only records the
            // request.
            EXPECT_EQ(0, DVLIBCIsProcAlive("lanprobed"));

            // systemctl's failure is the result; names that are no unit
            // name never reach it.
            EXPECT_EQ(-1, DVLIBServiceStart("fail", 0));
            ASSERT_TRUE(ReadText("/tmp/systemctl.args", &args));
            EXPECT_EQ("start\nfail.service\n", args);
            // Removes the record of the last call, so that its absence at the end proves none of
            // the bad names ran systemctl.
            ASSERT_EQ(0, unlink("/tmp/systemctl.args"));
            for (const char *bad : {"", "-x", "a b", "a/b", "a;b", "$(x)"})
                EXPECT_EQ(-1, DVLIBServiceStart(bad, 0)) << bad;
            EXPECT_EQ(-1, DVLIBServiceStart(nullptr, 0));
            // With its suffix this name has 308 characters, beyond the 255 systemd allows for a
            // unit name.
            EXPECT_EQ(-1, DVLIBServiceStart(std::string(300, 'a').c_str(), 0));
            EXPECT_FALSE(Exists("/tmp/systemctl.args"));
        });
    });
}

}  // namespace
