// scan: ask the LAN which hosts are there and list the ones that answer.
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "commands.h"
#include "errors.h"
#include "host_output.h"
#include "json_text.h"
#include "liblog.h"
#include "net.h"
#include "output.h"
#include "record.h"
#include "table.h"
#include "wait.h"

namespace lprb_cli {

namespace {

using lprb_tools::kMembers;
using lprb_tools::Member;
using lprb_tools::MemberKind;
using Clock = std::chrono::steady_clock;

struct ScanOptions {
    int timeout = 3;
    int interval = 0;
    uint16_t port = LPRB_QUERY_PORT;
    uint16_t listenPort = LPRB_CLIENT_PORT;
    std::string address = "255.255.255.255";
    std::vector<std::string> columns;
    bool json = false;
    bool noHeader = false;
    size_t maxHosts = 4096;
    std::vector<std::string> interfaces;
    std::vector<std::string> macs;
    int count = 0;
    bool untilTimeout = false;
};

// A column of the table: a member, or (null) the source.
using Column = const Member *;

// The columns --columns names; throws UsageError for an unknown name.
std::vector<Column> ChosenColumns(const ScanOptions &o) {
    std::vector<Column> cols;
    for (const std::string &name : o.columns) {
        if (name == kSourceColumn) {
            cols.push_back(nullptr);
            continue;
        }
        const Member *m = lprb_tools::FindMemberOrPlain(name);
        if (m == nullptr)
            throw lprb_tools::UsageError(
                fmt::format("--columns: unknown member \"{}\" (valid: {}, {})", name, kSourceColumn,
                            lprb_tools::MemberNamesText()));
        cols.push_back(m);
    }
    return cols;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The hosts heard so far: the browser's table (bounded by --max-hosts,
// the first hosts kept), records packed there; what the scan waits for.
class Hosts {
public:
    explicit Hosts(const ScanOptions &o)
        : o_(o), chosen_(ChosenColumns(o)), host_(std::make_unique<LPRB_HOST>()) {
        for (const std::string &m : o.macs) waiting_.insert(Lower(m));
    }

    // From the browser's callback.
    void OnEvent(const lanprobe::BrowseEvent &e) {
        if (e.kind() == lanprobe::EventKind::new_host) waiting_.erase(Lower(e.mac()));
        if (e.kind() == lanprobe::EventKind::all_for_now) allForNow_ = e.round();
    }
    void Attach(const lanprobe::Browser *b) { browser_ = b; }

    // True once what --count and --mac wait for has answered (false when
    // neither was given).
    bool Complete() const {
        if (o_.count == 0 && o_.macs.empty()) return false;
        return size() >= static_cast<size_t>(o_.count) && waiting_.empty();
    }
    // The round whose "all for now" came last (0: none yet).
    uint64_t allForNow() const { return allForNow_; }
    // Why the time limit ended a scan that waited for hosts.
    std::string Shortfall() const {
        if (!waiting_.empty()) {
            std::string missing;
            for (const std::string &m : waiting_) missing += (missing.empty() ? "" : ", ") + m;
            return fmt::format("no answer from {} within {} s", missing, o_.timeout);
        }
        return fmt::format("{} of {} hosts answered within {} s", size(), o_.count, o_.timeout);
    }

    LPRB_BROWSER_STATS Stats() const {
        LPRB_BROWSER_STATS st{};
        (void)LPRBBrowserStats(browser_->get(), &st);
        return st;
    }
    size_t size() const { return static_cast<size_t>(std::max(0, Stats().nHosts)); }
    uint64_t answers() const { return Stats().recv.ullRecords; }
    uint64_t dropped() const {
        const LPRB_BROWSER_STATS st = Stats();
        return st.ullRefusedFull + st.ullRefusedRate;
    }
    uint64_t badKeys() const { return Stats().ullBadMac; }

    // The MACs of the table in the order of the output (case aside).
    std::vector<std::string> Macs() const {
        std::vector<std::pair<std::string, std::string>> keyed;
        int32_t cursor = 0;
        while (LPRBBrowserNext(browser_->get(), &cursor, host_.get()) == 1) {
            const std::string mac(
                host_->nasInfo.szMacAddr,
                strnlen(host_->nasInfo.szMacAddr, sizeof host_->nasInfo.szMacAddr));
            keyed.emplace_back(Lower(mac), mac);
        }
        std::sort(keyed.begin(), keyed.end());
        std::vector<std::string> out;
        for (auto &[key, mac] : keyed) out.push_back(std::move(mac));
        return out;
    }
    // One host of the table, valid until the next call.
    const LPRB_HOST &Host(const std::string &mac) const {
        if (LPRBBrowserHost(browser_->get(), mac.c_str(), host_.get()) != 1)
            throw lprb_tools::ToolError("a host left the table while it was written");
        return *host_;
    }

    // The table's columns after the MAC: those chosen, or the source and
    // every text member that some host filled.
    std::vector<Column> Columns() const {
        if (!o_.columns.empty()) return chosen_;
        std::vector<bool> used(kMembers.size(), false);
        int32_t cursor = 0;
        while (LPRBBrowserNext(browser_->get(), &cursor, host_.get()) == 1) {
            for (size_t i = 0; i < kMembers.size(); ++i)
                if (!used[i] && Shown(kMembers[i]) &&
                    !lprb_tools::IsEmpty(host_->nasInfo, kMembers[i]))
                    used[i] = true;
        }
        std::vector<Column> cols = {nullptr};
        for (size_t i = 0; i < kMembers.size(); ++i)
            if (used[i]) cols.push_back(&kMembers[i]);
        return cols;
    }

    // The heading of column i: the name --columns gave (a plain name as it
    // was typed), else the member's name.
    std::string Head(size_t i, const Member &m) const {
        if (!o_.columns.empty() && i < o_.columns.size()) return o_.columns[i];
        return std::string(m.name);
    }

    // A member the table shows by default: a text, but not the MAC (the
    // first column).
    static bool Shown(const Member &m) { return m.kind == MemberKind::kText && m.id != 0x7c; }

private:
    const ScanOptions &o_;
    std::vector<Column> chosen_;
    std::set<std::string> waiting_;  // --mac hosts not heard yet
    uint64_t allForNow_ = 0;
    const lanprobe::Browser *browser_ = nullptr;
    std::unique_ptr<LPRB_HOST> host_;  // one host at a time (~16 KB)
};

// Rows are made one host at a time and none is kept: with -H each is
// written as it is made; otherwise every row is measured first, then made
// again and written.
void PrintTable(const Hosts &hosts, bool noHeader) {
    const std::vector<Column> cols = hosts.Columns();
    std::vector<std::string> head = {"szMacAddr"};
    for (size_t i = 0; i < cols.size(); ++i)
        head.emplace_back(cols[i] == nullptr ? std::string(kSourceColumn)
                                             : hosts.Head(i, *cols[i]));
    const std::vector<std::string> macs = hosts.Macs();
    auto row = [&](const std::string &mac) {
        const LPRB_HOST &h = hosts.Host(mac);
        std::vector<std::string> r = {mac};
        for (Column c : cols)
            r.push_back(c == nullptr ? SourceText(lanprobe::Source(h.source))
                                     : lprb_tools::MemberToText(h.nasInfo, *c));
        return r;
    };
    if (noHeader) {
        for (const std::string &mac : macs) lprb_tools::WriteOut(Table::TabsLine(row(mac)));
        return;
    }
    PaddedRows padded;
    padded.Measure(head);
    for (const std::string &mac : macs) padded.Measure(row(mac));
    lprb_tools::WriteOut(padded.Line(head));
    for (const std::string &mac : macs) lprb_tools::WriteOut(padded.Line(row(mac)));
}

// The JSON array written one host at a time, byte for byte as the whole
// array would dump with an indent of 2.
void PrintJson(const Hosts &hosts) {
    const std::vector<std::string> macs = hosts.Macs();
    if (macs.empty()) {
        lprb_tools::WriteOut("[]\n");
        return;
    }
    bool first = true;
    for (const std::string &mac : macs) {
        const LPRB_HOST &h = hosts.Host(mac);
        nlohmann::ordered_json one = nlohmann::ordered_json::array();
        one.push_back(HostJson(h.nasInfo, lanprobe::Source(h.source)));
        // "[\n  {...}\n]": the element as it stands inside the whole array.
        const std::string text = lprb_tools::DumpJson(one, 2);
        lprb_tools::WriteOut(first ? "[\n" : ",\n");
        lprb_tools::WriteOut(std::string_view(text).substr(2, text.size() - 4));
        first = false;
    }
    lprb_tools::WriteOut("\n]\n");
}

// The progress line on a terminal: elapsed seconds and hosts so far.
class Progress {
public:
    Progress(bool shown, int total) : shown_(shown), total_(total), start_(Clock::now()) {}
    ~Progress() { Clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void Update(size_t hosts) {
        if (!shown_) return;
        const auto elapsed = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
        if (drawn_ && elapsed == lastElapsed_ && hosts == lastHosts_) return;
        std::fprintf(stderr, "\r\033[Kscanning: %d/%d s, %zu host%s", std::min(elapsed, total_),
                     total_, hosts, hosts == 1 ? "" : "s");
        std::fflush(stderr);
        drawn_ = true;
        lastElapsed_ = elapsed;
        lastHosts_ = hosts;
    }
    void Clear() {
        if (drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }
    bool shown() const { return shown_; }
    // At most this long between updates.
    static constexpr std::chrono::milliseconds kEvery{250};

private:
    bool shown_;
    int total_;
    Clock::time_point start_;
    bool drawn_ = false;
    int lastElapsed_ = -1;
    size_t lastHosts_ = 0;
};

int RunScan(const ScanOptions &o) {
    CheckAddress(o.address, "--address");
    // A query repeated no sooner than the scan ends is never repeated.
    if (o.interval > 0 && o.interval >= o.timeout)
        std::fprintf(stderr,
                     "lanprobe scan: warning: --interval %d is not shorter than --timeout %d: "
                     "the query goes out once\n",
                     o.interval, o.timeout);
    // JSON always carries whole records, so that they can be read back.
    if (o.json && !o.columns.empty())
        throw lprb_tools::UsageError("--columns applies to the table, not to --json");
    if (o.json && o.noHeader)
        throw lprb_tools::UsageError("--no-header applies to the table, not to --json");
    (void)ChosenColumns(o);  // names checked before anything is sent
    for (const std::string &m : o.macs)
        if (!lanprobe::is_mac_text(m))
            throw lprb_tools::UsageError(
                fmt::format("--mac: \"{}\" is not a MAC address (xx:xx:xx:xx:xx:xx)", m));
    CheckInterfaceNames(o.interfaces);
    auto &L = lprb_tools::LibLog::Get();
    L.Clear();
    lprb_tools::SignalWait signals({SIGINT, SIGTERM});

    Hosts hosts(o);
    const std::vector<std::string_view> names = Views(o.interfaces);
    lanprobe::BrowserOptions bo;
    bo.port = o.listenPort;
    bo.interfaces = names;
    bo.query_address = o.address;
    bo.query_port = o.port;
    bo.max_hosts = static_cast<int32_t>(o.maxHosts);
    bo.missed_rounds = -1;  // a scan lists every host it heard
    bo.keep_first = true;
    bo.log = L.log();
    auto opened =
        lanprobe::Browser::open([&hosts](const lanprobe::BrowseEvent &e) { hosts.OnEvent(e); }, bo);
    if (!opened) throw lprb_tools::ToolError(ExplainDiscoveryError(opened.error(), o.listenPort));
    lanprobe::Browser browser = std::move(*opened);
    hosts.Attach(&browser);

    // Rounds: a query now and, with --interval, one every interval whose
    // answer window still ends within --timeout. Without --count, --mac or
    // --until-timeout the scan ends at the "all for now" of the last one,
    // once some host has answered.
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(o.timeout);
    const auto window = std::chrono::milliseconds(LPRB_BROWSE_WINDOW_MS);
    uint64_t rounds = 0;
    Clock::time_point nextQuery = start;
    auto queryDue = [&] {
        if (rounds > 0 && o.interval == 0) return false;
        return nextQuery + window <= deadline || rounds == 0;
    };
    const bool untilAllForNow = o.count == 0 && o.macs.empty() && !o.untilTimeout;
    Progress progress(StderrIsTerminal(), o.timeout);
    while (!signals.Any() && !hosts.Complete() && Clock::now() < deadline) {
        if (queryDue() && Clock::now() >= nextQuery) {
            if (auto q = browser.query(); !q)
                throw lprb_tools::ToolError(ExplainDiscoveryError(q.error(), o.listenPort));
            ++rounds;
            nextQuery = start + std::chrono::seconds(static_cast<int64_t>(o.interval) *
                                                     static_cast<int64_t>(rounds));
        }
        // No host by then is no answer yet, not an empty LAN: a host that is
        // slow to answer still has until --timeout.
        if (untilAllForNow && !queryDue() && hosts.allForNow() >= rounds && hosts.size() != 0)
            break;
        progress.Update(hosts.size());
        std::chrono::milliseconds wait = lprb_tools::Until(deadline);
        if (auto due = browser.next_timeout()) wait = std::min(wait, *due);
        if (queryDue()) wait = std::min(wait, lprb_tools::Until(nextQuery));
        if (progress.shown()) wait = std::min(wait, Progress::kEvery);
        pollfd p{browser.native_handle(), POLLIN, 0};
        if (signals.Wait({&p, 1}, wait) < 0)
            throw lprb_tools::ToolError(fmt::format("poll: {}", std::strerror(errno)));
        if (auto r = browser.process(); !r)
            throw lprb_tools::ToolError(ExplainDiscoveryError(r.error(), o.listenPort));
    }
    progress.Clear();

    if (o.json)
        PrintJson(hosts);
    else if (hosts.size() != 0)
        PrintTable(hosts, o.noHeader);
    if (progress.shown())
        std::fprintf(stderr, "%zu host%s answered\n", hosts.size(), hosts.size() == 1 ? "" : "s");
    if (L.verbose())
        std::fprintf(stderr,
                     "lanprobe scan: %llu answer(s) from %zu host(s); %llu without a well-formed "
                     "MAC address (xx:xx:xx:xx:xx:xx) dropped\n",
                     static_cast<unsigned long long>(hosts.answers()), hosts.size(),
                     static_cast<unsigned long long>(hosts.badKeys()));
    if (hosts.dropped() != 0)
        std::fprintf(stderr,
                     "lanprobe scan: %llu answer(s) of hosts beyond the first %zu dropped "
                     "(--max-hosts)\n",
                     static_cast<unsigned long long>(hosts.dropped()), o.maxHosts);
    if (signals.Any()) throw lprb_tools::ToolError("interrupted");
    if ((o.count != 0 || !o.macs.empty()) && !hosts.Complete())
        throw lprb_tools::ToolError(hosts.Shortfall());
    return lprb_tools::kExitOk;
}

}  // namespace

Subcommand AddScan(CLI::App &app) {
    auto o = std::make_shared<ScanOptions>();
    CLI::App *sub = app.add_subcommand(
        "scan", "Broadcast a query and list the hosts that answer, one row per hardware address");
    sub->add_option("-t,--timeout", o->timeout, "Seconds to listen for answers")
        ->check(lprb_tools::NumberIn(1, 86400))
        ->capture_default_str();
    sub->add_option("--interval", o->interval,
                    "Ask again every N seconds while listening (default: ask once)")
        ->check(lprb_tools::NumberIn(1, 86400));
    sub->add_option("--port", o->port, "UDP port the query is sent to")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("-l,--listen-port", o->listenPort, "UDP port the answers arrive on")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("-a,--address", o->address, "Destination address of the query")
        ->capture_default_str();
    AddInterfaceOption(*sub, o->interfaces, "Query and listen on");
    sub->add_option("--mac", o->macs,
                    "End as soon as the host with this MAC address has answered (repeatable: "
                    "all of them); exit 1 when the time limit passes first")
        ->type_name("MAC")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    sub->add_option("--count", o->count,
                    "End as soon as N hosts have answered; exit 1 when the time limit passes first")
        ->check(lprb_tools::NumberIn(1, 1 << 30));
    sub->add_option("--max-hosts", o->maxHosts,
                    "Keep at most N hosts; the answers of further hosts are counted and dropped")
        ->check(lprb_tools::NumberIn(1, 1 << 20))
        ->capture_default_str();
    sub->add_flag("--until-timeout", o->untilTimeout,
                  "Listen for the whole --timeout instead of ending once the last query's "
                  "answers are in");
    sub->add_option("-c,--columns", o->columns,
                    "Columns to show after the MAC, comma separated: members (name, address, "
                    "model, firmware or any name of lanprobe.h), or SOURCE "
                    "(default: SOURCE and the non-empty text members)")
        ->delimiter(',');
    sub->add_flag("-j,--json", o->json,
                  "Print the answers as a JSON array of whole host records, each with its "
                  "\"source\" (no --columns)");
    sub->add_flag("-H,--no-header", o->noHeader,
                  "Print the table as tab-separated lines without the header, cells not cut");
    sub->footer(
        "The table is sorted by MAC; SOURCE is the sender's address and the interface the\n"
        "answer arrived on (ADDRESS%INTERFACE). On a terminal, progress is shown on stderr.\n"
        "Exit status: 0 (also when no host answered, unless --mac or --count wait for\n"
        "hosts that did not answer), 1 failure, 2 bad usage.");
    return {sub, [o] { return RunScan(*o); }};
}

}  // namespace lprb_cli
