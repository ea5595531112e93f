// The daemon's host table: the library's browser, with the daemon's rules.
//
// The browser keeps the hosts (one per well-formed MAC), admits new ones
// (a whole LAN at once, then `admitPerSecond` a second), tells established
// hosts (heard in two rounds) from new ones, keeps a share of the table
// for newcomers and sees MAC conflicts. This class adds what the daemon
// makes of it:
//  - only answers whose list line the list reader takes count;
//  - the list file mirrors the table, written as ListWriter says (at most
//    once per `minWriteGap`, again when the dump moved the list away, no
//    empty list created unless `keepList`);
//  - the daemon's messages for hosts added, changed, dropped and in
//    conflict.
// Queries are the daemon's own (Fleet): the browser's round starts with
// each of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exports.h"
#include "files.h"
#include "host_list.h"
#include "lanprobe.hpp"

namespace lanprobed {

class Table {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxHosts = 4096;
    // Two answers this far apart make a host established.
    static constexpr std::chrono::milliseconds kRoundGap{2000};

    struct Config {
        std::string listPath = "/tmp/duvohosts.list";
        FieldMap fields = FieldMap::Default();
        std::chrono::seconds expire = std::chrono::minutes(10);
        size_t capacity = kMaxHosts;
        Clock::duration minWriteGap = std::chrono::milliseconds(200);
        bool keepList = false;
        // Where the browser listens.
        uint16_t port = LPRB_CLIENT_PORT;
        std::string bindAddress;  // "" = any
        std::vector<std::string> interfaces;
        int fd = -1;  // a socket handed over (borrowed: the table takes a copy)
    };

    // `log` may be null; borrowed for the table's life.
    static std::unique_ptr<Table> Open(Config config, const LPRB_LOG *log, std::string *error);

    int fd() const { return browser_.native_handle(); }
    // Reads what is queued; the answers read, or the reason it failed.
    bool Process(std::string *error);
    // Milliseconds until the browser has timed work, or nullopt.
    std::optional<std::chrono::milliseconds> NextTimeout() const { return browser_.next_timeout(); }
    // The standard query, starting a round.
    bool Query(std::string *error);
    // Forgets every host (SIGHUP): the browser is opened afresh on the same
    // port (the new one listens before the old one closes).
    bool Clear(std::string *error);
    // Once per pass of the loop: any list write due.
    void OnPass(Clock::time_point now);
    bool WriteHeld() const { return writer_.WriteHeld(); }
    size_t writes() const { return writer_.writes(); }

    // Whether the exports must follow: a host answered, came or went, or
    // a counter changed since the last call.
    bool TakeChanged() { return std::exchange(changed_, false); }
    // What the exports show (each host's last seen brought up to date).
    const ExportHosts &Hosts();
    ExportCounters Counters() const;
    size_t size() const;

    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

private:
    Table(Config config, const LPRB_LOG *log)
        : config_(std::move(config)),
          log_(log),
          writer_(config_.listPath, config_.minWriteGap, config_.keepList, log) {}
    bool OpenBrowser(std::string *error);
    void OnEvent(const lanprobe::BrowseEvent &e);
    bool Accept(const LPRB_NASINFO &info);
    std::string Contents() const;

    Config config_;
    const LPRB_LOG *log_;
    lanprobe::Browser browser_;
    ListWriter writer_;
    // The hosts as the exports show them: their records' JSON texts, made
    // when a host comes or changes.
    HostView view_;
    bool changed_ = true;
    size_t expired_ = 0;
    // Counters of browsers closed by Clear.
    uint64_t accepted_ = 0, bad_ = 0, evicted_ = 0, conflicts_ = 0, refused_ = 0;
};

}  // namespace lanprobed
