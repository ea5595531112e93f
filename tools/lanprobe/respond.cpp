// respond: answer queries with this host's record; announce: send it once.
//
// The library's responder does the answering: a random delay of 20 to
// 500 ms, one answer for all copies of a query, one more for a query
// repeated later, at most 4 answers a second, each broadcast out of the
// interface the query arrived on only. This file reads the record, runs the
// responder in a loop that also watches for SIGINT/SIGTERM, and reports.
#include <fmt/format.h>
#include <poll.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "commands.h"
#include "errors.h"
#include "fields.h"
#if defined(LANPROBE_HOST_LIST_RULES)
#include "host_list.h"
#endif
#include "liblog.h"
#include "net.h"
#include "record.h"
#include "wait.h"

namespace lprb_cli {

namespace {

constexpr int kMaxFields = 64;  // receivers refuse packets with more

// A record file and the field ids that carry its non-empty members; the
// library adds the hardware address field per interface.
struct Outgoing {
    lanprobe::Record rec;
    std::vector<uint32_t> ids;
};

std::unique_ptr<Outgoing> PrepareOutgoing(const std::string &path) {
    auto out = std::make_unique<Outgoing>();
    lprb_tools::RecordFromFile(path, out->rec.raw());
    out->ids = lprb_tools::SendIdsFor(out->rec.raw(), false);
    lprb_tools::CheckSendable(out->rec.raw(), out->ids);

    // Build it once as it will go out (with a hardware address), so that a
    // record no receiver would accept is refused here, with the reason.
    lanprobe::Record probe = out->rec;
    probe.set_szMacAddr("00:00:00:00:00:00");
    std::vector<uint32_t> ids = out->ids;
    ids.push_back(0x7c);
    auto packet = lanprobe::encode(probe, ids);
    if (!packet)
        throw lprb_tools::ToolError(
            fmt::format("{}: the record does not fit one packet of {} bytes", path, LPRB_PKT_MAX));
    const lprb_tools::PacketLayout layout = lprb_tools::WalkPacket(*packet);
    if (layout.ids.size() > kMaxFields)
        throw lprb_tools::ToolError(
            fmt::format("{}: the record needs {} fields, receivers accept at most {}", path,
                        layout.ids.size(), kMaxFields));
    return out;
}

// The send list of an outgoing record, for the receiver's query.
LPRB_SEND SendList(Outgoing &out) {
    LPRB_SEND send{};
    send.pnasInfo = &out.rec.raw();
    for (uint32_t id : out.ids) send.rgPktID[send.nPktID++] = id;
    return send;
}

struct RespondOptions {
    std::string record;
    uint16_t listenPort = LPRB_QUERY_PORT;
    uint16_t port = LPRB_CLIENT_PORT;
    std::vector<std::string> interfaces;
};

std::string ExplainRespondError(const lanprobe::Error &e, uint16_t listenPort) {
    if (e.code() == LPRB_E_ADDRINUSE)
        return fmt::format(
            "UDP port {} is already taken on this host (another responder answers there?): "
            "not starting a second one",
            listenPort);
    return ExplainDiscoveryError(e, listenPort);
}

// SIGHUP: the record file is read again and announced; a file that no
// longer reads leaves the record answered with as it was.
void Reload(const std::string &path, lanprobe::Responder &responder) {
    try {
        std::unique_ptr<Outgoing> fresh = PrepareOutgoing(path);
        if (auto r = responder.set_record(fresh->rec, fresh->ids); !r)
            throw lprb_tools::ToolError(r.error().text());
        (void)responder.announce();
        std::fprintf(stderr, "lanprobe respond: SIGHUP: %s read again and announced\n",
                     path.c_str());
    } catch (const lprb_tools::ToolError &e) {
        std::fprintf(stderr,
                     "lanprobe respond: SIGHUP: %s; still answering with the record read before\n",
                     e.what());
    }
    std::fflush(stderr);
}

int RunRespond(const RespondOptions &o) {
    std::unique_ptr<Outgoing> out = PrepareOutgoing(o.record);
    CheckInterfaceNames(o.interfaces);
#if defined(LANPROBE_HOST_LIST_RULES)
    // Said once: a record that answers but that lanprobed's host list drops.
    const std::vector<std::string> needs =
        lanprobed::ListNeeds(lanprobed::FieldMap::Default(), out->rec.raw());
    if (!needs.empty()) {
        std::string list;
        for (const std::string &n : needs) list += (list.empty() ? "" : ", ") + n;
        std::fprintf(stderr,
                     "lanprobe respond: note: lanprobed's host list drops this host; its record "
                     "needs %s\n",
                     list.c_str());
    }
#endif
    auto &L = lprb_tools::LibLog::Get();
    L.Clear();
    lprb_tools::SignalWait signals({SIGINT, SIGTERM, SIGHUP});

    const std::vector<std::string_view> names = Views(o.interfaces);
    lanprobe::ResponderOptions ro;
    ro.listen_port = o.listenPort;
    ro.answer_port = o.port;
    ro.interfaces = names;
    ro.log = L.log();
    unsigned long queries = 0;
    auto responder = lanprobe::Responder::open(
        out->rec, out->ids,
        [&queries](const lanprobe::Record &, const lanprobe::Source &) { ++queries; }, ro);
    if (!responder)
        throw lprb_tools::ToolError(ExplainRespondError(responder.error(), o.listenPort));
    // The record once unasked, so that a daemon learns of this host at once,
    // not at its next query; it has left when the ready line is said.
    if (auto a = responder->announce(); !a)
        std::fprintf(stderr, "lanprobe respond: announcement not sent: %s\n",
                     ExplainDiscoveryError(a.error(), o.port).c_str());
    std::fprintf(stderr, "lanprobe respond: answering queries on UDP port %u\n",
                 static_cast<unsigned>(o.listenPort));
    std::fflush(stderr);

    for (;;) {
        if (signals.Take(SIGINT) + signals.Take(SIGTERM) != 0) break;
        if (signals.Take(SIGHUP) != 0) Reload(o.record, *responder);
        auto due = responder->next_timeout();
        if (!due) throw lprb_tools::ToolError(ExplainDiscoveryError(due.error(), o.listenPort));
        pollfd p{responder->native_handle(), POLLIN, 0};
        if (signals.Wait({&p, 1}, *due) < 0)
            throw lprb_tools::ToolError(fmt::format("poll: {}", std::strerror(errno)));
        const bool pending = due->has_value();
        const unsigned long queriesBefore = queries;
        auto r = responder->process();
        // At -v, the delay the responder chose for a query that found no
        // answer pending (the time to the answer, right after the query).
        if (r && queries != queriesBefore && !pending && L.verbose()) {
            if (auto chosen = responder->next_timeout(); chosen && chosen->has_value())
                std::fprintf(stderr, "lanprobe respond: query; answer due in %lld ms\n",
                             static_cast<long long>((*chosen)->count()));
        }
        if (!r && r.error() != LPRB_E_SEND)
            throw lprb_tools::ToolError(ExplainDiscoveryError(r.error(), o.listenPort));
        if (!r)
            std::fprintf(stderr, "lanprobe respond: answer not sent: %s\n",
                         ExplainDiscoveryError(r.error(), o.port).c_str());
        else if (*r > 0 && L.verbose())
            std::fprintf(stderr, "lanprobe respond: answered (%lu queries so far)\n", queries);
    }
    if (L.verbose()) {
        if (auto s = responder->stats())
            std::fprintf(stderr, "lanprobe respond: %lu queries, %llu answers\n", queries,
                         static_cast<unsigned long long>(s->ullSent));
    }
    return lprb_tools::kExitOk;
}

struct AnnounceOptions {
    std::string record;
    uint16_t port = LPRB_CLIENT_PORT;
    std::string address = "255.255.255.255";
    std::vector<std::string> interfaces;
};

int RunAnnounce(const AnnounceOptions &o) {
    CheckAddress(o.address, "--address");
    std::unique_ptr<Outgoing> out = PrepareOutgoing(o.record);
    CheckInterfaceNames(o.interfaces);
    auto &L = lprb_tools::LibLog::Get();
    L.Clear();

    // The record goes out as a query of a receiver does: one copy per
    // interface naming its MAC, from the port answers come from.
    const std::vector<std::string_view> names = Views(o.interfaces);
    lanprobe::ScannerOptions so;
    so.port = LPRB_CLIENT_PORT;
    so.interfaces = names;
    so.query_address = o.address;
    so.query_port = o.port;
    so.log = L.log();
    auto sender =
        lanprobe::Scanner::open([](const lanprobe::Record &, const lanprobe::Source &) {}, so);
    if (!sender) throw lprb_tools::ToolError(ExplainDiscoveryError(sender.error(), so.port));
    const LPRB_SEND send = SendList(*out);
    if (auto r = sender->query(send); !r)
        throw lprb_tools::ToolError(ExplainDiscoveryError(r.error(), so.port));
    return lprb_tools::kExitOk;
}

}  // namespace

Subcommand AddRespond(CLI::App &app) {
    auto o = std::make_shared<RespondOptions>();
    CLI::App *sub = app.add_subcommand(
        "respond", "Answer every query with this host's record until SIGINT or SIGTERM");
    sub->add_option("-r,--record", o->record, "The host record, a JSON file ('-' for stdin)")
        ->required();
    sub->add_option("-l,--listen-port", o->listenPort, "UDP port the queries arrive on")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("--port", o->port, "UDP port the answers are broadcast to")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    AddInterfaceOption(*sub, o->interfaces, "Answer on");
    sub->footer(
        "Answers a query (packet type 1 with field 0xa4) by broadcasting the record out of\n"
        "the interface the query arrived on, after a random delay of 20 to 500 ms; all\n"
        "copies of a query that arrive meanwhile share that answer, a query repeated later\n"
        "gets one more answer, and at most 4 answers go out per second. A second responder\n"
        "on the same host and port refuses to start. The record is also broadcast once,\n"
        "unasked, when it starts, and when SIGHUP has it read the record file again.\n"
        "Exit status: 0 after SIGINT/SIGTERM, 1 failure, 2 bad usage.");
    return {sub, [o] { return RunRespond(*o); }};
}

Subcommand AddAnnounce(CLI::App &app) {
    auto o = std::make_shared<AnnounceOptions>();
    CLI::App *sub =
        app.add_subcommand("announce", "Broadcast this host's record once out of every interface");
    sub->add_option("-r,--record", o->record, "The host record, a JSON file ('-' for stdin)")
        ->required();
    sub->add_option("--port", o->port, "UDP port the record is sent to")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("-a,--address", o->address, "Destination address")->capture_default_str();
    AddInterfaceOption(*sub, o->interfaces, "Send out of");
    return {sub, [o] { return RunAnnounce(*o); }};
}

}  // namespace lprb_cli
