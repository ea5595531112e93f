#include "table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "safe_text.h"

namespace lanprobed {

namespace {

Source SourceOf(const LPRB_SOURCE &s) {
    return Source{s.ulAddr, s.nIfIndex, lprb_tools::SafeText(s.szIfName, sizeof s.szIfName)};
}

std::string KeyOf(const LPRB_NASINFO &info) { return HostKey(info).value_or(""); }

HostView::Source ViewSource(const LPRB_SOURCE &s) {
    HostView::Source from;
    if (s.ulAddr != 0) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr addr{};
        addr.s_addr = s.ulAddr;
        if (::inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr) from.address = text;
    }
    from.iface.assign(s.szIfName, strnlen(s.szIfName, sizeof s.szIfName));
    return from;
}

void Remember(HostView &view, const std::string &key, const LPRB_HOST &h) {
    view.Record(key, h.nasInfo, ViewSource(h.source),
                SystemClock::time_point(std::chrono::milliseconds(h.llFirstSeen)),
                SystemClock::time_point(std::chrono::milliseconds(h.llLastSeen)));
}

}  // namespace

std::unique_ptr<Table> Table::Open(Config config, const LPRB_LOG *log, std::string *error) {
    std::unique_ptr<Table> t(new Table(std::move(config), log));
    if (!t->OpenBrowser(error)) return nullptr;
    return t;
}

bool Table::OpenBrowser(std::string *error) {
    std::vector<std::string_view> names(config_.interfaces.begin(), config_.interfaces.end());
    lanprobe::BrowserOptions o;
    o.port = config_.port;
    o.bind_address = config_.bindAddress;
    o.interfaces = names;
    int fd = -1;
    if (config_.fd >= 0) {
        fd = ::fcntl(config_.fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            *error = std::string("cannot take the socket: ") + std::strerror(errno);
            return false;
        }
    }
    o.fd = fd;
    o.interval = std::chrono::milliseconds(0);  // the daemon's own queries
    o.missed_rounds = -1;                       // gone only by expiry
    const long long ms = static_cast<long long>(config_.expire.count()) * 1000;
    o.expire = std::chrono::milliseconds(std::min<long long>(ms, INT32_MAX));
    o.max_hosts = static_cast<int32_t>(config_.capacity);
    o.admit_burst = static_cast<int32_t>(config_.capacity);
    o.admit_per_second = 256;
    o.conflict_window = std::chrono::seconds(10);
    o.round_gap = kRoundGap;
    o.log = log_;
    Table *self = this;
    auto opened = lanprobe::Browser::open(
        [self](const lanprobe::BrowseEvent &e) { self->OnEvent(e); },
        [self](const LPRB_NASINFO &info, const lanprobe::Source &) { return self->Accept(info); },
        o);
    if (!opened) {
        if (fd >= 0) ::close(fd);
        *error = opened.error().text();
        return false;
    }
    if (browser_) {
        if (auto st = browser_.stats()) {
            bad_ += st->recv.ullBad;
            evicted_ += st->ullEvicted;
            conflicts_ += st->ullConflicts;
            refused_ += st->ullRefusedFull + st->ullRefusedRate;
        }
    }
    browser_ = std::move(*opened);
    return true;
}

bool Table::Accept(const LPRB_NASINFO &info) {
    const std::string line = RenderLine(config_.fields, info);
    if (std::optional<std::string> why = ReaderRefusal(line)) {
        LPRBLog(log_, LPRB_LOG_DEBUG, "answer from %s dropped: %s\n", KeyOf(info).c_str(),
                why->c_str());
        return false;
    }
    ++accepted_;
    changed_ = true;  // its last seen at least
    return true;
}

