// What keeps the daemon's table fresh and visible: its own standard query
// every `queryInterval` (jittered by +-10%, so that many daemons on one
// segment drift apart), and the exports of the table.
//
// The receive loop calls OnPass after the table's pass; NextDue tells it
// when to pass again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include "exports.h"
#include "lanprobe.h"
#include "table.h"

namespace lanprobed {

class Fleet {
public:
    using Clock = std::chrono::steady_clock;
    // Sends the standard query out of the daemon's interfaces; false when
    // no copy went out (the reason in *error).
    using QueryFn = std::function<bool(std::string *error)>;

    struct Config {
        Exports::Config exports;
        std::chrono::seconds queryInterval{60};  // 0 = never
    };

    // `log` may be null (silence); it is borrowed for the object's life.
    Fleet(Config config, const LPRB_LOG *log, QueryFn query);

    // Once per pass of the loop: the table's changes and counters reach
    // the exports, the query goes out when due (the first one at the first
    // pass) and the exports are written.
    void OnPass(Table &table, Clock::time_point now);
    // Has the next pass send the query, whenever the last one went (after
    // SIGHUP emptied the table). Nothing with a query interval of 0.
    void QueryNow() { nextQuery_.reset(); }
    // A settings request heard; state indexes kSettingsTagStates.
    void CountSettingsRequest(size_t state);
    // When the next query or held-back export is due, or nullopt.
    std::optional<Clock::time_point> NextDue() const;
    // An orderly stop: the exports are removed.
    void Stop() { exports_.RemoveAll(); }

    uint64_t queries() const { return queries_; }

private:
    void SendQueryIfDue(Clock::time_point now);
    Clock::duration Jittered();

    Config config_;
    const LPRB_LOG *log_;
    QueryFn query_;
    Exports exports_;
    ExportCounters counters_;
    std::optional<Clock::time_point> nextQuery_;
    bool queryFailing_ = false;
    uint64_t queries_ = 0;
    std::mt19937 rng_{std::random_device{}()};
};

}  // namespace lanprobed
