// The daemon's exports of its host table, for monitoring and for the tool:
//  - a JSON file, one object per host with its record (the tool's JSON
//    record form), source address, interface, first and last seen;
//  - a Prometheus text exposition file for node_exporter's textfile
//    collector;
//  - a Prometheus file_sd_configs file, one target per host.
// Each is optional. Every file is replaced whole (temporary file + rename in
// its directory), only when the table changed, at most once per `minGap`,
// and only when its own contents differ from what it last wrote. Texts come
// from the network: every writer escapes them for its format and makes
// invalid UTF-8 valid, so no record can break a file or reach a label raw.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_paths.h"
#include "files.h"
#include "lanprobe.h"

namespace lanprobed {

using SystemClock = std::chrono::system_clock;

// What the exports show of one host. The record is kept in its JSON text
// (a full record is 16 KB; its JSON holds only the members it fills).
struct ExportHost {
    std::string recordJson;  // lprb_tools::RecordToJson, dumped, valid UTF-8
    std::string name;        // szField11, raw
    std::string model;       // szField50, raw
    std::string address;     // the sender's IPv4 address; "" when unknown
    std::string iface;       // the arrival interface; "" when unknown
    SystemClock::time_point firstSeen{};
    SystemClock::time_point lastSeen{};
};

// Hosts by table key (the MAC text), in key order.
using ExportHosts = std::map<std::string, ExportHost>;

struct ExportCounters {
    uint64_t answers = 0;               // answers accepted into the table
    uint64_t bad = 0;                   // datagrams the packet reader refused
    uint64_t evictions = 0;             // hosts dropped because the table was full
    std::optional<uint64_t> conflicts;  // when the table counts them
    // Settings requests heard on the query port, by their tag: valid,
    // invalid (both checked with the daemon's key), unchecked (no key), none.
    std::array<uint64_t, 4> settings{};
};
inline constexpr std::array<const char *, 4> kSettingsTagStates = {"valid", "invalid", "unchecked",
                                                                   "none"};

// `text` with every invalid UTF-8 sequence (stray continuation bytes,
// overlong forms, surrogates, code points past U+10FFFF, cut sequences)
// replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
// A label value of the text exposition format, without its quotes: valid
// UTF-8, with backslash, double quote and line feed escaped.
std::string MetricLabelValue(std::string_view text);

// The three formats. `now` is the time the JSON file says it was written.
std::string RenderJson(const ExportHosts &hosts, SystemClock::time_point now);
std::string RenderMetrics(const ExportHosts &hosts, const ExportCounters &counters);
// Hosts without a known address have no target.
std::string RenderTargets(const ExportHosts &hosts, uint16_t port);

// The hosts of the daemon's table as the exports show them, kept beside the
// table under the same keys.
class HostView {
public:
    // The source of an answer; either text may be empty (unknown).
    struct Source {
        std::string address;
        std::string iface;
    };

    void Record(const std::string &key, const LPRB_NASINFO &info, const Source &source,
                SystemClock::time_point now);
    // The same, with the host's first and last seen as given.
    void Record(const std::string &key, const LPRB_NASINFO &info, const Source &source,
                SystemClock::time_point first, SystemClock::time_point last);
    // A host's last seen and source, when it is in the view.
    void Seen(const std::string &key, SystemClock::time_point last, const Source &source);
    void Erase(const std::string &key) { hosts_.erase(key); }
    void Clear() { hosts_.clear(); }

    const ExportHosts &hosts() const { return hosts_; }
    size_t size() const { return hosts_.size(); }

private:
    ExportHosts hosts_;
};

// One export file: replaced atomically, only with new contents. A failure
// is logged when the file goes from written to failing, and its recovery
// once it is written again: not once per attempt.
class ExportFile {
public:
    ExportFile(std::string what, std::string path);

    const std::string &path() const { return list_.path(); }
    bool failing() const { return failing_; }
    // Writes `contents` unless they are what the file already holds from
    // the last successful write. True when the file now holds them.
    bool Update(const std::string &contents, const LPRB_LOG *log);
    // Removes the file if the path still holds what this object wrote.
    void Remove();

private:
    std::string what_;
    ListFile list_;
    bool written_ = false;
    bool failing_ = false;
    // A hash of what was last written (a table of 4096 hosts exports
    // megabytes; a copy of each would double the daemon's memory).
    size_t hash_ = 0;
};

class Exports {
public:
    using Clock = std::chrono::steady_clock;

    struct Config {
        std::string jsonPath;     // "" = no JSON export
        std::string metricsPath;  // "" = no metrics export
        std::string targetsPath;  // "" = no targets export
        uint16_t targetsPort = 9100;
        Clock::duration minGap = std::chrono::seconds(1);
    };

    // `log` may be null (silence); it is borrowed for the object's life.
    Exports(Config config, const LPRB_LOG *log);

    bool any() const { return !files_.empty(); }
    // Something the exports show changed; the next due pass writes.
    void MarkChanged() { dirty_ = true; }
    // Writes the files when something changed and the gap since the last
    // write has passed. A file that failed is tried again after the gap.
    // The hosts are made only when a write is due.
    void OnPass(Clock::time_point now, const std::function<const ExportHosts &()> &hosts,
                const ExportCounters &counters);
    // When the next write is due (a held-back write), or nullopt.
    std::optional<Clock::time_point> NextDue() const;
    // Removes the files this object wrote (an orderly stop: no stale table
    // is left for a reader to trust).
    void RemoveAll();

private:
    enum Kind { kJson, kMetrics, kTargets };
    struct Entry {
        Kind kind;
        ExportFile file;
    };

    Config config_;
    const LPRB_LOG *log_;
    std::vector<Entry> files_;
    bool dirty_ = true;  // the first pass writes the (empty) table
    bool wrote_ = false;
    Clock::time_point lastWrite_{};
};

}  // namespace lanprobed
