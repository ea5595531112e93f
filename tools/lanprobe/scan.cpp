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
#include "liblog.h"
#include "net.h"
#include "output.h"
#include "packed_record.h"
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
        const Member *m = lprb_tools::FindMember(name);
        if (m == nullptr)
            throw lprb_tools::UsageError(fmt::format("--columns: unknown member \"{}\"", name));
        cols.push_back(m);
    }
    return cols;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What a scan keeps of one host: its newest answer, packed (the record is
// ~14 KB, nearly all zeros; packed it is about the size of what was sent),
// decoded again only for the output.
struct Heard {
    std::string mac;  // as the newest answer gives it
    lanprobe::Source source;
    lprb_tools::PackedRecord record;
};

// The hosts heard so far, by MAC; bounded by --max-hosts.
class Hosts {
public:
    explicit Hosts(const ScanOptions &o) : o_(o), chosen_(ChosenColumns(o)) {
        for (const std::string &m : o.macs) waiting_.insert(Lower(m));
    }

    void Add(const lanprobe::Record &rec, const lanprobe::Source &source) {
        ++answers_;
        if (!lanprobe::is_mac_text(rec.mac())) {
            ++badKeys_;
            return;
        }
        const std::string key = Lower(rec.mac());
        auto it = hosts_.find(key);
        if (it == hosts_.end()) {
            if (hosts_.size() >= o_.maxHosts) {
                ++dropped_;
                return;
            }
            it = hosts_.emplace(key, Heard{}).first;
            waiting_.erase(key);
        }
        Keep(rec, source, it->second);
    }

    // True once what --count and --mac wait for has answered (false when
    // neither was given: the scan runs to its time limit).
    bool Complete() const {
        if (o_.count == 0 && o_.macs.empty()) return false;
        return hosts_.size() >= static_cast<size_t>(o_.count) && waiting_.empty();
    }
    // Why the time limit ended a scan that waited for hosts.
    std::string Shortfall() const {
        if (!waiting_.empty()) {
            std::string missing;
            for (const std::string &m : waiting_) missing += (missing.empty() ? "" : ", ") + m;
            return fmt::format("no answer from {} within {} s", missing, o_.timeout);
        }
        return fmt::format("{} of {} hosts answered within {} s", hosts_.size(), o_.count,
                           o_.timeout);
    }

    const std::map<std::string, Heard> &all() const { return hosts_; }
    size_t size() const { return hosts_.size(); }
    uint64_t answers() const { return answers_; }
    uint64_t dropped() const { return dropped_; }
    uint64_t badKeys() const { return badKeys_; }

    // The table's columns after the MAC: those chosen, or the source and
    // every text member that some host filled.
    std::vector<Column> Columns() const {
        if (!o_.columns.empty()) return chosen_;
        std::vector<bool> used(kMembers.size(), false);
        auto rec = std::make_unique<LPRB_NASINFO>();
        for (const auto &[key, h] : hosts_) {
            h.record.Unpack(*rec);
            for (size_t i = 0; i < kMembers.size(); ++i)
                if (!used[i] && Shown(kMembers[i]) && !lprb_tools::IsEmpty(*rec, kMembers[i]))
                    used[i] = true;
        }
        std::vector<Column> cols = {nullptr};
        for (size_t i = 0; i < kMembers.size(); ++i)
            if (used[i]) cols.push_back(&kMembers[i]);
        return cols;
    }

    // A member the table shows by default: a text, but not the MAC (the
    // first column).
    static bool Shown(const Member &m) { return m.kind == MemberKind::kText && m.id != 0x7c; }

private:
    static void Keep(const lanprobe::Record &rec, const lanprobe::Source &source, Heard &h) {
        h.mac = std::string(rec.mac());
        h.source = source;
        h.record = lprb_tools::PackedRecord(rec.raw());
    }

    const ScanOptions &o_;
    std::vector<Column> chosen_;
    std::map<std::string, Heard> hosts_;  // by MAC in lower case
    std::set<std::string> waiting_;       // --mac hosts not heard yet
    uint64_t answers_ = 0;
    uint64_t dropped_ = 0;
    uint64_t badKeys_ = 0;
};

// Rows are made one host at a time from its packed record and none is
// kept: with -H each is written as it is made; otherwise every row is
// measured first, then made again and written.
void PrintTable(const Hosts &hosts, bool noHeader) {
    const std::vector<Column> cols = hosts.Columns();
    std::vector<std::string> head = {"szMacAddr"};
    for (Column c : cols) head.emplace_back(c == nullptr ? kSourceColumn : c->name);
    auto rec = std::make_unique<LPRB_NASINFO>();
    auto row = [&](const Heard &h) {
        h.record.Unpack(*rec);
        std::vector<std::string> r = {h.mac};
        for (Column c : cols)
            r.push_back(c == nullptr ? SourceText(h.source) : lprb_tools::MemberToText(*rec, *c));
        return r;
    };
    if (noHeader) {
        for (const auto &[key, h] : hosts.all()) lprb_tools::WriteOut(Table::TabsLine(row(h)));
        return;
    }
    PaddedRows padded;
    padded.Measure(head);
    for (const auto &[key, h] : hosts.all()) padded.Measure(row(h));
    lprb_tools::WriteOut(padded.Line(head));
    for (const auto &[key, h] : hosts.all()) lprb_tools::WriteOut(padded.Line(row(h)));
}

// The JSON array written one host at a time, byte for byte as the whole
// array would dump with an indent of 2.
void PrintJson(const Hosts &hosts) {
    if (hosts.size() == 0) {
        lprb_tools::WriteOut("[]\n");
        return;
    }
    auto rec = std::make_unique<LPRB_NASINFO>();
    bool first = true;
    for (const auto &[key, h] : hosts.all()) {
        h.record.Unpack(*rec);
        nlohmann::ordered_json one = nlohmann::ordered_json::array();
        one.push_back(HostJson(*rec, h.source));
        // "[\n  {...}\n]": the element as it stands inside the whole array.
        const std::string text = one.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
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
    lanprobe::ScannerOptions so;
    so.port = o.listenPort;
    so.interfaces = names;
    so.query_interval = std::chrono::seconds(o.interval);
    so.query_address = o.address;
    so.query_port = o.port;
    so.log = L.log();
    auto scanner = lanprobe::Scanner::open(
        [&hosts](const lanprobe::Record &rec, const lanprobe::Source &src) { hosts.Add(rec, src); },
        so);
    if (!scanner) throw lprb_tools::ToolError(ExplainDiscoveryError(scanner.error(), o.listenPort));
    if (auto q = scanner->query(); !q)
        throw lprb_tools::ToolError(ExplainDiscoveryError(q.error(), o.listenPort));

    Progress progress(StderrIsTerminal(), o.timeout);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    while (!signals.Any() && !hosts.Complete() && Clock::now() < deadline) {
        progress.Update(hosts.size());
        std::chrono::milliseconds wait = lprb_tools::Until(deadline);
        if (auto due = scanner->next_timeout()) wait = std::min(wait, *due);
        if (progress.shown()) wait = std::min(wait, Progress::kEvery);
        pollfd p{scanner->native_handle(), POLLIN, 0};
        if (signals.Wait({&p, 1}, wait) < 0)
            throw lprb_tools::ToolError(fmt::format("poll: {}", std::strerror(errno)));
        if (auto r = scanner->process(); !r)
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
    sub->add_option("-c,--columns", o->columns,
                    "Columns to show after the MAC, comma separated: members, or SOURCE "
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
