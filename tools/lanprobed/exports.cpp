#include "exports.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "json_text.h"
#include "record.h"

namespace lanprobed {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

long long UnixSeconds(SystemClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Invalid UTF-8 becomes U+FFFD, as ValidUtf8 does.
std::string Dump(const ordered_json &j, int indent = -1) { return lprb_tools::DumpJson(j, indent); }

// Bounded by cap, because a text that fills its array has no terminating NUL.
std::string TextMember(const char *p, size_t cap) { return std::string(p, strnlen(p, cap)); }

// Opens a metric family and must come once, before its samples. The help text is written
// unescaped, so it must hold no line feed or backslash.
void Metric(std::string &out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Label(std::string &out, std::string_view name, std::string_view value, bool first) {
    if (!first) out += ',';
    out.append(name).append("=\"").append(MetricLabelValue(value)).append("\"");
}

}  // namespace

// Decodes one sequence at a time: the lead byte gives the length, the first payload bits and the
// smallest code point that needs this length. E2 82 AC starts with 2, grows to 0x82 and ends as
// 0x20AC, which is above 0x800, so its three bytes are copied unchanged. Plain ASCII, control
// characters included, passes through.
std::string ValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1Fu, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0Fu, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07u, min = 0x10000;
        } else {  // a continuation byte, C0/C1 or F5..FF: never a lead byte
            out += kReplacementChar;
            ++i;
            continue;
        }
        size_t k = 1;
        // Stops at the first byte that is no continuation and leaves it unread, so a broken
        // sequence cannot swallow the character after it: E2 82 41 becomes one U+FFFD followed by
        // the letter A.
        for (; k < len && i + k < s.size(); ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0u) != 0x80u) break;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        // In order: cut short, overlong, out of range, surrogate. E0 80 80 decodes to 0, below
        // 0x800, and F4 90 80 80 to 0x110000; each becomes a single U+FFFD. k is at least 1, so
        // the loop always advances.
        if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += kReplacementChar;  // one for the whole broken sequence
            i += k;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// Repairs the UTF-8 first, then escapes. The three escaped characters are ASCII and never occur
