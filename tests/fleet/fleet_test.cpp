// The daemon's own query schedule and how it reports a query that fails,
// beside a table of its own (on a sandbox's loopback, with its own /tmp).
#include "fleet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sandbox.h"
#include "table.h"

namespace {

using lanprobed::Fleet;
using lanprobed::Table;
using namespace std::chrono_literals;

class FleetTest : public ::testing::Test {
protected:
    // Runs body with an empty table, in a sandbox.
    void WithTable(const std::function<void(Table &)> &body) {
        lprb_test::SandboxSpec setup;
        setup.tmpfs = {"/tmp"};
        LPRB_SANDBOX(setup, [&](lprb_test::Sandbox &) {
            Table::Config config;
            config.port = 11234;
            std::string error;
            std::unique_ptr<Table> table = Table::Open(config, capture_.log(), &error);
            ASSERT_TRUE(table) << error;
            body(*table);
        });
    }
    Fleet MakeFleet(std::chrono::seconds interval) {
        Fleet::Config config;
        config.queryInterval = interval;
        return Fleet(config, capture_.log(), [this](std::string *why) {
            sent_.push_back(now_);
            if (fail_) *why = "no interface is up";
            return !fail_;
        });
    }

    lprb_test::LogCapture capture_;
    Fleet::Clock::time_point now_ = Fleet::Clock::time_point{} + 1h;
    std::vector<Fleet::Clock::time_point> sent_;
    bool fail_ = false;
};

TEST_F(FleetTest, QueriesAtOnceThenEveryIntervalWithinTenPercent) {
    WithTable([this](Table &table) {
        Fleet fleet = MakeFleet(60s);
        const auto start = now_;
        // A pass every 100 ms for 10 minutes.
        for (; now_ < start + 10min; now_ += 100ms) {
            if (auto due = fleet.NextDue(); due && *due > now_) {
                EXPECT_LE(*due - now_, 66s);  // never waits past the jittered interval
            }
            fleet.OnPass(table, now_);
        }
        ASSERT_GE(sent_.size(), 9u);
        ASSERT_LE(sent_.size(), 12u);
        EXPECT_EQ(sent_.front(), start);
        bool allSame = true;
        for (size_t i = 1; i < sent_.size(); ++i) {
            const auto gap = sent_[i] - sent_[i - 1];
            EXPECT_GE(gap, 54s) << i;
            EXPECT_LE(gap, 66s + 100ms) << i;
            if (i > 1 && gap != sent_[1] - sent_[0]) allSame = false;
        }
        EXPECT_FALSE(allSame) << "the interval is not jittered";
        EXPECT_EQ(fleet.queries(), sent_.size());
    });
}

TEST_F(FleetTest, IntervalZeroNeverQueries) {
    WithTable([this](Table &table) {
        Fleet fleet = MakeFleet(0s);
        for (int i = 0; i < 100; ++i, now_ += 1s) fleet.OnPass(table, now_);
        EXPECT_TRUE(sent_.empty());
        EXPECT_FALSE(fleet.NextDue());  // nothing to wake for (no exports either)
    });
}

TEST_F(FleetTest, AFailingQueryIsSaidOnceUntilOneGoesOutAgain) {
    WithTable([this](Table &table) {
        Fleet fleet = MakeFleet(1s);
        fail_ = true;
        for (int i = 0; i < 5; ++i, now_ += 2s) fleet.OnPass(table, now_);
        EXPECT_EQ(sent_.size(), 5u);  // tried at every interval
        EXPECT_EQ(capture_.count(LPRB_LOG_ERR, "query not sent: no interface is up"), 1)
            << capture_.dump();
        fail_ = false;
        fleet.OnPass(table, now_);
        EXPECT_EQ(capture_.count(LPRB_LOG_ERR, "the query goes out again"), 1) << capture_.dump();
        fail_ = true;
        now_ += 2s;
        fleet.OnPass(table, now_);
        EXPECT_EQ(capture_.count(LPRB_LOG_ERR, "query not sent"), 2) << capture_.dump();
    });
}

}  // namespace
