// respond: answer queries with this host's record; announce: send it once.
//
// Answers are rate limited and coalesced. A querier sends one copy of its
// query per interface plus one unbound copy, and every querier on the link
// hears a broadcast answer, so all queries that arrive while an answer is
// pending are served by that one answer. An answer goes out after a random
// delay (so that many hosts do not answer at the same instant) and never
// sooner than kMinSpacing after the previous one, which caps the answer rate
// whatever arrives. A repeated query (one that comes more than kSameQuery
// after the query the pending answer serves) gets an answer of its own after
// the pending one: on a lossy link the repeat is how a lost answer is mended. Answers are always
// broadcast on the link: no address is ever taken from a received packet.
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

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

namespace lprb_cli {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kMinDelay{20};
constexpr milliseconds kMaxDelay{500};
constexpr milliseconds kMinSpacing{250};  // at most 4 answers a second
constexpr milliseconds kSameQuery{100};   // copies of one query arrive within this
constexpr int kMaxFields = 64;            // receivers refuse packets with more

// The send descriptor of a record: the ids of its non-empty members. The
// client adds the hardware address field per interface.
struct Outgoing {
    LPRB_NASINFO rec{};
    LPRB_SEND send{};
};

void PrepareOutgoing(const std::string &path, Outgoing &out) {
    auto &L = lprb_tools::LibLog::Get();
    lprb_tools::RecordFromFile(path, out.rec);
    std::vector<uint32_t> ids = lprb_tools::SendIdsFor(out.rec, false);
    lprb_tools::CheckSendable(out.rec, ids);
    out.send = {};
    out.send.pnasInfo = &out.rec;
    for (uint32_t id : ids) LPRBSendPktIDAdd(L.log(), &out.send, id, 0u);

    // Build it once as the client will (with a hardware address), so that a
    // record no receiver would accept is refused here and not on every answer.
    LPRB_NASINFO probe = out.rec;
    LPRB_SEND trial = out.send;
    trial.pnasInfo = &probe;
    const char mac[] = "00:00:00:00:00:00";
    LPRBSendPktIDSet(L.log(), &trial, 0x7c, mac, sizeof mac - 1);
    unsigned char *buf = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
    if (buf == nullptr) throw lprb_tools::ToolError("out of memory");
    int32_t cb = LPRB_PKT_MAX;
    int32_t len = LPRBPacketWrite(L.log(), &buf, &cb, &trial);
    lprb_tools::PacketLayout layout;
    if (len > 0) layout = lprb_tools::WalkPacket({buf, static_cast<size_t>(len)});
    std::free(buf);
    if (len <= 0)
        throw lprb_tools::ToolError(
            fmt::format("{}: the record does not fit one packet of {} bytes", path, LPRB_PKT_MAX));
    if (layout.ids.size() > kMaxFields)
        throw lprb_tools::ToolError(
            fmt::format("{}: the record needs {} fields, receivers accept at most {}", path,
                        layout.ids.size(), kMaxFields));
}

// Sends one broadcast answer at a time on its own thread, so the receive
// loop keeps draining queries while an answer waits for its moment.
class Answerer {
public:
    Answerer(Outgoing &out, uint16_t port)
        : out_(out), conn_(MakeConn("255.255.255.255", port, 0)) {
        // Stop and hang-up signals go to the receive loop's thread, whose
        // wait they cut short.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        thread_ = std::thread([this] { Loop(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~Answerer() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Sends the record unasked, after the same random delay as an answer,
    // so that a daemon learns of this host at once, not at its next query.
    void Announce() {
        std::lock_guard lock(mu_);
        if (!due_) Schedule(Clock::now());
    }

    // Answers with `fresh` from now on (the record file read again), and
    // announces it. Waits while an answer is being sent with the old one.
    void Replace(const Outgoing &fresh) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !sending_; });
        out_.rec = fresh.rec;
        out_.send = fresh.send;
        out_.send.pnasInfo = &out_.rec;
        if (!due_) Schedule(Clock::now());
    }

    void OnQuery() {
        std::lock_guard lock(mu_);
        ++queries_;
        const Clock::time_point now = Clock::now();
        if (due_) {
            // The copies of one query arrive together and share the pending
            // answer. A query well after the one that scheduled it is a
            // repeat: its asker may have lost the earlier answer, so one
            // more answer follows the pending one.
            if (now - scheduledAt_ > kSameQuery) again_ = true;
            return;
        }
        Schedule(now);
    }

    unsigned long answers() const {
        std::lock_guard lock(mu_);
        return answers_;
    }
    unsigned long queries() const {
        std::lock_guard lock(mu_);
        return queries_;
    }

private:
    // Called with mu_ held.
    void Schedule(Clock::time_point now) {
        auto delay = milliseconds(std::uniform_int_distribution<int>(
            static_cast<int>(kMinDelay.count()), static_cast<int>(kMaxDelay.count()))(rng_));
        Clock::time_point at = now + delay;
        if (last_) at = std::max(at, *last_ + kMinSpacing);
        due_ = at;
        scheduledAt_ = now;
        cv_.notify_all();
    }

    void Loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || due_.has_value(); });
            if (stop_) return;
            if (cv_.wait_until(lock, *due_, [this] { return stop_; })) return;
            sending_ = true;
            lock.unlock();
            int32_t r = LPRBUDPClient(&conn_, &out_.send);
            lock.lock();
            sending_ = false;
            cv_.notify_all();
            last_ = Clock::now();
            due_.reset();
            ++answers_;
            if (again_) {
                again_ = false;
                Schedule(*last_);
            }
            if (r != 0 && !StopRequested())
                std::fprintf(stderr, "lanprobe respond: answer not sent: %s\n",
                             ExplainNetFailure(conn_.usPort).c_str());
            else if (lprb_tools::LibLog::Get().verbose())
                std::fprintf(stderr, "lanprobe respond: answered (%lu queries so far)\n", queries_);
        }
    }

    Outgoing &out_;
    LPRB_CONN conn_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> due_;
    std::optional<Clock::time_point> last_;
    Clock::time_point scheduledAt_{};
    bool again_ = false;
    bool stop_ = false;
    bool sending_ = false;  // out_ is in use by the client
    unsigned long answers_ = 0;
    unsigned long queries_ = 0;
    std::mt19937 rng_{std::random_device{}()};
    std::thread thread_;
};

