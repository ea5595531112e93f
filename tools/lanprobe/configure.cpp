// configure: send a host its network settings and wait for its confirmation.
//
// The host is found by its MAC with a query; its answer names the interface
// it is reachable on and carries the nonce a request must quote. The
// request goes out of that interface only, tagged with the shared key; the
// host's reply, tagged with the same key, carries its new record (or why it
// refused). Replies whose tag does not check are ignored.
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "commands.h"
#include "errors.h"
#include "liblog.h"
#include "net.h"
#include "output.h"
#include "record.h"
#include "safe_text.h"
#include "settings_key.h"
#include "wait.h"

namespace lprb_cli {

namespace {

using Clock = std::chrono::steady_clock;
using lprb_tools::Member;
using lprb_tools::MemberKind;

struct ConfigureOptions {
    std::string mac;
    std::vector<std::string> interfaces;
    std::string key;
    std::vector<std::string> sets;
    std::string record;
    double timeout = 15;
    uint16_t port = LPRB_QUERY_PORT;
    uint16_t listenPort = LPRB_CLIENT_PORT;
};

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The settings asked for, as a JSON object of members: --record first,
// then each --set (which wins).
nlohmann::json SettingsJson(const ConfigureOptions &o) {
    nlohmann::json j = nlohmann::json::object();
    if (!o.record.empty()) {
        LPRB_NASINFO rec{};
        lprb_tools::RecordFromFile(o.record, rec);
        j = lprb_tools::RecordToJson(rec);
        j.erase(std::string(lprb_tools::kSourceKey));
    }
    for (const std::string &s : o.sets) {
        const size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0)
            throw lprb_tools::UsageError(fmt::format("--set \"{}\": not NAME=VALUE", s));
        std::string name = s.substr(0, eq);
        const std::string value = s.substr(eq + 1);
        // A plain name (name, address, model, ...) stands for its member.
        if (const int32_t at = LPRBMemberFind(name.c_str()); at >= 0)
            name = LPRBMemberAt(at)->szName;
        const Member *m = lprb_tools::FindMember(name);
        if (m == nullptr || m->kind == MemberKind::kReserved)
            throw lprb_tools::UsageError(fmt::format("--set: unknown member \"{}\"", name));
        if (m->id == 0x7c || m->id == 0x01 || m->id == 0xa4)
            throw lprb_tools::UsageError(
                fmt::format("--set: {} is part of the request itself, not a setting", name));
        switch (m->kind) {
            case MemberKind::kText:
                j[name] = value;
                break;
            case MemberKind::kU32:
            case MemberKind::kU64: {
                size_t used = 0;
                unsigned long long v = 0;
                try {
                    v = std::stoull(value, &used, 0);
                } catch (const std::exception &) {
                    used = 0;
                }
                if (used != value.size() || value.empty() || value[0] == '-')
                    throw lprb_tools::UsageError(
                        fmt::format("--set {}: \"{}\" is not a number", name, value));
                j[name] = v;
                break;
            }
            default:
                throw lprb_tools::UsageError(
                    fmt::format("--set: {} is a list; give it in the --record file", name));
        }
    }
    for (const char *required : {"szField11", "szField19"})
        if (!j.contains(required) ||
            (j[required].is_string() && j[required].get<std::string>().empty()))
            throw lprb_tools::UsageError(fmt::format(
                "the settings need {} ({})",
                required == std::string("szField11") ? "--set name=..." : "--set address=...",
                required));
    // A value that does not fit its member (a text too long, a number too
    // wide) is bad usage, said before the host is looked for.
    LPRB_NASINFO fits{};
    try {
        lprb_tools::RecordFromJson(j, fits);
    } catch (const lprb_tools::ToolError &e) {
        throw lprb_tools::UsageError(fmt::format("--set {}", e.what()));
    }
    return j;
}

// What is heard of the target host.
struct Heard {
    std::optional<lanprobe::Record> before;  // its latest plain answer
    std::optional<lanprobe::Source> from;
    std::optional<lanprobe::Nonce> nonce;      // the nonce it carried
    std::optional<Clock::time_point> noNonce;  // it answered without one (first time)
    // The reply to our request.
    bool replied = false;
    uint32_t status = 0;
    std::string reason;
    lanprobe::Record after;
    uint64_t forged = 0;  // replies naming our nonce whose tag did not check
};

void PrintRecord(const char *label, const LPRB_NASINFO &rec) {
    lprb_tools::WriteOut(fmt::format("{}:\n{}\n", label, lprb_tools::RecordToJson(rec).dump(2)));
}

// The members asked for that the record does not show.
std::vector<std::string> Differences(const nlohmann::json &asked, const LPRB_NASINFO &rec) {
    const nlohmann::ordered_json got = lprb_tools::RecordToJson(rec);
    std::vector<std::string> diff;
    for (auto it = asked.begin(); it != asked.end(); ++it) {
        if (it.key() == "szMacAddr" || it.key() == "ulPktType" || it.key() == "ulFieldA4") continue;
        const bool emptyAsked = (it->is_string() && it->get<std::string>().empty()) ||
                                (it->is_number() && it->get<uint64_t>() == 0);
        if (!got.contains(it.key())) {
            if (!emptyAsked) diff.push_back(fmt::format("{} is not set", it.key()));
            continue;
        }
        // Compared as JSON texts: the record's form keeps its members in order.
        if (got[it.key()].dump() != it->dump())
            diff.push_back(fmt::format("{} is {}", it.key(), got[it.key()].dump()));
    }
    return diff;
}

int RunConfigure(const ConfigureOptions &o) {
    if (!lanprobe::is_mac_text(o.mac))
        throw lprb_tools::UsageError(
            fmt::format("\"{}\" is not a MAC address (xx:xx:xx:xx:xx:xx)", o.mac));
    const nlohmann::json asked = SettingsJson(o);
    CheckInterfaceNames(o.interfaces);
    const lprb_tools::SettingsKey key = lprb_tools::SettingsKey::FromFile(o.key);
    auto tag = [&key](std::span<const unsigned char> d, std::span<unsigned char, LPRB_TAG_SIZE> t) {
        return key(d, t);
    };
    const std::string target = Lower(o.mac);

    auto &L = lprb_tools::LibLog::Get();
    L.Clear();
    lprb_tools::SignalWait signals({SIGINT, SIGTERM});
    const std::vector<std::string_view> names = Views(o.interfaces);
    lanprobe::ScannerOptions so;
    so.port = o.listenPort;
    so.interfaces = names;
    so.query_port = o.port;
    so.log = L.log();

    Heard heard;
    std::optional<lanprobe::Nonce> sentWith;  // the nonce our request quoted
    lanprobe::Scanner *self = nullptr;
    auto onRecord = [&](const lanprobe::Record &rec, const lanprobe::Source &src) {
        if (Lower(rec.mac()) != target || self == nullptr) return;
        const std::span<const unsigned char> bytes = self->datagram();
        const lanprobe::SettingsAuth auth = lanprobe::settings_fields(bytes);
        if (auth.fReply != 0) {
            if (!sentWith || heard.replied ||
                std::memcmp(auth.rgbReplyNonce, sentWith->data(), LPRB_NONCE_SIZE) != 0)
                return;
            auto decoded = lanprobe::decode(bytes.first(auth.cbSigned));
            if (!lanprobe::settings_verify(bytes, tag) || !decoded) {
                ++heard.forged;
                return;
            }
            heard.replied = true;
            heard.status = auth.ulStatus;
            // Said on a terminal: escaped as every text from the network.
            heard.reason = lprb_tools::SafeText(auth.szReason);
            heard.after = *decoded;
            return;
        }
        if (sentWith) return;  // answers after the request: the reply is what counts
        heard.before = rec;
        heard.from = src;
        if (auth.fNonce != 0) {
            lanprobe::Nonce n;
            std::memcpy(n.data(), auth.rgbNonce, n.size());
            heard.nonce = n;
        } else if (!heard.noNonce) {
            heard.noNonce = Clock::now();
        }
    };
    auto scanner = lanprobe::Scanner::open(onRecord, so);
    if (!scanner) throw lprb_tools::ToolError(ExplainDiscoveryError(scanner.error(), o.listenPort));
    self = &*scanner;

    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(o.timeout * 1000));
    const Clock::time_point deadline = Clock::now() + limit;
    // Each wait for a signal or a datagram, until the deadline; false when
    // it passed or a signal came.
    auto step = [&](Clock::time_point until) {
        if (signals.Any() || Clock::now() >= until) return false;
        pollfd p{scanner->native_handle(), POLLIN, 0};
        if (signals.Wait({&p, 1}, lprb_tools::Until(until)) < 0)
            throw lprb_tools::ToolError(fmt::format("poll: {}", std::strerror(errno)));
        if (auto r = scanner->process(); !r)
            throw lprb_tools::ToolError(ExplainDiscoveryError(r.error(), o.listenPort));
        return true;
    };

