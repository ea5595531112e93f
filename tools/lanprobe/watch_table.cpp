/*
 * Keeps hosts by their MAC text and turns answers and unanswered queries into events. Answer
 * compares a known host's record with the stored one, while Queried and Expire move query times
 * from young_ to aged_ to find hosts that fell silent. The two sides meet in lastSeen, so all
 * times must come from the same steady clock, and query times must be handed in ascending order.
 */
#include "watch_table.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "record.h"

namespace lprb_cli {

namespace {

std::string Json(const LPRB_NASINFO &rec) {
    // Without the replace handler, dump throws on text that is not valid UTF-8.
    return lprb_tools::RecordToJson(rec).dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
}

std::string Json(const lprb_tools::PackedRecord &packed) {
    // On the heap because an unpacked record is many kilobytes.
    auto rec = std::make_unique<LPRB_NASINFO>();
    packed.Unpack(*rec);
    return Json(*rec);
}

}  // namespace

bool WellFormedMac(const char *text, size_t size) {
    const size_t n = strnlen(text, size);
    if (n != 17) return false;
    for (size_t i = 0; i < n; ++i) {
        // Positions 2, 5, 8, 11 and 14 hold the colons; the cast keeps isxdigit defined for bytes
        // above 0x7F.
        const bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

std::optional<WatchTable::Event> WatchTable::Answer(const LPRB_NASINFO &rec, const LPRB_SOURCE &src,
                                                    Clock::time_point now) {
    if (!WellFormedMac(rec.szMacAddr, sizeof rec.szMacAddr)) return std::nullopt;
    std::string mac(rec.szMacAddr, strnlen(rec.szMacAddr, sizeof rec.szMacAddr));
    auto it = hosts_.find(mac);
    char kind = '=';
    if (it == hosts_.end()) {
        if (hosts_.size() >= opt_.maxHosts) {
            ++dropped_;
            return std::nullopt;
        }
        it = hosts_.emplace(mac, Host{}).first;
        kind = '+';
    }
    Host &h = it->second;
    // Set before the comparisons, because an unchanged answer still proves that the host is there.
    h.lastSeen = now;
    h.source = src;
    lprb_tools::PackedRecord packed(rec);
    // The same bytes are the same record; other bytes may still show as the
    // same JSON (what the JSON form leaves out), which is no change either.
    if (kind == '=' && h.record == packed) return std::nullopt;
    std::string json = Json(rec);
    if (kind == '=' && Json(h.record) == json) {
        // Keeping the new bytes lets the next identical answer stop at the cheaper comparison
        // above.
        h.record = std::move(packed);
        return std::nullopt;
    }
    h.record = std::move(packed);
    return Event{kind, mac, std::move(json), &rec, src};
}

void WatchTable::Queried(Clock::time_point now) { young_.push_back(now); }

std::vector<WatchTable::Event> WatchTable::Expire(Clock::time_point now) {
    while (!young_.empty() && now - young_.front() >= opt_.answerWindow) {
        aged_.push_back(young_.front());
        young_.pop_front();
        if (aged_.size() > static_cast<size_t>(opt_.missLimit)) aged_.pop_front();
    }
    std::vector<Event> gone;
    if (aged_.size() < static_cast<size_t>(opt_.missLimit)) return gone;
    // Missed missLimit queries in a row: the oldest of the last missLimit
    // aged queries went out after the host's last answer.
    const Clock::time_point oldest = aged_.front();
    for (auto it = hosts_.begin(); it != hosts_.end();) {
        // With missLimit 3, a window of 1 s and queries at 0, 10, 20 and 30 s, a host last heard
        // at 0.2 s stays at 21 s (oldest is 0) and goes at 31 s (oldest is 10).
        if (it->second.lastSeen < oldest) {
            gone.push_back(
                Event{'-', it->first, Json(it->second.record), nullptr, it->second.source});
            it = hosts_.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

std::optional<WatchTable::Clock::time_point> WatchTable::NextExpiry() const {
    if (young_.empty()) return std::nullopt;
    return young_.front() + opt_.answerWindow;
}

}  // namespace lprb_cli
