// watch: query the LAN again and again and print a line whenever a host
// appears, changes its record or goes away, until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli_checks.h"
#include "commands.h"
#include "errors.h"
#include "host_output.h"
#include "io.h"
#include "json_text.h"
#include "lanprobe.hpp"
#include "liblog.h"
#include "net.h"
#include "output.h"
#include "record.h"
#include "safe_text.h"

namespace lprb_cli {

namespace {

using Clock = std::chrono::steady_clock;

struct WatchOptions {
    double interval = 10;
    bool json = false;
    uint16_t port = LPRB_QUERY_PORT;
    uint16_t listenPort = LPRB_CLIENT_PORT;
    std::string address = "255.255.255.255";
    std::vector<std::string> interfaces;
    size_t maxHosts = 4096;
    bool settings = false;  // also listen on the query port for settings requests
};

// A value as one word of the line, escaped as every text output is
// (SafeWord): control characters never reach the terminal, and bytes that
// are not UTF-8 are kept as \xHH.
std::string Word(const std::string &v) { return lprb_tools::SafeWord(v); }

// One event as watch shows it: its kind, the host's record (gone: the last
// one), where it came from and, for '=', the members that changed (plain
// names where they have one).
struct Shown {
    char kind;
    const LPRB_NASINFO *record;
    lanprobe::Source source;
    std::vector<std::string_view> changed;
    const char *tag = nullptr;  // 'S': "present" or "none"
};

// The way scan's table shows a host: MAC, SOURCE, then the record's
// non-empty text members (as name=value words); '=' says after SOURCE
// which members changed.
std::string EventLine(const Shown &e, int missLimit) {
    const std::string mac = lprb_tools::SafeText(e.record->szMacAddr, sizeof e.record->szMacAddr);
    std::string line = fmt::format("{} {} {}", e.kind, mac, SourceText(e.source));
    if (e.kind == '-') return line + fmt::format(" (no answer to {} queries)\n", missLimit);
    if (e.kind == 'S') line += fmt::format(" tag={}", e.tag);
    if (e.kind == '=') {
        std::string names;
        for (std::string_view n : e.changed)
            names += std::string(names.empty() ? "" : ",") + std::string(n);
        line += " changed=" + names;
    }
    for (const lprb_tools::Member &m : lprb_tools::kMembers) {
        if (m.kind != lprb_tools::MemberKind::kText || m.id == 0x7c) continue;
        if (lprb_tools::IsEmpty(*e.record, m)) continue;
        line += fmt::format(" {}={}", m.name, Word(lprb_tools::MemberToText(*e.record, m)));
    }
    return line + '\n';
}

std::string EventJson(const Shown &e) {
    nlohmann::ordered_json j;
    j["event"] = std::string(1, e.kind);
    j["source"] = SourceJson(e.source);
    j["record"] = lprb_tools::RecordToJson(*e.record);
    if (e.kind == 'S') j["tag"] = e.tag;
    if (e.kind == '=') {
        j["changed"] = nlohmann::ordered_json::array();
        for (std::string_view n : e.changed) j["changed"].push_back(std::string(n));
    }
    return lprb_tools::DumpJson(j) + "\n";
}

constexpr int kMissLimit = 3;

// What the browser's callback works on: it runs inside the library, so it
// keeps a failure for the loop instead of throwing.
struct Watch {
    const WatchOptions &opt;
    std::string failure;
    bool warnedFull = false;
    lanprobe::Browser *browser = nullptr;