struct RespondOptions {
    std::string record;
    uint16_t listenPort = LPRB_QUERY_PORT;
    uint16_t port = LPRB_CLIENT_PORT;
};

Answerer *g_answerer = nullptr;
bool g_ready = false;
uint16_t g_readyPort = 0;
const std::string *g_recordPath = nullptr;
volatile sig_atomic_t g_hangup = 0;

void OnHangup(int) { g_hangup = 1; }

// Valid queries only: the reader has checked fields 0x01 and 0xa4.
int32_t IsQuery(const LPRB_NASINFO *rec) { return rec->ulPktType == 1 ? 1 : 0; }

int32_t OnQuery(const LPRB_NASINFO *) {
    g_answerer->OnQuery();
    return 0;
}

// The first pass of the loop runs after the socket is bound.
int32_t OnPass(int32_t, int32_t, int32_t) {
    if (!g_ready) {
        g_ready = true;
        std::fprintf(stderr, "lanprobe respond: answering queries on UDP port %u\n",
                     static_cast<unsigned>(g_readyPort));
        std::fflush(stderr);
    }
    if (g_hangup) {
        // SIGHUP: the record file is read again and announced; a file that
        // no longer reads leaves the record answered with as it was.
        g_hangup = 0;
        auto fresh = std::make_unique<Outgoing>();
        try {
            PrepareOutgoing(*g_recordPath, *fresh);
            g_answerer->Replace(*fresh);
            std::fprintf(stderr, "lanprobe respond: SIGHUP: %s read again and announced\n",
                         g_recordPath->c_str());
        } catch (const lprb_tools::ToolError &e) {
            std::fprintf(stderr,
                         "lanprobe respond: SIGHUP: %s; still answering with the record read "
                         "before\n",
                         e.what());
        }
        std::fflush(stderr);
    }
    return 0;
}

int RunRespond(const RespondOptions &o) {
    auto out = std::make_unique<Outgoing>();
    PrepareOutgoing(o.record, *out);
#if defined(LANPROBE_HOST_LIST_RULES)
    // Said once: a record that answers but that lanprobed's host list drops.
    const std::vector<std::string> needs =
        lanprobed::ListNeeds(lanprobed::FieldMap::Default(), out->rec);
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
    InstallStopSignals();
    struct sigaction hup {};
    hup.sa_handler = OnHangup;
    sigemptyset(&hup.sa_mask);
    hup.sa_flags = 0;  // no SA_RESTART: the receive wait returns at once
    sigaction(SIGHUP, &hup, nullptr);
    g_recordPath = &o.record;

    LPRB_CONN listen = MakeConn("0.0.0.0", o.listenPort, 0);
    LPRB_RECV recv{};
    recv.pfnFilter = &IsQuery;
    recv.pfnHandler = &OnQuery;
    recv.pfnProgress = &OnPass;
    g_readyPort = o.listenPort;

    int32_t r;
    {
        Answerer answerer(*out, o.port);
        g_answerer = &answerer;
        answerer.Announce();
        r = LPRBUDPServer(&listen, &recv, nullptr, nullptr);
        g_answerer = nullptr;
        if (L.verbose())
            std::fprintf(stderr, "lanprobe respond: %lu queries, %lu answers\n", answerer.queries(),
                         answerer.answers());
    }
    if (r != 0) throw lprb_tools::ToolError(ExplainNetFailure(o.listenPort));
    return lprb_tools::kExitOk;
}

struct AnnounceOptions {
    std::string record;
    uint16_t port = LPRB_CLIENT_PORT;
    std::string address = "255.255.255.255";
};

int RunAnnounce(const AnnounceOptions &o) {
    CheckAddress(o.address, "--address");
    auto out = std::make_unique<Outgoing>();
    PrepareOutgoing(o.record, *out);
    auto &L = lprb_tools::LibLog::Get();
    L.Clear();
    InstallStopSignals();
    RequireActiveInterface();
    LPRB_CONN conn = MakeConn(o.address, o.port, 0);
    if (LPRBUDPClient(&conn, &out->send) != 0) {
        if (StopRequested()) throw lprb_tools::ToolError("interrupted");
        throw lprb_tools::ToolError(ExplainNetFailure(o.port));
    }
    if (auto m = L.Find("UDPSend error"); !m.empty())
        throw lprb_tools::ToolError(std::string(lprb_tools::WithoutSource(m)));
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
    sub->add_option("-p,--port", o->port, "UDP port the answers are broadcast to")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->footer(
        "Answers a query (packet type 1 with field 0xa4) by broadcasting the record out of\n"
        "every interface, after a random delay of 20 to 500 ms; all copies of a query that\n"
        "arrive meanwhile share that answer, a query repeated later gets one more answer,\n"
        "and at most 4 answers go out per second. The record is also broadcast once,\n"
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
    sub->add_option("-p,--port", o->port, "UDP port the record is sent to")
        ->check(lprb_tools::NumberIn(1, 65535))
        ->capture_default_str();
    sub->add_option("-a,--address", o->address, "Destination address")->capture_default_str();
    return {sub, [o] { return RunAnnounce(*o); }};
}

}  // namespace lprb_cli
