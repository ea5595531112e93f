// respond: answer queries with this host's record; announce: send it once.
//
// The library's responder does the answering: a random delay of 20 to
// 500 ms, one answer for all copies of a query, one more for a query
// repeated later, at most 4 answers a second, each broadcast out of the
// interface the query arrived on only. This file reads the record, runs the
// responder in a loop that also watches for SIGINT/SIGTERM, and reports.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli_checks.h"
#include "commands.h"
#include "errors.h"
#include "fields.h"
#include "host_list.h"
#include "liblog.h"
#include "net.h"
#include "record.h"
#include "settings_key.h"
#include "settings_program.h"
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
    std::string settingsCommand;
    std::string key;
    double settingsTimeout = 10;
    double nonceLifetime = 30;
};

// The environment the settings program gets, and nothing else.
constexpr char kProgramPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Settings requests that passed the checks: each runs the settings program
// and says what the host answers with.
class SettingsApplier {
public:
    SettingsApplier(const RespondOptions &o) : o_(o) {}

    lanprobe::Responder::SettingsVerdict operator()(const lanprobe::Record &request,
                                                    const lanprobe::Source &source) {
        lanprobe::Responder::SettingsVerdict v;
        const std::string from = fmt::format("{}:{}", source.address_text(), source.port());
        try {
            v = Apply(request, source, from);
        } catch (const std::exception &e) {
            v.record.reset();
            v.reason = e.what();
        }
        if (v.record) {
            applied_ = true;
            std::fprintf(stderr, "lanprobe respond: settings from %s on %.*s applied\n",
                         from.c_str(), static_cast<int>(source.if_name().size()),
                         source.if_name().data());
        } else {
            std::fprintf(stderr, "lanprobe respond: settings from %s on %.*s refused: %s\n",
                         from.c_str(), static_cast<int>(source.if_name().size()),
                         source.if_name().data(), v.reason.c_str());
        }
        std::fflush(stderr);
        return v;
    }

    // True once after settings were applied (the record is then announced).
    bool TakeApplied() { return std::exchange(applied_, false); }

private:
    lanprobe::Responder::SettingsVerdict Apply(const lanprobe::Record &request,
                                               const lanprobe::Source &source,
                                               const std::string &from) {
        lanprobe::Responder::SettingsVerdict v;
        if (o_.settingsCommand.empty()) {
            v.reason = "this host has no settings command";
            return v;
        }
        // The settings as the JSON form of a record: what the request
        // carried, less the packet's own framing (its type and 0xa4).
        LPRB_NASINFO settings = request.raw();
        settings.ulPktType = 0;
        settings.ulFieldA4 = 0;
        const std::string input = lprb_tools::RecordToJson(settings).dump() + "\n";
        const std::vector<std::string> env = {
            kProgramPath,
            "LANPROBE_SOURCE=" + from,
            "LANPROBE_INTERFACE=" + std::string(source.if_name()),
            "LANPROBE_RECORD=" + o_.record,
        };
        const auto limit =
            std::chrono::milliseconds(static_cast<int64_t>(o_.settingsTimeout * 1000));
        const ProgramRun run = RunProgram(o_.settingsCommand, env, input, limit);
        switch (run.end) {
            case ProgramRun::End::kFailed:
                v.reason = "settings program not run: " + run.failure;
                return v;
            case ProgramRun::End::kTimedOut:
                v.reason = fmt::format("settings program timed out after {} s", o_.settingsTimeout);
                return v;
            case ProgramRun::End::kSignaled:
                v.reason = fmt::format("settings program killed by signal {}", run.status);
                return v;
            case ProgramRun::End::kExited:
                break;
        }
        if (run.status != 0) {
            v.reason = fmt::format("settings program exited with status {}", run.status);
            return v;
        }
        if (run.outTooLong) {
            v.reason = "settings program printed more than a record";
            return v;
        }
        std::unique_ptr<Outgoing> fresh;
        try {
            if (run.out.find_first_not_of(" \t\r\n") != std::string::npos) {
                fresh = std::make_unique<Outgoing>();
                lprb_tools::RecordFromText(run.out, "settings program output", fresh->rec.raw());
                fresh->ids = lprb_tools::SendIdsFor(fresh->rec.raw(), false);
                lprb_tools::CheckSendable(fresh->rec.raw(), fresh->ids);
            } else {
                fresh = PrepareOutgoing(o_.record);
            }
        } catch (const lprb_tools::ToolError &e) {
            v.reason = std::string("bad record after the settings program: ") + e.what();
            return v;
        }
        v.record = fresh->rec;
        v.ids = fresh->ids;
        return v;
    }

