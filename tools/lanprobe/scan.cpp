// scan: ask the LAN which hosts are there and list the ones that answer.
#include <fmt/format.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "commands.h"
#include "errors.h"
#include "liblog.h"
#include "net.h"
#include "output.h"
#include "record.h"
#include "table.h"

namespace lprb_cli {

namespace {

using lprb_tools::kMembers;
using lprb_tools::Member;
using lprb_tools::MemberKind;

struct ScanOptions {
    int timeout = 3;
    int interval = 0;
    uint16_t port = LPRB_QUERY_PORT;
    uint16_t listenPort = LPRB_CLIENT_PORT;
    std::string address = "255.255.255.255";
    std::vector<std::string> columns;
    bool json = false;
    bool noHeader = false;
};

// The server loop calls back on this thread only; the hooks reach the scan
// through this pointer while it runs.
struct ScanState {
    std::map<std::string, LPRB_NASINFO> hosts;  // by hardware address text
    bool progress = false;
    bool progressShown = false;
};
ScanState *g_scan = nullptr;

// The server loop looks at its time limit in whole seconds and only between
// waits of up to two seconds, and its periodic query goes out only when a
// pass starts: on a quiet link a pass may come two seconds late. An alarm
// every 50 ms cuts each wait short, so the repeated query leaves on time and
// the cancel hook ends the loop at --timeout.
using SteadyClock = std::chrono::steady_clock;
SteadyClock::time_point g_deadline{};

void OnTick(int) {}

int32_t CancelAtDeadline() { return SteadyClock::now() >= g_deadline || StopRequested() ? 1 : 0; }

class TickAlarm {
public:
    explicit TickAlarm(int seconds) {
        g_deadline = SteadyClock::now() + std::chrono::seconds(seconds);
        struct sigaction sa {};
        sa.sa_handler = OnTick;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the wait returns at once
        sigaction(SIGALRM, &sa, &old_);
        itimerval t{};
        t.it_value.tv_usec = 50 * 1000;
        t.it_interval.tv_usec = 50 * 1000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~TickAlarm() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    TickAlarm(const TickAlarm &) = delete;
    TickAlarm &operator=(const TickAlarm &) = delete;

private:
    struct sigaction old_ {};
};

int32_t OnAnswer(const LPRB_NASINFO *rec) {
    std::string mac(rec->szMacAddr, strnlen(rec->szMacAddr, sizeof rec->szMacAddr));
    if (mac.empty()) return 0;  // nothing to tell hosts apart by
    g_scan->hosts[mac] = *rec;
    return 0;
}

int32_t OnProgress(int32_t total, int32_t elapsed, int32_t) {
    if (!g_scan->progress) return 0;
    size_t n = g_scan->hosts.size();
    std::fprintf(stderr, "\r\033[Kscanning: %d/%d s, %zu host%s", std::min(elapsed, total), total,
                 n, n == 1 ? "" : "s");
    std::fflush(stderr);
    g_scan->progressShown = true;
    return 0;
}

// The query: the library's own template, decoded, so it carries exactly its
// packet type and field 0xa4.
LPRB_NASINFO QueryRecord() {
    LPRB_NASINFO rec{};
    if (LPRBPacketRead(nullptr, stLPRBBroadCastV11, static_cast<int32_t>(LPRBBroadCastSizeV11),
                       &rec) <= 0)
        throw lprb_tools::ToolError("the library's query template does not decode");
    return rec;
}

std::vector<const Member *> Columns(const ScanOptions &o, const ScanState &s) {
    std::vector<const Member *> cols;
    if (!o.columns.empty()) {
        for (const std::string &name : o.columns) {
            const Member *m = lprb_tools::FindMember(name);
            if (m == nullptr)
                throw lprb_tools::UsageError(fmt::format("--columns: unknown member \"{}\"", name));
            cols.push_back(m);
        }
        return cols;
    }
    for (const Member &m : kMembers) {
        if (m.kind != MemberKind::kText || m.id == 0x7c) continue;
        bool any = std::any_of(s.hosts.begin(), s.hosts.end(),
                               [&](const auto &h) { return !lprb_tools::IsEmpty(h.second, m); });
        if (any) cols.push_back(&m);
    }
    return cols;
}

void PrintTable(const ScanOptions &o, const ScanState &s) {
    auto cols = Columns(o, s);
    Table t;
    if (!o.noHeader) {
        std::vector<std::string> head = {"szMacAddr"};
        for (const Member *m : cols) head.emplace_back(m->name);
        t.AddRow(std::move(head));
    }
    for (const auto &[mac, rec] : s.hosts) {
        std::vector<std::string> row = {mac};
        for (const Member *m : cols) row.push_back(lprb_tools::MemberToText(rec, *m));
        t.AddRow(std::move(row));
    }
    lprb_tools::WriteOut(o.noHeader ? t.RenderTabs() : t.Render());
}

void PrintJson(const ScanState &s) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &[mac, rec] : s.hosts) list.push_back(lprb_tools::RecordToJson(rec));
    std::string text = list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    lprb_tools::WriteOut(text + "\n");
}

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
    if (!o.columns.empty()) {
        ScanState none;
        (void)Columns(o, none);  // names checked before anything is sent
    }
    auto &L = lprb_tools::LibLog::Get();
    L.Clear();
    InstallStopSignals();
    RequireActiveInterface();