    void Print(const Shown &e) {
        lprb_tools::WriteOut(opt.json ? EventJson(e) : EventLine(e, kMissLimit));
        lprb_tools::FlushOut();
    }
    uint64_t Dropped() const {
        auto st = browser->stats();
        return st ? st->ullRefusedFull + st->ullRefusedRate : 0;
    }
};

// Called through the library for each event: never throws.
void OnEvent(Watch &w, const lanprobe::BrowseEvent &e) noexcept {
    if (!w.failure.empty()) return;
    try {
        char kind = 0;
        switch (e.kind()) {
            case lanprobe::EventKind::new_host:
                kind = '+';
                break;
            case lanprobe::EventKind::changed:
                kind = '=';
                break;
            case lanprobe::EventKind::gone:
                kind = '-';
                break;
            case lanprobe::EventKind::conflict: {
                const LPRB_NASINFO *r = e.raw_record();
                std::fprintf(stderr, "lanprobe watch: %s answered from %s and from %s\n",
                             lprb_tools::SafeText(r->szMacAddr, sizeof r->szMacAddr).c_str(),
                             SourceText(*e.other()).c_str(),
                             SourceText(lanprobe::Source(e.raw().pHost->source)).c_str());
                return;
            }
            case lanprobe::EventKind::all_for_now:
                if (w.Dropped() > 0 && !w.warnedFull) {
                    w.warnedFull = true;
                    std::fprintf(stderr,
                                 "lanprobe watch: %zu hosts are watched, the most it keeps; "
                                 "further hosts are not shown (--max-hosts)\n",
                                 w.opt.maxHosts);
                }
                return;
        }
        w.Print(Shown{kind, e.raw_record(), lanprobe::Source(e.raw().pHost->source),
                      e.changed_members()});
    } catch (const std::exception &ex) {
        w.failure = ex.what();
    }
}

// SIGINT and SIGTERM as a descriptor to poll: no handler, no global flag,
// and no signal lost between a check and the wait.
lprb_tools::UniqueFd StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocking has to come before signalfd: an unblocked SIGINT would still take its default
    // action and kill the process instead of waiting on the descriptor.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        throw lprb_tools::ToolError(fmt::format("cannot block signals: {}", std::strerror(errno)));
    lprb_tools::UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd) throw lprb_tools::ToolError(fmt::format("signalfd: {}", std::strerror(errno)));
    return fd;
}

