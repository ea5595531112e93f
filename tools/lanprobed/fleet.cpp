#include "fleet.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace lanprobed {

// exports_ is built from config_, not from the moved-from parameter, so config_ has to stay
// declared before it.
Fleet::Fleet(Config config, const LPRB_LOG *log, QueryFn query)
    : config_(std::move(config)),
      log_(log),
      query_(std::move(query)),
      exports_(config_.exports, log) {}

void Fleet::CountSettingsRequest(size_t state) {
    if (state >= counters_.settings.size()) return;
    ++counters_.settings[state];
    exports_.MarkChanged();
}

// Works in milliseconds so that short intervals keep their jitter: 60 s gives about 54000 to 66000
// ms.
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
        // Until the first pass has scheduled a query, the earliest possible time makes the loop
        // pass at once.
        const Clock::time_point q = nextQuery_ ? *nextQuery_ : Clock::time_point::min();
        if (!due || q < *due) due = q;
    }
    return due;
}

}  // namespace lanprobed