    LPRB_NASINFO query = QueryRecord();
    LPRB_SEND send{};
    send.pnasInfo = &query;
    LPRBSendPktIDAdd(L.log(), &send, 0x01u, 0xa4u, 0u);

    LPRB_CONN listen = MakeConn("0.0.0.0", o.listenPort, o.timeout);
    listen.pfnCancel = &CancelAtDeadline;
    LPRB_CONN ask = MakeConn(o.address, o.port, o.interval > 0 ? o.interval : -1);
    LPRB_RECV recv{};
    recv.pfnHandler = &OnAnswer;
    recv.pfnProgress = &OnProgress;

    ScanState state;
    state.progress = StderrIsTerminal();
    g_scan = &state;
    // The loop's periodic query first goes out a second or two after the
    // start: ask once now as well. Answers come 20 ms or more later, by
    // which time the loop listens.
    int32_t r;
    {
        TickAlarm alarm(o.timeout);
        r = o.interval > 0 ? LPRBUDPClient(&ask, &send) : 0;
        if (r == 0) r = LPRBUDPServer(&listen, &recv, &ask, &send);
    }
    g_scan = nullptr;
    if (state.progressShown) std::fputs("\r\033[K", stderr);
    if (r != 0) {
        if (StopRequested()) throw lprb_tools::ToolError("interrupted");
        throw lprb_tools::ToolError(ExplainNetFailure(o.listenPort));
    }

    if (o.json)
        PrintJson(state);
    else if (!state.hosts.empty())
        PrintTable(o, state);
    if (state.progress)
        std::fprintf(stderr, "%zu host%s answered\n", state.hosts.size(),
                     state.hosts.size() == 1 ? "" : "s");
    std::fflush(stdout);
    if (StopRequested()) throw lprb_tools::ToolError("interrupted");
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
    sub->add_option("-i,--interval", o->interval,
                    "Ask again every N seconds while listening (default: ask once)")
        ->check(lprb_tools::NumberIn(1, 86400));
    sub->add_option("-p,--port", o->port, "UDP port the query is sent to")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("-l,--listen-port", o->listenPort, "UDP port the answers arrive on")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("-a,--address", o->address, "Destination address of the query")
        ->capture_default_str();
    sub->add_option("-c,--columns", o->columns,
                    "Members to show after the MAC, comma separated (default: the non-empty "
                    "text members)")
        ->delimiter(',');
    sub->add_flag("-j,--json", o->json,
                  "Print the answers as a JSON array of whole host records (no --columns)");
    sub->add_flag("-H,--no-header", o->noHeader,
                  "Print the table as tab-separated lines without the header, cells not cut");
    sub->footer(
        "The table is sorted by MAC. On a terminal, progress is shown on stderr.\n"
        "Exit status: 0 (also when no host answered), 1 failure, 2 bad usage.");
    return {sub, [o] { return RunScan(*o); }};
}

}  // namespace lprb_cli
