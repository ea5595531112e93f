#include "collector.h"

#include <optional>
#include <utility>

namespace lanprobed {

Collector::Collector(Config config, const LPRB_LOG *log)
    : config_(std::move(config)),
      log_(log),
      table_(config_.capacity, config_.expire),
      list_(config_.listPath) {}

void Collector::OnRecord(const LPRB_NASINFO &info, Clock::time_point now) {
    const std::string key = HostKey(info);
    if (key.empty()) {
        LPRBLog(log_, LPRB_LOG_DEBUG, "answer without a MAC address (field 0x7c) dropped\n");
        return;
    }
    const std::string line = RenderLine(config_.fields, info);
    if (std::optional<std::string> why = ReaderRefusal(line)) {
        LPRBLog(log_, LPRB_LOG_DEBUG, "answer from %s dropped: %s\n", key.c_str(), why->c_str());
        return;
    }
    bool evicted = false;
    switch (table_.Record(key, line, now, &evicted)) {
        case HostTable::Update::Added:
            LPRBLog(log_, LPRB_LOG_DEBUG, "host %s added (%zu known)\n", key.c_str(),
                    table_.size());
            dirty_ = true;
            break;
        case HostTable::Update::Changed:
            LPRBLog(log_, LPRB_LOG_DEBUG, "host %s changed\n", key.c_str());
            dirty_ = true;
            break;
        case HostTable::Update::Refreshed:
            break;
    }
    if (evicted) {
        ++evictions_;
        LPRBLog(log_, LPRB_LOG_ERR,
                "host table full (%zu hosts): the host heard from longest ago was dropped\n",
                table_.size());
    }
    Flush(now);
}

void Collector::OnPass(Clock::time_point now) {
    if (!expiredOnce_ || now - lastExpire_ >= kExpireEvery) {
        expiredOnce_ = true;
        lastExpire_ = now;
        if (const size_t gone = table_.Expire(now); gone != 0) {
            LPRBLog(log_, LPRB_LOG_DEBUG, "%zu host(s) expired (%zu known)\n", gone, table_.size());
            dirty_ = true;
        }
    }
    Flush(now);
}

void Collector::Clear() {
    table_.Clear();
    dirty_ = true;
}

void Collector::Flush(Clock::time_point now) {
    const bool due = dirty_ || (!table_.empty() && list_.Stale());
    if (!due) return;
    if (table_.empty() && !list_.Exists()) {
        dirty_ = false;  // nothing to tell, and no list to correct
        return;
    }
    if (wrote_ && now - lastWrite_ < config_.minWriteGap) return;  // next pass
    wrote_ = true;
    lastWrite_ = now;
    std::string error;
    if (!list_.Replace(table_.Contents(), &error)) {
        LPRBLog(log_, LPRB_LOG_ERR, "host list not written: %s\n", error.c_str());
        return;  // still due: tried again after the gap
    }
    dirty_ = false;
    ++writes_;
}

}  // namespace lanprobed
