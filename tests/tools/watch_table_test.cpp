// The bookkeeping of lanprobe watch, with time handed in: when a host is
// new, changed or gone, and how many it keeps.
#include "watch_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using lprb_cli::WatchTable;
using Clock = WatchTable::Clock;
using std::chrono::milliseconds;

LPRB_NASINFO Host(int i, const char *name) {
    LPRB_NASINFO r{};
    r.ulPktType = 2;
    std::snprintf(r.szMacAddr, sizeof r.szMacAddr, "02:00:00:00:01:%02x", i);
    std::snprintf(r.szField11, sizeof r.szField11, "%s", name);
    return r;
}

LPRB_SOURCE From(int i) {
    LPRB_SOURCE s{};
    s.ulAddr = 0x020112c6u + static_cast<uint32_t>(i);
    std::snprintf(s.szIfName, sizeof s.szIfName, "lan%d", i);
    return s;
}

WatchTable::Options Opts(size_t maxHosts = 4096) {
    WatchTable::Options o;
    o.maxHosts = maxHosts;
    o.missLimit = 3;
    o.answerWindow = milliseconds(1000);
    return o;
}

TEST(WatchTable, NewChangedAndRepeatedAnswers) {
    WatchTable t(Opts());
    const Clock::time_point t0{};
    auto e = t.Answer(Host(1, "a"), From(1), t0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, '+');
    EXPECT_EQ(e->mac, "02:00:00:00:01:01");
    EXPECT_EQ(std::string(e->source.szIfName), "lan1");
    EXPECT_NE(e->recordJson.find("\"szField11\":\"a\""), std::string::npos) << e->recordJson;
    EXPECT_FALSE(t.Answer(Host(1, "a"), From(1), t0 + milliseconds(10)));  // the same again
    e = t.Answer(Host(1, "b"), From(1), t0 + milliseconds(20));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, '=');
    EXPECT_NE(e->recordJson.find("\"szField11\":\"b\""), std::string::npos) << e->recordJson;
    EXPECT_EQ(t.size(), 1u);
}

TEST(WatchTable, RecordsWithoutAWellFormedMacAreIgnored) {
    WatchTable t(Opts());
    for (const char *mac :
         {"", "02:00:00:00:01", "02-00-00-00-01-01", "02:00:00:00:01:0g", "02:00:00:00:01:011"}) {
        LPRB_NASINFO r = Host(1, "x");
        std::snprintf(r.szMacAddr, sizeof r.szMacAddr, "%s", mac);
        EXPECT_FALSE(t.Answer(r, From(1), Clock::time_point{})) << mac;
    }
    EXPECT_EQ(t.size(), 0u);
}

TEST(WatchTable, GoneOnlyAfterThreeQueriesInARowWentUnanswered) {
    WatchTable t(Opts());
    Clock::time_point now{};
    const auto step = milliseconds(300);
    t.Queried(now);
    ASSERT_TRUE(t.Answer(Host(1, "a"), From(1), now + milliseconds(100)));
    ASSERT_TRUE(t.Answer(Host(2, "b"), From(2), now + milliseconds(100)));
    // Host 1 answers every query; host 2 answers no more.
    for (int q = 1; q <= 3; ++q) {
        now += step;
        t.Queried(now);
        EXPECT_TRUE(t.Expire(now).empty()) << q;  // nothing is past its window yet
        EXPECT_FALSE(t.Answer(Host(1, "a"), From(1), now + milliseconds(450)));
    }
    // The third unanswered query passes its window at 0.9 s + 1 s.
    EXPECT_TRUE(t.Expire(now + milliseconds(999)).empty());
    auto gone = t.Expire(now + milliseconds(1000));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].kind, '-');
    EXPECT_EQ(gone[0].mac, "02:00:00:00:01:02");
    EXPECT_EQ(gone[0].record, nullptr);
    EXPECT_NE(gone[0].recordJson.find("\"szField11\":\"b\""), std::string::npos);
    EXPECT_EQ(t.size(), 1u);
    // Back again: new once more.
    auto back = t.Answer(Host(2, "b"), From(2), now + milliseconds(1100));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, '+');
}

TEST(WatchTable, AnAnswerLateInItsWindowKeepsTheHost) {
    // Queries every 300 ms, answers that come 500 ms late (after the next
    // query went out): never gone.
    WatchTable t(Opts());
    Clock::time_point now{};
    t.Queried(now);
    ASSERT_TRUE(t.Answer(Host(1, "a"), From(1), now + milliseconds(500)));
    for (int q = 1; q <= 20; ++q) {
        const Clock::time_point asked = now + milliseconds(300 * q);
        t.Queried(asked);
        EXPECT_TRUE(t.Expire(asked).empty()) << q;
        t.Answer(Host(1, "a"), From(1), asked + milliseconds(500));
    }
    EXPECT_EQ(t.size(), 1u);
}

TEST(WatchTable, KeepsAtMostMaxHosts) {
    WatchTable t(Opts(2));
    const Clock::time_point t0{};
    t.Queried(t0);
    EXPECT_TRUE(t.Answer(Host(1, "a"), From(1), t0));
    EXPECT_TRUE(t.Answer(Host(2, "b"), From(2), t0));
    EXPECT_FALSE(t.Answer(Host(3, "c"), From(3), t0));
    EXPECT_EQ(t.dropped(), 1u);
    EXPECT_EQ(t.size(), 2u);
    // A known host still reports changes while the table is full.
    auto e = t.Answer(Host(2, "b2"), From(2), t0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, '=');
}

}  // namespace