    // 1. Find the host and its nonce: a query, repeated each second.
    Clock::time_point nextQuery = Clock::now();
    // A host that answers without a nonce takes no settings: a second more
    // for an answer that has one (a responder just started with a key).
    const auto gaveUp = [&] {
        return heard.noNonce && Clock::now() - *heard.noNonce >= std::chrono::seconds(1);
    };
    while (!heard.nonce && !gaveUp()) {
        if (Clock::now() >= nextQuery) {
            if (auto q = scanner->query(); !q)
                throw lprb_tools::ToolError(ExplainDiscoveryError(q.error(), o.listenPort));
            nextQuery = Clock::now() + std::chrono::seconds(1);
        }
        Clock::time_point until = std::min(nextQuery, deadline);
        if (heard.noNonce) until = std::min(until, *heard.noNonce + std::chrono::seconds(1));
        if (!step(until)) {
            if (signals.Any()) throw lprb_tools::ToolError("interrupted");
            if (Clock::now() >= deadline) break;
        }
    }
    if (!heard.nonce) {
        if (heard.noNonce)
            throw lprb_tools::ToolError(fmt::format(
                "{} answers but takes no settings (it hands out no nonce: respond runs without "
                "--key)",
                o.mac));
        throw lprb_tools::ToolError(fmt::format("no answer from {} within {} s", o.mac, o.timeout));
    }
    PrintRecord("before", heard.before->raw());
    lprb_tools::FlushOut();

