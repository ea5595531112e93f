#include "fleet.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace lanprobed {

Fleet::Fleet(Config config, const LPRB_LOG *log, QueryFn query)
    : config_(std::move(config)),
      log_(log),
      query_(std::move(query)),
      exports_(config_.exports, log) {}

void Fleet::OnAnswer(const Collector &collector, const LPRB_NASINFO &info,
                     const LPRB_SOURCE *source, Clock::time_point, bool taken) {
    const std::optional<std::string> mac = HostKey(info);
    const std::string key = mac.value_or("");
    if (taken && mac && collector.table().Contains(key)) {
        HostView::Source from;
        if (source != nullptr) {
            if (source->ulAddr != 0) {
                char text[INET_ADDRSTRLEN] = {};
                in_addr addr{};
                addr.s_addr = source->ulAddr;
                if (::inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr) from.address = text;
            }
            from.iface.assign(source->szIfName, strnlen(source->szIfName, sizeof source->szIfName));
        }
        ++counters_.answers;
        view_.Record(key, info, from, SystemClock::now());
        exports_.MarkChanged();
    }
    Follow(collector);
}

void Fleet::Follow(const Collector &collector) {
    // The view holds a host only after the table took it, so it holds
    // every key of the table: equal sizes mean equal key sets.
    const HostTable &table = collector.table();
    if (view_.size() != table.size() &&
        view_.Retain([&](const std::string &key) { return table.Contains(key); }) != 0)
        exports_.MarkChanged();
    const Collector::Counters &c = collector.counters();
    if (counters_.evictions != c.evicted || counters_.conflicts != c.macConflicts) {
        counters_.evictions = c.evicted;
        counters_.conflicts = c.macConflicts;
        exports_.MarkChanged();
    }
}

void Fleet::CountSettingsRequest(size_t state) {
    if (state >= counters_.settings.size()) return;
    ++counters_.settings[state];
    exports_.MarkChanged();
}

void Fleet::SetBadDatagrams(uint64_t count) {
    if (count == counters_.bad) return;
    counters_.bad = count;
    exports_.MarkChanged();
}

Fleet::Clock::duration Fleet::Jittered() {
    const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(config_.queryInterval);
    std::uniform_real_distribution<double> factor(0.9, 1.1);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(base.count()) * factor(rng_)));
}

void Fleet::OnPass(Table &table, Clock::time_point now) {
    if (table.TakeChanged()) exports_.MarkChanged();
    ExportCounters c = table.Counters();
    c.settings = counters_.settings;
    if (c.answers != counters_.answers || c.bad != counters_.bad ||
        c.evictions != counters_.evictions || c.conflicts != counters_.conflicts) {
        counters_ = c;
        exports_.MarkChanged();
    }
    SendQueryIfDue(now);
    exports_.OnPass(
        now, [&table]() -> const ExportHosts & { return table.Hosts(); }, counters_);
}

void Fleet::OnPass(const Collector &collector, Clock::time_point now) {
    Follow(collector);
    SendQueryIfDue(now);
    exports_.OnPass(now, view_, counters_);
}

void Fleet::SendQueryIfDue(Clock::time_point now) {
    if (config_.queryInterval.count() > 0 && (!nextQuery_ || now >= *nextQuery_)) {
        nextQuery_ = now + Jittered();
        std::string error;
        if (query_ && query_(&error)) {
            ++queries_;
            if (queryFailing_) {
                queryFailing_ = false;
                LPRBLog(log_, LPRB_LOG_ERR, "the query goes out again\n");
            }
        } else if (!queryFailing_) {
            queryFailing_ = true;  // said once until a query goes out again
            LPRBLog(log_, LPRB_LOG_ERR, "query not sent: %s\n",
                    error.empty() ? "no copy went out" : error.c_str());
        }
    }
}

std::optional<Fleet::Clock::time_point> Fleet::NextDue() const {
    std::optional<Clock::time_point> due = exports_.NextDue();
    if (config_.queryInterval.count() > 0) {
        const Clock::time_point q = nextQuery_ ? *nextQuery_ : Clock::time_point::min();
        if (!due || q < *due) due = q;
    }
    return due;
}

bool SendStandardQuery(LPRB_RECEIVER *receiver, std::string *error) {
    LPRB_NASINFO query{};
    if (LPRBPacketRead(nullptr, stLPRBBroadCastV11, static_cast<int32_t>(LPRBBroadCastSizeV11),
                       &query) <= 0) {
        *error = "the library's query template does not decode";
        return false;
    }
    LPRB_SEND send{};
    send.pnasInfo = &query;
    LPRBSendPktIDAdd(nullptr, &send, 0x01u, 0xa4u, 0u);
    if (const int32_t rc = LPRBReceiverQuery(receiver, &send, nullptr, 0); rc < 0) {
        *error = LPRBErrorText(rc);
        return false;
    }
    return true;
}

}  // namespace lanprobed