    const RespondOptions &o_;
    bool applied_ = false;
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
    if (!o.settingsCommand.empty()) {
        if (o.key.empty())
            throw lprb_tools::UsageError(
                "--settings-command needs --key: no request is taken "
                "unauthenticated");
    }
    std::optional<lprb_tools::SettingsKey> key;
    if (!o.key.empty()) key.emplace(lprb_tools::SettingsKey::FromFile(o.key));
    // A settings program that leaves early must not end us with SIGPIPE.
    (void)std::signal(SIGPIPE, SIG_IGN);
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
    // With a key, requests are checked and answered (refused without a
    // settings command); without one, the library refuses and counts them.
    auto applier = std::make_shared<SettingsApplier>(o);
    if (key) {
        auto on = responder->on_settings(
            [applier](const lanprobe::Record &req, const lanprobe::Source &src) {
                return (*applier)(req, src);
            },
            [&key](std::span<const unsigned char> data, std::span<unsigned char, LPRB_TAG_SIZE> t) {
                return (*key)(data, t);
            },
            std::chrono::milliseconds(static_cast<int64_t>(o.nonceLifetime * 1000)));
        if (!on) throw lprb_tools::ToolError(fmt::format("settings: {}", on.error().text()));
    }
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
        if (applier->TakeApplied()) {
            if (auto a = responder->announce(); !a)
                std::fprintf(stderr, "lanprobe respond: announcement not sent: %s\n",
                             ExplainDiscoveryError(a.error(), o.port).c_str());
        }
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
    if (auto ss = responder->settings_stats(); ss && ss->ullRequests > 0) {
        const uint64_t refusedChecks =
            ss->ullCapped + ss->ullNoHandler + ss->ullUntagged + ss->ullBadTag + ss->ullStaleNonce;
        std::fprintf(stderr,
                     "lanprobe respond: %llu settings requests: %llu applied, %llu refused by "
                     "the settings program, %llu refused unchecked or unauthenticated (%llu over "
                     "the rate cap)\n",
                     static_cast<unsigned long long>(ss->ullRequests),
                     static_cast<unsigned long long>(ss->ullAccepted),
                     static_cast<unsigned long long>(ss->ullRefused),
                     static_cast<unsigned long long>(refusedChecks),
                     static_cast<unsigned long long>(ss->ullCapped));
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

// The settings program: an absolute path (it runs without a shell or a PATH
// search) to a file that is no directory and that this user may execute.
CLI::Validator Program() {
    return CLI::Validator(
        [](std::string &path) -> std::string {
            if (path.empty() || path.front() != '/')
                return "\"" + path +
                       "\" is not an absolute path (it runs without a shell or PATH search)";
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), X_OK) != 0)
                return path + ": " + std::strerror(errno);
            if (S_ISDIR(st.st_mode)) return path + " is a directory, not a program";
            return {};
        },
        "FILE");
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
    sub->add_option("--key", o->key,
                    "Secret key file (mode 0600, owned by this user) that settings requests "
                    "must be tagged with");
    sub->add_option("--settings-command", o->settingsCommand,
                    "Program (absolute path) that applies authenticated settings: run without a "
                    "shell, the settings as JSON on stdin; exit 0 = applied")
        ->check(Program());
    sub->add_option("--settings-timeout", o->settingsTimeout,
                    "Seconds the settings program may run before it is killed and the request "
                    "refused")
        ->check(lprb_tools::DecimalIn(0.1, 600))
        ->capture_default_str();
    sub->add_option("--nonce-lifetime", o->nonceLifetime,
                    "Seconds a nonce handed out in an answer stays good for one request")
        ->check(lprb_tools::DecimalIn(0.1, 3600))
        ->capture_default_str();
    sub->footer(
        "Answers a query (packet type 1 with field 0xa4) by broadcasting the record out of\n"
        "the interface the query arrived on, after a random delay of 20 to 500 ms; all\n"
        "copies of a query that arrive meanwhile share that answer, a query repeated later\n"
        "gets one more answer, and at most 4 answers go out per second. A second responder\n"
        "on the same host and port refuses to start. The record is also broadcast once,\n"
        "unasked, when it starts, and when SIGHUP has it read the record file again.\n"
        "With --key, settings requests (packet type 3) for the MAC of the arrival interface\n"
        "that carry the current nonce and a valid tag run --settings-command; the reply\n"
        "(new record, or the refusal and why) goes out at once. Without --key they are\n"
        "refused and counted.\n"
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
