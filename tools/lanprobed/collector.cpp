#include "collector.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "safe_text.h"

namespace lanprobed {

// config_ is declared before table_ and list_, so both are built from the member and not from the
// moved-from parameter.
Collector::Collector(Config config, const LPRB_LOG *log)
    : config_(std::move(config)),
      log_(log),
      table_(config_.capacity, config_.expire),
      list_(config_.listPath) {}

// A token bucket: each new host costs one token, and time refills it up to admitBurst. With 256 a
// second, an empty bucket holds 128 tokens after half a second. Fractions are kept, so calls 1 ms
// apart gain 0.256 each and the fourth one is admitted.
bool Collector::Admit(Clock::time_point now) {
    const double burst = static_cast<double>(config_.admitBurst);
    if (!admitStarted_) {
        admitStarted_ = true;
        tokens_ = burst;
    } else if (now > lastAdmit_) {
        const double seconds = std::chrono::duration<double>(now - lastAdmit_).count();
        tokens_ = std::min(burst, tokens_ + seconds * static_cast<double>(config_.admitPerSecond));
    }
    // Never moves back, so an earlier time handed in later cannot earn the same interval twice.
    lastAdmit_ = std::max(lastAdmit_, now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

bool Collector::OnRecord(const LPRB_NASINFO &info, Clock::time_point now,
                         const LPRB_SOURCE *source) {
    const std::optional<std::string> key = HostKey(info);
    if (!key) {
        if (HasNoMac(info)) {
            LPRBLog(log_, LPRB_LOG_DEBUG, "answer without a MAC address (field 0x7c) dropped\n");
        } else {
            ++counters_.badMac;
            LPRBLog(log_, LPRB_LOG_DEBUG,
                    "answer dropped: field 0x7c \"%s\" is no MAC address (xx:xx:xx:xx:xx:xx)\n",
                    lprb_tools::SafeText(info.szMacAddr, sizeof info.szMacAddr).c_str());
        }
        return false;
    }
    const std::string line = RenderLine(config_.fields, info);
    if (std::optional<std::string> why = ReaderRefusal(line)) {
        LPRBLog(log_, LPRB_LOG_DEBUG, "answer from %s dropped: %s\n", key->c_str(), why->c_str());
        return false;
    }
    if (!table_.Contains(*key) && !Admit(now)) {
        ++counters_.refusedRate;
        LPRBLog(log_, LPRB_LOG_DEBUG,
                "host %s not added: more than %zu new hosts a second are arriving\n", key->c_str(),
                config_.admitPerSecond);
        return false;
    }
    std::optional<Source> from;
    if (source != nullptr) {
        from = Source{source->ulAddr, source->nIfIndex,
                      lprb_tools::SafeText(source->szIfName, sizeof source->szIfName)};
    }
    HostTable::Outcome outcome;
    bool taken = true;
    switch (
        table_.Record(*key, line, now, from ? &*from : nullptr, config_.conflictWindow, &outcome)) {
        case HostTable::Update::Added:
            ++counters_.added;
            LPRBLog(log_, LPRB_LOG_DEBUG, "host %s added (%zu known)\n", key->c_str(),
                    table_.size());
            dirty_ = true;
            break;
        case HostTable::Update::Changed:
            LPRBLog(log_, LPRB_LOG_DEBUG, "host %s changed\n", key->c_str());
            dirty_ = true;
            break;
        case HostTable::Update::Refreshed:
            break;
        case HostTable::Update::Refused:
            ++counters_.refusedFull;
            LPRBLog(log_, LPRB_LOG_DEBUG,
                    "host %s not added: the table is full of hosts that keep answering\n",
                    key->c_str());
            taken = false;
            break;
    }
    if (outcome.evicted) {
        ++counters_.evicted;
        LPRBLog(log_, LPRB_LOG_ERR,
                "host table full (%zu hosts): the new host heard from longest ago was dropped\n",
                table_.size());
    }
    if (outcome.conflict) {
        ++counters_.macConflicts;
        LPRBLog(log_, LPRB_LOG_ERR,
                "MAC conflict: %s answered from %s and from %s; the newer answer is kept\n",
                key->c_str(), outcome.previous.Describe().c_str(), from->Describe().c_str());
    }
    Flush(now);
    return taken;
}

void Collector::OnPass(Clock::time_point now) {
    // The flag makes the first pass expire whatever the clock reads, as lastExpire_ holds no real
    // time yet.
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
    // Even with no change, a stale list is due when there are hosts to show or the list must be
    // kept. An empty table without keepList leaves a foreign list alone until something sets
    // dirty_.
    const bool due = dirty_ || ((!table_.empty() || config_.keepList) && list_.Stale());
    if (!due) return;
    if (table_.empty() && !config_.keepList && !list_.Exists()) {
        dirty_ = false;  // nothing to tell, and no list to correct
        return;
    }
    if (wrote_ && now - lastWrite_ < config_.minWriteGap) return;  // next pass
    // Noted before the attempt, so a failing write is also held to one try per minWriteGap. With a
    // gap of 200 ms, a change 50 ms after a try waits for a call at 200 ms or later.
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