void Table::OnEvent(const lanprobe::BrowseEvent &e) {
    const LPRB_NASINFO *rec = e.raw_record();
    const std::string key = rec != nullptr ? KeyOf(*rec) : std::string();
    switch (e.kind()) {
        case lanprobe::EventKind::new_host:
            LPRBLog(log_, LPRB_LOG_DEBUG, "host %s added (%d known)\n", key.c_str(),
                    static_cast<int>(e.raw().nHosts));
            Remember(view_, key, *e.raw().pHost);
            writer_.MarkChanged();
            changed_ = true;
            break;
        case lanprobe::EventKind::changed:
            LPRBLog(log_, LPRB_LOG_DEBUG, "host %s changed\n", key.c_str());
            Remember(view_, key, *e.raw().pHost);
            writer_.MarkChanged();
            changed_ = true;
            break;
        case lanprobe::EventKind::gone:
            if (e.reason() == LPRB_GONE_EVICTED)
                LPRBLog(log_, LPRB_LOG_ERR,
                        "host table full (%d hosts): the new host heard from longest ago was "
                        "dropped\n",
                        static_cast<int>(e.raw().nHosts) + 1);
            else
                ++expired_;
            view_.Erase(key);
            writer_.MarkChanged();
            changed_ = true;
            break;
        case lanprobe::EventKind::conflict: {
            const Source before = SourceOf(*e.raw().pOther);
            const Source now = SourceOf(e.raw().pHost->source);
            LPRBLog(log_, LPRB_LOG_ERR,
                    "MAC conflict: %s answered from %s and from %s; the newer answer is kept\n",
                    key.c_str(), before.Describe().c_str(), now.Describe().c_str());
            Remember(view_, key, *e.raw().pHost);
            changed_ = true;
            break;
        }
        case lanprobe::EventKind::all_for_now:
            break;
    }
}

bool Table::Process(std::string *error) {
    auto r = browser_.process();
    if (!r) {
        *error = r.error().text();
        return false;
    }
    return true;
}

bool Table::Query(std::string *error) {
    auto r = browser_.query();
    if (!r) {
        *error = r.error().text();
        return false;
    }
    if (*r == 0) {
        *error = "no copy went out";
        return false;
    }
    return true;
}

bool Table::Clear(std::string *error) {
    // The new browser listens before the old one closes (both share the
    // port): no answer is lost in between.
    if (!OpenBrowser(error)) return false;
    view_.Clear();
    writer_.MarkChanged();
    changed_ = true;
    return true;
}

size_t Table::size() const {
    auto st = browser_.stats();
    return st ? static_cast<size_t>(st->nHosts) : 0;
}

std::string Table::Contents() const {
    std::vector<std::pair<std::string, std::string>> lines;
    int32_t cursor = 0;
    auto host = std::make_unique<LPRB_HOST>();
    while (LPRBBrowserNext(browser_.get(), &cursor, host.get()) == 1)
        lines.emplace_back(KeyOf(host->nasInfo), RenderLine(config_.fields, host->nasInfo));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto &[key, line] : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

const ExportHosts &Table::Hosts() {
    int32_t cursor = 0;
    auto host = std::make_unique<LPRB_HOST>();
    while (LPRBBrowserNext(browser_.get(), &cursor, host.get()) == 1)
        view_.Seen(KeyOf(host->nasInfo),
                   SystemClock::time_point(std::chrono::milliseconds(host->llLastSeen)),
                   ViewSource(host->source));
    return view_.hosts();
}

ExportCounters Table::Counters() const {
    ExportCounters c;
    uint64_t refused = refused_, bad = bad_, evicted = evicted_, conflicts = conflicts_;
    if (auto st = browser_.stats()) {
        refused += st->ullRefusedFull + st->ullRefusedRate;
        bad += st->recv.ullBad;
        evicted += st->ullEvicted;
        conflicts += st->ullConflicts;
    }
    c.answers = accepted_ > refused ? accepted_ - refused : 0;
    c.bad = bad;
    c.evictions = evicted;
    c.conflicts = conflicts;
    return c;
}

void Table::OnPass(Clock::time_point now) {
    if (expired_ != 0) {
        LPRBLog(log_, LPRB_LOG_DEBUG, "%zu host(s) expired (%zu known)\n", expired_, size());
        expired_ = 0;
    }
    writer_.OnPass(now, size() == 0, [this] { return Contents(); });
}

}  // namespace lanprobed
