// What the daemon does with the answers it receives.
//
// Every accepted answer is stored in the host table under its MAC address;
// the list file then always mirrors the table:
//  - after an answer that added a host or changed its line, the table is
//    written to the list (at most once per `minWriteGap`; a write held back
//    goes out at the next pass of the receive loop, at most 2 s later);
//  - when the list path no longer holds the file last written (the dump
//    moved it aside, or created it afresh before its query), the table is
//    written again at the next pass, so a dump finds every host heard within
//    the expiry time plus the answers to its own query;
//  - hosts not heard from for the expiry time are dropped and the list is
//    rewritten; an empty table never creates a list that is not there
//    (unless Config::keepList: a daemon of its own user keeps one always).
//
// What a hostile LAN can send is bounded: only a well-formed MAC text
// becomes a key; at most `admitBurst` new hosts enter at once and
// `admitPerSecond` a second after that; hosts heard in two query rounds are
// never pushed out by new ones (see HostTable); and one MAC answering from
// two places at once is counted and logged as a conflict. Network texts in
// log lines are escaped (SafeText).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "files.h"
#include "host_list.h"
#include "lanprobe.h"

namespace lanprobed {

class Collector {
public:
    using Clock = HostTable::Clock;
    // The loop passes once per datagram; expiry walks the whole table, so a
    // flood would otherwise cost a walk of up to 4096 hosts per datagram.
    static constexpr Clock::duration kExpireEvery = std::chrono::seconds(1);

    struct Config {
        std::string listPath = "/tmp/duvohosts.list";
        FieldMap fields = FieldMap::Default();
        Clock::duration expire = std::chrono::minutes(10);
        size_t capacity = HostTable::kMaxHosts;
        Clock::duration minWriteGap = std::chrono::milliseconds(200);
        Clock::duration roundGap = HostTable::kRoundGap;
        // Answers for one MAC from two places less than this apart conflict.
        Clock::duration conflictWindow = std::chrono::seconds(10);
        // An empty table takes a whole LAN answering its first query at
        // once; after that, new hosts enter at this rate.
        size_t admitBurst = HostTable::kMaxHosts;
        size_t admitPerSecond = 256;
        // Keep a list, empty or not, at every pass. A daemon that runs as a
        // user of its own sets it: in a sticky folder (/tmp) it could not
        // replace an empty list that the dump created as another user.
        bool keepList = false;
    };

    // Since the collector was made (Clear() keeps them).
    struct Counters {
        uint64_t added = 0;         // hosts that entered the table
        uint64_t badMac = 0;        // answers whose field 0x7c is no MAC text
        uint64_t evicted = 0;       // new hosts dropped to make room for newer ones
        uint64_t refusedFull = 0;   // new hosts refused: the table is full of established ones
        uint64_t refusedRate = 0;   // new hosts refused: more arrived than the admission rate
        uint64_t macConflicts = 0;  // a MAC answered from two places within the window
    };

    // `log` may be null (silence); it is borrowed for the collector's life.
    Collector(Config config, const LPRB_LOG *log);

    // One decoded answer, from `source` when the receiver tells it (null:
    // unknown, no conflict can be seen). Answers without a well-formed MAC
    // address, or whose line the list reader would refuse, are dropped with
    // a level-2 message. True when the table took the answer (added,
    // changed or refreshed its host): only such answers count elsewhere.
    bool OnRecord(const LPRB_NASINFO &info, Clock::time_point now,
                  const LPRB_SOURCE *source = nullptr);
    // Once per pass of the receive loop: expiry (at most once per
    // kExpireEvery), then any write due.
    void OnPass(Clock::time_point now);
    // Forgets every host (SIGHUP); the list follows at the next write.
    void Clear();

    const HostTable &table() const { return table_; }
    // True while a change waits for its write (held back by minWriteGap).
    bool WriteHeld() const { return dirty_; }
    size_t writes() const { return writes_; }
    const Counters &counters() const { return counters_; }

private:
    void Flush(Clock::time_point now);
    bool Admit(Clock::time_point now);

    Config config_;
    const LPRB_LOG *log_;
    HostTable table_;
    ListFile list_;
    bool dirty_ = false;
    bool wrote_ = false;
    Clock::time_point lastWrite_{};
    bool expiredOnce_ = false;
    Clock::time_point lastExpire_{};
    size_t writes_ = 0;
    Counters counters_;
    double tokens_ = 0;  // new hosts that may enter now
    bool admitStarted_ = false;
    Clock::time_point lastAdmit_{};
};

}  // namespace lanprobed
