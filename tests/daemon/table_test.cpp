// The daemon's host table (the library's browser with the daemon's rules),
// fed real datagrams over the loopback of a sandbox with its own /tmp: which
// answers count, what the list file holds, the daemon's messages, expiry,
// conflicts and the default capacity.
#include "table.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using lanprobed::Table;
using lprbd_test::AnswerSpec;
using lprbd_test::DefaultLine;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 11234;
constexpr char kList[] = "/tmp/duvohosts.list";

lprb_test::SandboxSpec Loopback() {
    lprb_test::SandboxSpec s;
    s.tmpfs = {"/tmp"};
    return s;
}

std::string Mac(unsigned i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xffu, (i >> 8) & 0xffu,
                  i & 0xffu);
    return mac;
}

// A table on the sandbox's loopback, and the answers sent to it.
struct Rig {
    lprb_test::LogCapture capture;
    std::unique_ptr<Table> table;
    // The loop's time as the table is told it: a second further each pass,
    // so that no write is held back by the gap.
    Table::Clock::time_point now = Table::Clock::time_point{} + 1h;

    explicit Rig(Table::Config config = {}) {
        config.port = kPort;
        std::string error;
        table = Table::Open(std::move(config), capture.log(), &error);
        EXPECT_TRUE(table) << error;
    }

    void Send(const std::vector<AnswerSpec> &answers, const std::string &from = "127.0.0.1") {
        std::vector<std::vector<unsigned char>> datagrams;
        for (const AnswerSpec &a : answers) datagrams.push_back(lprbd_test::AnswerPacket(a));
        EXPECT_EQ(lprbd_test::SendDatagrams(from, "127.0.0.1", kPort, datagrams), datagrams.size());
    }
    // Processes what arrives until `done` (at most 20 s); `tick` runs before
    // each wait.
    bool PumpUntil(const std::function<bool()> &done, const std::function<void()> &tick = {}) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (tick) tick();
            pollfd p{table->fd(), POLLIN, 0};
            int wait = 20;
            if (auto t = table->NextTimeout()) wait = std::min<int>(wait, int(t->count()));
            ::poll(&p, 1, wait);
            std::string error;
            EXPECT_TRUE(table->Process(&error)) << error;
        }
        return true;
    }
    // Until the table has taken `n` answers in all.
    bool PumpAnswers(uint64_t n) {
        return PumpUntil([&] { return table->Counters().answers >= n; });
    }
    void Pass() {
        now += 1s;
        table->OnPass(now);
    }
};

std::string List() { return lprbd_test::ReadFile(kList).value_or("(no list)"); }