// inside a multi-byte sequence, so working byte by byte cannot split one.
std::string MetricLabelValue(std::string_view text) {
    const std::string valid = ValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string RenderJson(const ExportHosts &hosts, SystemClock::time_point now) {
    // One host per line, so that the file reads well and greps well.
    std::string out = "{\"updated\":" + std::to_string(UnixSeconds(now)) + ",\"hosts\":[";
    bool first = true;
    for (const auto &[mac, h] : hosts) {
        ordered_json j = {{"mac", mac},
                          {"address", h.address},
                          {"interface", h.iface},
                          {"first_seen", UnixSeconds(h.firstSeen)},
                          {"last_seen", UnixSeconds(h.lastSeen)}};
        std::string obj = Dump(j);
        obj.pop_back();  // the closing brace: the record follows
        out += first ? "\n" : ",\n";
        first = false;
        // The record is spliced in as text to avoid parsing it again, so recordJson must already
        // be one complete JSON value on a single line. The brace added last replaces the one
        // popped above.
        out.append(obj).append(",\"record\":").append(h.recordJson).append("}");
    }
    out += "\n]}\n";
    return out;
}

std::string RenderMetrics(const ExportHosts &hosts, const ExportCounters &counters) {
    std::string out;
    Metric(out, "lanprobe_hosts", "gauge", "Storage hosts in the daemon's table.");
    out += "lanprobe_hosts " + std::to_string(hosts.size()) + "\n";

    Metric(out, "lanprobe_host_info", "gauge",
           "A storage host in the table: its MAC, name, address, model and arrival interface.");
    for (const auto &[mac, h] : hosts) {
        out += "lanprobe_host_info{";
        Label(out, "mac", mac, true);
        Label(out, "name", h.name, false);
        Label(out, "address", h.address, false);
        Label(out, "model", h.model, false);
        Label(out, "interface", h.iface, false);
        out += "} 1\n";
    }

    Metric(out, "lanprobe_host_last_seen_timestamp_seconds", "gauge",
           "When the host's newest answer arrived, in seconds since the Unix epoch.");
    for (const auto &[mac, h] : hosts) {
        out += "lanprobe_host_last_seen_timestamp_seconds{";
        Label(out, "mac", mac, true);
        out += "} " + std::to_string(UnixSeconds(h.lastSeen)) + "\n";
    }

    Metric(out, "lanprobe_answers_total", "counter", "Answers accepted into the table.");
    out += "lanprobe_answers_total " + std::to_string(counters.answers) + "\n";
    Metric(out, "lanprobe_bad_datagrams_total", "counter", "Datagrams the packet reader refused.");
    out += "lanprobe_bad_datagrams_total " + std::to_string(counters.bad) + "\n";
    Metric(out, "lanprobe_table_evictions_total", "counter",
           "Hosts dropped from the full table to make room for a new one.");
    out += "lanprobe_table_evictions_total " + std::to_string(counters.evictions) + "\n";
    if (counters.conflicts) {
        Metric(out, "lanprobe_conflicts_total", "counter",
               "Answers of a known MAC from another address or interface soon after its last one.");
        out += "lanprobe_conflicts_total " + std::to_string(*counters.conflicts) + "\n";
    }
    Metric(out, "lanprobe_settings_requests_total", "counter",
           "Settings requests heard on the links, by their tag (valid or invalid under the "
           "daemon's key, unchecked without one, none).");
    for (size_t i = 0; i < kSettingsTagStates.size(); ++i)
        out += std::string("lanprobe_settings_requests_total{tag=\"") + kSettingsTagStates[i] +
               "\"} " + std::to_string(counters.settings[i]) + "\n";
    return out;
}

std::string RenderTargets(const ExportHosts &hosts, uint16_t port) {
    ordered_json list = ordered_json::array();
    for (const auto &[mac, h] : hosts) {
        // A host heard again with a known address returns here at the next rendering.
        if (h.address.empty()) continue;
        // The JSON library reads a brace list as an object when each element is a pair that starts
        // with a string, and otherwise as an array. So the lone address becomes a one-element
        // array, as the format wants, and the labels become an object.
        list.push_back(
            {{"targets", {h.address + ":" + std::to_string(port)}},
             {"labels",
              {{"mac", mac}, {"name", h.name}, {"model", h.model}, {"interface", h.iface}}}});
    }
    return Dump(list, 2) + "\n";
}

void HostView::Record(const std::string &key, const LPRB_NASINFO &info, const Source &source,
                      SystemClock::time_point now) {
    // try_emplace leaves an existing entry in place, so firstSeen survives later answers while
    // everything else is overwritten, even by an empty address. A host dropped and heard again
    // starts with a new firstSeen.
    auto [it, added] = hosts_.try_emplace(key);
    ExportHost &h = it->second;
    if (added) h.firstSeen = now;
    h.lastSeen = now;
    h.recordJson = Dump(lprb_tools::RecordToJson(info));
    h.name = TextMember(info.szField11, sizeof info.szField11);
    h.model = TextMember(info.szField50, sizeof info.szField50);
    h.address = source.address;
    h.iface = source.iface;
}

void HostView::Record(const std::string &key, const LPRB_NASINFO &info, const Source &source,
                      SystemClock::time_point first, SystemClock::time_point last) {
    Record(key, info, source, last);
    ExportHost &h = hosts_[key];
    h.firstSeen = first;
    h.lastSeen = last;
}

void HostView::Seen(const std::string &key, SystemClock::time_point last, const Source &source) {
    const auto it = hosts_.find(key);
    if (it == hosts_.end()) return;
    it->second.lastSeen = last;
    if (it->second.address != source.address) it->second.address = source.address;
    if (it->second.iface != source.iface) it->second.iface = source.iface;
}

ExportFile::ExportFile(std::string what, std::string path)
    : what_(std::move(what)), list_(std::move(path)) {}

bool ExportFile::Update(const std::string &contents, const LPRB_LOG *log) {
    const size_t hash = std::hash<std::string>{}(contents);
    // Equal text is not enough to skip the write: if the file was removed or replaced by someone
    // else, Stale reports it and the same contents go out again.
    if (written_ && hash == hash_ && !list_.Stale()) return true;
    std::string error;
    if (!list_.Replace(contents, &error)) {
        // Forgets the earlier success, so the next call tries again even with the same contents,
        // and Remove leaves the path alone.
        written_ = false;
        if (!failing_) {
            failing_ = true;
            LPRBLog(log, LPRB_LOG_ERR, "%s export not written (said once until it is): %s\n",
                    what_.c_str(), error.c_str());
        }
        return false;
    }
    if (failing_) {
        failing_ = false;
        LPRBLog(log, LPRB_LOG_ERR, "%s export %s written again\n", what_.c_str(),
                list_.path().c_str());
    }
    written_ = true;
    hash_ = hash;
    return true;
}

void ExportFile::Remove() {
    // A file that someone else has put at the path since the last write is not ours to delete, so
    // it stays.
    if (written_ && !list_.Stale()) ::unlink(list_.path().c_str());
    written_ = false;
}

Exports::Exports(Config config, const LPRB_LOG *log) : config_(std::move(config)), log_(log) {
    // Only formats with a path get an entry. With none, NextDue stays empty and OnPass returns
    // without rendering.
    if (!config_.jsonPath.empty()) files_.push_back({kJson, ExportFile("JSON", config_.jsonPath)});
    if (!config_.metricsPath.empty())
        files_.push_back({kMetrics, ExportFile("metrics", config_.metricsPath)});
    if (!config_.targetsPath.empty())
        files_.push_back({kTargets, ExportFile("targets", config_.targetsPath)});
}

void Exports::OnPass(Clock::time_point now, const std::function<const ExportHosts &()> &hosts,
                     const ExportCounters &counters) {
    if (!NextDue() || *NextDue() > now) return;
    const ExportHosts &table = hosts();
    wrote_ = true;
    lastWrite_ = now;
    dirty_ = false;
    for (Entry &e : files_) {
        std::string contents;
        switch (e.kind) {
            case kJson:
                contents = RenderJson(table, SystemClock::now());
                break;
            case kMetrics:
                contents = RenderMetrics(table, counters);
                break;
            case kTargets:
                contents = RenderTargets(table, config_.targetsPort);
                break;
        }
        if (!e.file.Update(contents, log_)) dirty_ = true;  // tried again after the gap
    }
    ReleaseFreedMemory();
}

std::optional<Exports::Clock::time_point> Exports::NextDue() const {
    if (files_.empty() || !dirty_) return std::nullopt;
    // Before the first write there is no gap to wait for; the earliest time point counts as due
    // for whatever now is passed. Later, with a gap of 1 s and a write at 10 s, a change at 10.3 s
    // is due at 11 s.
    if (!wrote_) return Clock::time_point::min();
    return lastWrite_ + config_.minGap;
}

// Call it after the last OnPass: dirty_ is left as it is, so a pending change would create the
// files again.
void Exports::RemoveAll() {
    for (Entry &e : files_) e.file.Remove();
}

}  // namespace lanprobed