int RunWatch(const WatchOptions &o) {
    CheckAddress(o.address, "--address");
    CheckInterfaceNames(o.interfaces);
    auto &L = lprb_tools::LibLog::Get();
    L.Clear();
    lprb_tools::UniqueFd stop = StopSignals();

    Watch w{o, {}};
    const std::vector<std::string_view> names = Views(o.interfaces);
    lanprobe::BrowserOptions bo;
    bo.port = o.listenPort;
    bo.interfaces = names;
    bo.query_address = o.address;
    bo.query_port = o.port;
    bo.max_hosts = static_cast<int32_t>(o.maxHosts);
    bo.missed_rounds = kMissLimit;
    bo.keep_first = true;
    bo.log = L.log();
    auto opened =
        lanprobe::Browser::open([&w](const lanprobe::BrowseEvent &e) { OnEvent(w, e); }, bo);
    if (!opened) throw lprb_tools::ToolError(ExplainDiscoveryError(opened.error(), o.listenPort));
    lanprobe::Browser browser = std::move(*opened);
    w.browser = &browser;

    // Settings requests (packet type 3) go to the query port: a listener
    // there beside any other scanner, when asked for. A responder on this
    // host holds that port alone.
    std::optional<lanprobe::Scanner> settings;
    const lanprobe::Scanner *settingsSelf = nullptr;
    if (o.settings) {
        lanprobe::ScannerOptions so;
        so.port = o.port;
        so.interfaces = names;
        so.log = L.log();
        auto s = lanprobe::Scanner::open(
            [&w, &settingsSelf](const lanprobe::Record &rec, const lanprobe::Source &src) {
                if (rec.raw().ulPktType != 3 || settingsSelf == nullptr || !w.failure.empty())
                    return;
                try {
                    const auto auth = lanprobe::settings_fields(settingsSelf->datagram());
                    w.Print(Shown{'S', &rec.raw(), src, {}, auth.fTag != 0 ? "present" : "none"});
                } catch (const std::exception &ex) {
                    w.failure = ex.what();
                }
            },
            so);
        if (!s)
            throw lprb_tools::ToolError("--settings: " + ExplainDiscoveryError(s.error(), o.port) +
                                        " (a responder on this host holds the query port)");
        settings = std::move(*s);
        settingsSelf = &*settings;
    }

    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    const auto every = [&] {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(o.interval * jitter(rng)));
    };
    Clock::time_point nextQuery = Clock::now();
    bool anySent = false;
    std::string lastSendError;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= nextQuery) {
            const lanprobe::Result<int32_t> q = browser.query();
            if (q && *q > 0) {
                anySent = true;
                lastSendError.clear();
            } else {
                const std::string why =
                    q ? "no copy was sent" : ExplainDiscoveryError(q.error(), o.listenPort);
                if (!anySent) throw lprb_tools::ToolError("the query could not be sent: " + why);
                if (why != lastSendError) {
                    // Said once while it lasts; the watch goes on.
                    lastSendError = why;
                    std::fprintf(stderr, "lanprobe watch: the query could not be sent: %s\n",
                                 why.c_str());
                }
            }
            nextQuery = now + every();
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextQuery - Clock::now());
        if (auto due = browser.next_timeout()) wait = std::min(wait, *due);
        pollfd fds[3] = {{browser.native_handle(), POLLIN, 0},
                         {stop.get(), POLLIN, 0},
                         {settings ? settings->native_handle() : -1, POLLIN, 0}};
        const int n =
            poll(fds, settings ? 3 : 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
        if (n < 0 && errno != EINTR)
            throw lprb_tools::ToolError(fmt::format("poll: {}", std::strerror(errno)));
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            if (const uint64_t dropped = w.Dropped(); dropped != 0)
                std::fprintf(stderr,
                             "lanprobe watch: %llu answer(s) of hosts beyond the first %zu "
                             "dropped (--max-hosts)\n",
                             static_cast<unsigned long long>(dropped), o.maxHosts);
            return lprb_tools::kExitOk;
        }
        if (settings && (fds[2].revents & POLLIN) != 0) {
            if (auto sr = settings->process(); !sr)
                throw lprb_tools::ToolError(fmt::format("receiving failed: {}", sr.error().text()));
        }
        const lanprobe::Result<int32_t> r = browser.process();
        if (!w.failure.empty()) throw lprb_tools::ToolError(w.failure);
        if (!r) throw lprb_tools::ToolError(fmt::format("receiving failed: {}", r.error().text()));
    }
}

}  // namespace

Subcommand AddWatch(CLI::App &app) {
    auto o = std::make_shared<WatchOptions>();
    CLI::App *sub = app.add_subcommand(
        "watch",
        "Query the LAN every few seconds and print a line when a host appears (+), "
        "changes its record (=) or goes away (-)");
    sub->add_option("--interval", o->interval,
                    "Seconds between queries, jittered by 10%; fractions allowed")
        ->check(lprb_tools::DecimalIn(0.1, 86400))
        ->capture_default_str();
    sub->add_flag("--settings", o->settings,
                  "Also listen on the query port and show each settings request heard (S: the "
                  "MAC it names, its sender, whether it carries a tag, the settings)");
    sub->add_flag("-j,--json", o->json,
                  "One JSON object a line: {\"event\": ..., \"source\": ..., \"record\": ...}");
    sub->add_option("--port", o->port, "UDP port the query is sent to")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("-l,--listen-port", o->listenPort, "UDP port the answers arrive on")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("-a,--address", o->address, "Destination address of the query")
        ->capture_default_str();
    AddInterfaceOption(*sub, o->interfaces, "Query and listen on");
    sub->add_option("--max-hosts", o->maxHosts, "Most hosts kept; further ones are not shown")
        ->check(lprb_tools::NumberIn(1, 1 << 20))
        ->capture_default_str();
    sub->footer(
        "A host is gone (-) once it has left 3 queries in a row unanswered; a '=' line\n"
        "says which members changed (changed=name,...).\n"
        "Runs until SIGINT or SIGTERM.\n"
        "Exit status: 0 after SIGINT/SIGTERM, 1 failure, 2 bad usage.");
    return {sub, [o] { return RunWatch(*o); }};
}

}  // namespace lprb_cli