    // 2. The request, out of the interface the host answered on.
    LPRB_NASINFO settings{};
    lprb_tools::RecordFromJson(asked, settings);
    // The address mode (0x20) is required: the host's own unless given.
    if (!asked.contains("ulField10")) settings.ulField10 = heard.before->raw().ulField10;
    settings.ulFieldA4 =
        heard.before->raw().ulFieldA4 != 0 ? heard.before->raw().ulFieldA4 : 0x00020000;
    std::vector<uint32_t> ids;
    for (uint32_t id : lprb_tools::SendIdsFor(settings, false))
        if (id != 0x01 && id != 0xa4 && id != 0x10 && id != 0x11 && id != 0x19) ids.push_back(id);
    lanprobe::Record request(settings);
    const std::string ifName(heard.from->if_name());
    if (ifName.empty())
        throw lprb_tools::ToolError(
            fmt::format("the answer of {} came on an interface that has no name", o.mac));
    if (auto r = scanner->send_settings(ifName, request, ids, target, *heard.nonce, tag, o.port);
        !r)
        throw lprb_tools::ToolError(
            fmt::format("settings request not sent: {}", ExplainDiscoveryError(r.error(), o.port)));
    sentWith = heard.nonce;
    if (L.verbose())
        std::fprintf(stderr, "lanprobe configure: settings request sent out of %s\n",
                     ifName.c_str());

    // 3. The reply.
    while (!heard.replied && step(deadline)) {
    }
    if (signals.Any()) throw lprb_tools::ToolError("interrupted");
    if (!heard.replied) {
        std::string forged;
        if (heard.forged != 0)
            forged = fmt::format(" ({} reply(ies) with a tag that does not check ignored)",
                                 heard.forged);
        throw lprb_tools::ToolError(fmt::format(
            "no confirmation from {} within {} s{}: the host refused the request unheard (wrong "
            "key, stale nonce) or the reply was lost; 'lanprobe scan --mac {}' shows its record",
            o.mac, o.timeout, forged, o.mac));
    }
    PrintRecord("after", heard.after.raw());
    if (heard.status != LPRB_SETTINGS_APPLIED)
        throw lprb_tools::ToolError(
            fmt::format("{} refused the settings: {}", o.mac,
                        heard.reason.empty() ? std::string("no reason given") : heard.reason));
    const std::vector<std::string> diff = Differences(asked, heard.after.raw());
    if (!diff.empty()) {
        std::string list;
        for (const std::string &d : diff) list += (list.empty() ? "" : "; ") + d;
        throw lprb_tools::ToolError(
            fmt::format("{} applied the settings but its record differs: {}", o.mac, list));
    }
    return lprb_tools::kExitOk;
}

}  // namespace

Subcommand AddConfigure(CLI::App &app) {
    auto o = std::make_shared<ConfigureOptions>();
    CLI::App *sub = app.add_subcommand(
        "configure", "Send a host its network settings and wait for its confirmation");
    sub->add_option("MAC", o->mac, "The MAC address of the host's interface (xx:xx:xx:xx:xx:xx)")
        ->required();
    AddInterfaceOption(*sub, o->interfaces, "Look for the host on");
    sub->add_option("--key", o->key,
                    "Secret key file shared with the host (mode 0600, owned by this user)")
        ->required();
    sub->add_option("--set", o->sets,
                    "A setting NAME=VALUE (repeatable): name, address, model, firmware or a "
                    "member name; name and address are required")
        ->take_all();
    sub->add_option("--record", o->record,
                    "Settings as a JSON record file ('-' for stdin); --set values win");
    sub->add_option("--timeout", o->timeout,
                    "Seconds to wait for the host's answer and for its confirmation")
        ->check(lprb_tools::DecimalIn(0.1, 3600))
        ->capture_default_str();
    sub->add_option("--port", o->port, "UDP port the request is broadcast to")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("-l,--listen-port", o->listenPort, "UDP port the answers arrive on")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->footer(
        "Finds the host by its MAC with a query, prints its record, sends it a settings\n"
        "request (packet type 3) out of the interface it answered on, tagged with the key,\n"
        "and prints the record of its confirmation.\n"
        "Exit status: 0 the host confirmed the settings asked for, 1 it refused or never\n"
        "answered (the message says which), 2 bad usage.");
    return {sub, [o] { return RunConfigure(*o); }};
}

}  // namespace lprb_cli
