// What keeps the daemon's table fresh and visible beside the collector: its
// own standard query every `queryInterval` (jittered by +-10%, so that many
// daemons on one segment drift apart), and the exports of the table.
//
// The receive loop calls OnAnswer after the collector took an answer and
// OnPass after the collector's pass; NextDue tells it when to pass again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include "collector.h"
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

    // An answer the collector was given; `source` may be null (unknown).
    // `taken`: what Collector::OnRecord said of it. An answer the table
    // refused changes no export, so that the list and every export take
    // the same view of which answers count.
    void OnAnswer(const Collector &collector, const LPRB_NASINFO &info, const LPRB_SOURCE *source,
                  Clock::time_point now, bool taken);
    // Once per pass of the loop: follows the table, sends the query when
    // due (the first one at the first pass) and writes the exports.
    void OnPass(const Collector &collector, Clock::time_point now);
    // The same over the browser's table: its changes and counters reach
    // the exports, and the query goes out through it.
    void OnPass(Table &table, Clock::time_point now);
    // Has the next pass send the query, whenever the last one went (after
    // SIGHUP emptied the table). Nothing with a query interval of 0.
    void QueryNow() { nextQuery_.reset(); }
    // Datagrams the receiver refused so far (its own count).
    void SetBadDatagrams(uint64_t count);
    // A settings request heard; state indexes kSettingsTagStates.
    void CountSettingsRequest(size_t state);
    // When the next query or held-back export is due, or nullopt.
    std::optional<Clock::time_point> NextDue() const;
    // An orderly stop: the exports are removed.
    void Stop() { exports_.RemoveAll(); }

    const HostView &view() const { return view_; }
    uint64_t queries() const { return queries_; }

private:
    void Follow(const Collector &collector);
    void SendQueryIfDue(Clock::time_point now);
    Clock::duration Jittered();

    Config config_;
    const LPRB_LOG *log_;
    QueryFn query_;
    HostView view_;
    Exports exports_;
    ExportCounters counters_;
    std::optional<Clock::time_point> nextQuery_;
    bool queryFailing_ = false;
    uint64_t queries_ = 0;
    std::mt19937 rng_{std::random_device{}()};
};

// The standard query (the library's query template) through the receiver,
// to 255.255.255.255 on the query port, out of each of its interfaces.
bool SendStandardQuery(LPRB_RECEIVER *receiver, std::string *error);

}  // namespace lanprobed