size_t Lines(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(DaemonTable, AnswersBecomeListLinesInKeyOrderAndOnlyChangesRewriteIt) {
    LPRB_SANDBOX(Loopback(), [](lprb_test::Sandbox &) {
        Rig rig;
        ASSERT_TRUE(rig.table);
        const AnswerSpec nas2{Mac(2), "nas2", "v1"};
        AnswerSpec nas1{Mac(1), "nas1", "v1"};
        rig.Send({nas2});
        ASSERT_TRUE(rig.PumpAnswers(1));
        rig.Pass();
        EXPECT_EQ(List(), DefaultLine(nas2) + "\n");
        rig.Send({nas1});
        ASSERT_TRUE(rig.PumpAnswers(2));
        rig.Pass();
        EXPECT_EQ(List(), DefaultLine(nas1) + "\n" + DefaultLine(nas2) + "\n");
        EXPECT_EQ(rig.table->writes(), 2u);
        // Hearing the same again changes nothing and writes nothing.
        rig.Send({nas1, nas2});
        ASSERT_TRUE(rig.PumpAnswers(4));
        rig.Pass();
        rig.Pass();
        EXPECT_EQ(rig.table->writes(), 2u);
        // A changed record is a new line, in the same place.
        nas1.name = "nas1-renamed";
        rig.Send({nas1});
        ASSERT_TRUE(rig.PumpAnswers(5));
        rig.Pass();
        EXPECT_EQ(List(), DefaultLine(nas1) + "\n" + DefaultLine(nas2) + "\n");
        EXPECT_EQ(rig.table->writes(), 3u);
        EXPECT_EQ(rig.table->size(), 2u);
    });
}

// Answers the list reader would refuse, or without a MAC text for a key,
// never enter: so no two hosts can make one list key ("a" + MAC
// "key(dup)" and "a(key" + MAC "dup)" both made "a(key(dup))").
TEST(DaemonTable, UnusableAnswersAreDroppedWithAReason) {
    LPRB_SANDBOX(Loopback(), [](lprb_test::Sandbox &) {
        Rig rig;
        ASSERT_TRUE(rig.table);
        AnswerSpec zeroModel{Mac(1), "zero-model", "v1"};
        zeroModel.model = 0;
        AnswerSpec low{Mac(2), "low", "v1"};
        low.a4 = 239;
        const AnswerSpec good{Mac(9), "good", "v1"};
        rig.Send({{"", "nomac", "v1"},
                  zeroModel,
                  low,
                  {"key(dup)", "a", "v1"},
                  {"dup)", "a(key", "v1"},
                  {"02:00:00:00:00:03\x1b[2J", "esc", "v1"},
                  good});  // the last: when it is in, all were read
        ASSERT_TRUE(rig.PumpAnswers(1));
        rig.Pass();
        EXPECT_EQ(rig.table->size(), 1u);
        EXPECT_EQ(List(), DefaultLine(good) + "\n");
        EXPECT_TRUE(rig.capture.contains(LPRB_LOG_DEBUG, Mac(1) + " dropped"))
            << rig.capture.dump();
        EXPECT_TRUE(rig.capture.contains(LPRB_LOG_DEBUG, "model number")) << rig.capture.dump();
        EXPECT_TRUE(rig.capture.contains(LPRB_LOG_DEBUG, "below 240")) << rig.capture.dump();
        EXPECT_FALSE(rig.capture.contains(LPRB_LOG_DEBUG, "\x1b")) << rig.capture.dump();
    });
}

// An empty table makes no list; expiry and SIGHUP's Clear empty it.
TEST(DaemonTable, ExpiryAndClearEmptyTheList) {
    LPRB_SANDBOX(Loopback(), [](lprb_test::Sandbox &) {
        Table::Config config;
        config.expire = 2s;
        Rig rig(config);
        ASSERT_TRUE(rig.table);
        rig.Pass();
        EXPECT_FALSE(fs::exists(kList));
        const AnswerSpec old{Mac(1), "old", "v1"};
        const AnswerSpec kept{Mac(2), "kept", "v1"};
        rig.Send({old, kept});
        ASSERT_TRUE(rig.PumpUntil([&] { return rig.table->size() == 2; }));
        // `kept` answers every 100 ms; `old` is heard no more.
        auto next = std::chrono::steady_clock::now();
        ASSERT_TRUE(rig.PumpUntil([&] { return rig.table->size() == 1; },
                                  [&] {
                                      if (std::chrono::steady_clock::now() < next) return;
                                      next += 100ms;
                                      rig.Send({kept});
                                  }));
        rig.Pass();
        EXPECT_EQ(List(), DefaultLine(kept) + "\n");
        EXPECT_TRUE(rig.capture.contains(LPRB_LOG_DEBUG, "1 host(s) expired (1 known)"))
            << rig.capture.dump();
        std::string error;
        ASSERT_TRUE(rig.table->Clear(&error)) << error;
        rig.Pass();
        EXPECT_EQ(rig.table->size(), 0u);
        EXPECT_EQ(List(), "");
    });
}

TEST(DaemonTable, MacConflictIsCountedLoggedAndTheNewerAnswerKept) {
    LPRB_SANDBOX(Loopback(), [](lprb_test::Sandbox &) {
        Rig rig;
        ASSERT_TRUE(rig.table);
        const AnswerSpec real{Mac(1), "nas1", "v1"};
        const AnswerSpec forged{Mac(1), "evil", "v1"};
        rig.Send({real, real}, "127.0.0.2");  // the same place twice: no conflict
        ASSERT_TRUE(rig.PumpAnswers(2));
        EXPECT_EQ(rig.table->Counters().conflicts, 0u);
        rig.Send({forged}, "127.0.0.3");
        ASSERT_TRUE(rig.PumpUntil([&] { return rig.table->Counters().conflicts == 1; }));
        EXPECT_TRUE(rig.capture.contains(LPRB_LOG_ERR,
                                         "MAC conflict: " + Mac(1) + " answered from 127.0.0.2"))
            << rig.capture.dump();
        EXPECT_TRUE(rig.capture.contains(LPRB_LOG_ERR, "and from 127.0.0.3")) << rig.capture.dump();
        EXPECT_TRUE(rig.capture.contains(LPRB_LOG_ERR, "the newer answer is kept"))
            << rig.capture.dump();
        rig.Pass();
        EXPECT_EQ(List(), DefaultLine(forged) + "\n");
        // The real host answers again: its entry is back, and that is a
        // conflict too.
        rig.Send({real}, "127.0.0.2");
        ASSERT_TRUE(rig.PumpUntil([&] { return rig.table->Counters().conflicts == 2; }));
        rig.Pass();
        EXPECT_EQ(List(), DefaultLine(real) + "\n");
        EXPECT_EQ(rig.table->size(), 1u);
    });
}

// The table as the daemon opens it (default configuration, the list in
// /tmp): it stops growing at 4096 hosts and says so when one more answers.
TEST(DaemonTable, DefaultsHold4096HostsAndSayWhenFull) {
    LPRB_SANDBOX(Loopback(), [](lprb_test::Sandbox &) {
        Rig rig;
        ASSERT_TRUE(rig.table);
        constexpr unsigned kCap = 4096;
        EXPECT_EQ(Table::kMaxHosts, kCap);
        // In batches that the socket's buffer holds.
        for (unsigned first = 0; first < kCap; first += 128) {
            std::vector<AnswerSpec> batch;
            for (unsigned i = first; i < first + 128; ++i)
                batch.push_back({Mac(i), "nas-" + std::to_string(i), "v1"});
            rig.Send(batch);
            ASSERT_TRUE(rig.PumpUntil([&] { return rig.table->size() == first + 128; }))
                << rig.table->size() << " of " << first + 128;
        }
        rig.Pass();
        EXPECT_EQ(Lines(List()), kCap);
        EXPECT_EQ(rig.capture.count(LPRB_LOG_ERR, "table full"), 0) << rig.capture.dump();

        // One more, from an address of its own (so no admission rate holds
        // it back): a new host makes room.
        const AnswerSpec more{Mac(kCap), "one-more", "v1"};
        rig.Send({more}, "127.0.0.2");
        ASSERT_TRUE(rig.PumpUntil([&] { return rig.table->Counters().evictions == 1; }));
        rig.Pass();
        const std::string list = List();
        EXPECT_EQ(Lines(list), kCap);
        EXPECT_NE(list.find(DefaultLine(more)), std::string::npos);
        EXPECT_EQ(rig.table->size(), kCap);
        EXPECT_EQ(rig.capture.count(LPRB_LOG_ERR, "table full"), 1) << rig.capture.dump();
    });
}

}  // namespace
