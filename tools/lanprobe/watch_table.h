// The hosts that `lanprobe watch` has seen, and the events that change them:
// '+' a host answered for the first time, '=' its record changed, '-' it
// left unanswered the last few queries that it had time to answer.
//
// Pure bookkeeping: no I/O, time handed in, so it can be tested alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "packed_record.h"

namespace lprb_cli {

class WatchTable {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        size_t maxHosts = 4096;
        // Queries in a row that a host must leave unanswered to be gone.
        int missLimit = 3;
        // How long after a query its answer may still come (responders wait
        // up to 500 ms); a query counts as missed only once this has passed.
        Clock::duration answerWindow = std::chrono::seconds(1);
    };

    struct Event {
        char kind = '+';  // '+', '=' or '-'
        std::string mac;
        std::string recordJson;      // the record, compact JSON (for '-': the last one)
        const LPRB_NASINFO *record;  // '+' and '=': the answer, valid during the call; '-': null
        LPRB_SOURCE source{};        // where the (last) answer came from
    };

    WatchTable() : WatchTable(Options{}) {}
    explicit WatchTable(const Options &o) : opt_(o) {}

    // An answer arrived. '+' for a new host, '=' for a changed record,
    // nothing for the same record again, for a record without a well-formed
    // MAC, or for a new host while the table is full (counted in dropped()).
    std::optional<Event> Answer(const LPRB_NASINFO &rec, const LPRB_SOURCE &src,
                                Clock::time_point now);
    // A query went out.
    void Queried(Clock::time_point now);
    // '-' for every host that has now missed missLimit queries in a row;
    // they are forgotten.
    std::vector<Event> Expire(Clock::time_point now);
    // When Expire may next have something to do (nullopt: not before the
    // next query).
    std::optional<Clock::time_point> NextExpiry() const;

    size_t size() const { return hosts_.size(); }
    uint64_t dropped() const { return dropped_; }

private:
    // The last record packed (about the size of its answer, not ~14 KB);
    // its JSON is made again only when it is needed.
    struct Host {
        lprb_tools::PackedRecord record;
        LPRB_SOURCE source{};
        Clock::time_point lastSeen{};
    };
    Options opt_;
    std::map<std::string, Host> hosts_;    // by MAC
    std::deque<Clock::time_point> young_;  // queries still inside their answer window
    std::deque<Clock::time_point> aged_;   // the last missLimit queries past it
    uint64_t dropped_ = 0;
};

// A MAC text as the client writes it: six two-digit hex bytes and colons.
bool WellFormedMac(const char *text, size_t size);

}  // namespace lprb_cli
