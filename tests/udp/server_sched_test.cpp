// LPRBUDPServer on a scripted clock and wait: the time limit, the progress
// hook, the arguments of every wait, and the schedule of the server's own
// query (which broadcasts, so those cases run in the sandbox).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "sandbox.h"
#include "skip.h"
#include "udp_test_util.h"

namespace {

using lprb_test::LogCapture;
using lprb_test::MakeConn;
using lprb_test::OneVeth;
using lprb_test::Receiver;
using lprb_test::Sandbox;
using lprb_test::UdpMessages;
namespace fakes = lprb_test::fakes;

constexpr uint16_t kQueryPort = 19999;

// A clock that moves only when a wait times out, and a wait that answers
// at once: readable when a datagram is queued, otherwise timed out.
class Script : public fakes::LoopScript {
public:
    // The port must be the one the server under test binds to: Select compares it with the local
    // port of the descriptor it is handed.
    explicit Script(uint16_t port) : port_(port) {}
    // Takes the script out again even when a test leaves its scope early, so the fakes do not keep
    // a pointer to a destroyed object.
    ~Script() override { fakes::InstallLoopScript(nullptr); }

    void Install() { fakes::InstallLoopScript(this); }
    time_t Time() override { return now; }
    // Stands in for the server's select(): checks the arguments, then polls the real socket
    // without waiting. It returns the poll's count when a datagram is queued. Otherwise it moves
    // the clock and returns 0.
    int Select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
               timeval *timeout) override {
        // Logged before the checks, so even a wait with bad arguments keeps its place in the order
        // of events.
        events.push_back("wait");
        // Only the listening socket, for reading, for 2 seconds each time.
        EXPECT_EQ(writefds, nullptr);
        EXPECT_EQ(exceptfds, nullptr);
        EXPECT_TRUE(timeout != nullptr && timeout->tv_sec == 2 && timeout->tv_usec == 0)
            << "the timeout must be set afresh before every wait";
        EXPECT_NE(readfds, nullptr);
        // The expectations above do not end the function, so it has to leave here before FD_ISSET
        // reads a null set or nfds - 1 goes negative.
        if (readfds == nullptr || nfds < 1) return -1;
        int set = 0;
        // One bit in the whole set, together with bit nfds - 1 being set, means that nfds is
        // exactly the listening descriptor plus one.
        for (int fd = 0; fd < nfds; ++fd) set += FD_ISSET(fd, readfds) ? 1 : 0;
        EXPECT_EQ(set, 1);
        EXPECT_TRUE(FD_ISSET(nfds - 1, readfds));
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        EXPECT_EQ(::getsockname(nfds - 1, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        EXPECT_EQ(ntohs(sa.sin_port), port_);

        // Polls with a copy, because select() overwrites the set it is given; the caller's set
        // changes only once the outcome is known.
        fd_set ready = *readfds;
        timeval zero{};
        const int n = fakes::RealSelect(nfds, &ready, nullptr, nullptr, &zero);
        // Like the kernel, leave the time that was not waited in *timeout.
        if (n > 0) {
            *readfds = ready;
            // The 1.5 seconds left here differ from the 2 seconds checked at the top, so a server
            // that reuses its timeval without resetting it fails at its next wait.
            if (timeout != nullptr) *timeout = {1, 500000};
            return n;
        }
        FD_ZERO(readfds);
        if (timeout != nullptr) *timeout = {0, 0};
        // Only a timed-out wait gets here, so serving a datagram costs no scripted time. With
        // advances {21, 0} the first timeout adds 21 seconds, the second none and each later one
        // 2.
        now += timedOut < advances.size() ? advances[timedOut] : 2;
        ++timedOut;
        return 0;
    }

    // The tests expect elapsed time to start at 0 although the clock starts here, so the server
    // has to work with differences from its own starting time.
    time_t now = 1700000000;
    std::vector<time_t> advances;  // clock steps of the timed-out waits; then 2 each
    std::vector<std::string> events;

private:
    uint16_t port_;
    size_t timedOut = 0;
};

// The callbacks are plain function pointers without a context argument, so they find the current
// script here. ResetRun has to set it before the server runs.
Script *g_script = nullptr;
int g_passes = 0;
int g_maxPasses = 0;
std::vector<int> g_progress;  // triples

// Also counts the passes for StopAfterPasses, so a run that relies on that cancel hook must
// install this function, or one that calls it, as its progress hook.
int32_t Progress(int32_t nSeconds, int32_t nElapsed, int32_t nReserved) {
    g_script->events.push_back("progress");
    g_progress.insert(g_progress.end(), {nSeconds, nElapsed, nReserved});
    ++g_passes;
    return 0;
}
// The expected event lists end with a wait: the pass that reaches the count still finishes its
// wait, and the stop takes effect after it.
int32_t StopAfterPasses() { return g_passes >= g_maxPasses ? 1 : 0; }
// The query's cancel hook runs once per interface of each query: with one
// interface it marks each query.
int32_t QueryMark() {
    // Returning 0 lets the query go ahead; the mark lands in the same list as the passes and
    // waits, which gives its order among them.
    g_script->events.push_back("query");
    return 0;
}

// Call this before each server run. The event list needs no clearing, because each run builds a
// Script of its own.
void ResetRun(Script *s, int maxPasses) {
    g_script = s;
    g_passes = 0;
    g_maxPasses = maxPasses;
    g_progress.clear();
}

std::vector<int> ElapsedOfProgress() {
    std::vector<int> e;
    // Starts at 1 and steps by 3 to pick the middle of each triple: {3, 0, 0, 3, 2, 0} gives {0,
    // 2}.
    for (size_t i = 1; i < g_progress.size(); i += 3) e.push_back(g_progress[i]);
    return e;
}

// Pass numbers (from 0) in which a query went out.
std::vector<int> QueryPasses(const std::vector<std::string> &events) {
    std::vector<int> out;
    // Starts below zero so that the first "progress" makes it pass 0; a query logged before any
    // progress would show up as -1. For progress, wait, progress, query the result is {1}.
    int pass = -1;
    for (const auto &e : events) {
        if (e == "progress") ++pass;
        if (e == "query") out.push_back(pass);
    }
    return out;
}

TEST(UdpServerScripted, TimeLimitAndProgress) {
    struct Case {
        // The loop ends at the first pass whose elapsed time is greater than the limit, not equal
        // to it. With limit 4 the passes at 0, 2 and 4 run and the one at 6 does not; with limit 3
        // the pass at 4 is already too late.
        int32_t limit;
        std::vector<int> elapsed;  // of the passes that ran
    } cases[] = {
        {1, {0}},
        {3, {0, 2}},
        {4, {0, 2, 4}},
        {10, {0, 2, 4, 6, 8, 10}},
        {0, {0, 2, 4, 6, 8, 10, 12, 14}},  // no limit: the cancel hook ends it
        {-7, {0, 2, 4, 6, 8, 10, 12, 14}},
    };
    // 127.0.0.1 of a network namespace of the test's own.
    if (const std::string why = lprb_test::EnterPrivateLoopback(); !why.empty()) LPRB_SKIP() << why;
    const uint16_t port = lprb_test::FreeLoopbackPort();
    for (const auto &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        Script script(port);
        // Eight passes are more than any positive limit in the table allows (limit 10 gives six),
        // so those cases end by time, while 0 and -7 run until the cancel hook stops them.
        ResetRun(&script, 8);
        const LPRB_RECV recv = {nullptr, nullptr, nullptr, Progress};
        const LPRB_CONN conn = MakeConn("127.0.0.1", port, c.limit, StopAfterPasses, nullptr);
        script.Install();
        // Running out of time and being cancelled both count as a normal end and return 0.
        EXPECT_EQ(LPRBUDPServer(&conn, &recv, nullptr, nullptr), 0);
        fakes::InstallLoopScript(nullptr);
        EXPECT_EQ(ElapsedOfProgress(), c.elapsed);
        for (size_t i = 0; i < g_progress.size(); i += 3) {
            EXPECT_EQ(g_progress[i], c.limit);
            EXPECT_EQ(g_progress[i + 2], 0);
        }
        // Every pass waits once after its checks.
        std::vector<std::string> expected;
        // The pass that finds the limit exceeded must leave no event at all. Limit 3 therefore
        // gives exactly progress, wait, progress, wait.
        for (size_t i = 0; i < c.elapsed.size(); ++i)
            expected.insert(expected.end(), {"progress", "wait"});
        EXPECT_EQ(script.events, expected);
    }
}

uint16_t g_feedPort = 0;
// Limits the feeding to the first pass; without it each pass would queue two more datagrams and no
// wait would time out.
bool g_fed = false;
int32_t RecordHandler(const LPRB_NASINFO *) {
    g_script->events.push_back("handler");
    return 0;
}
// Queues two datagrams in the first pass, before its wait.
int32_t ProgressFeedingTwo(int32_t nSeconds, int32_t nElapsed, int32_t nReserved) {
    // Logs the pass before sending, and both datagrams are queued before this hook returns, so the
    // wait of the same pass already finds the socket readable.
    Progress(nSeconds, nElapsed, nReserved);
    if (!g_fed) {
        g_fed = true;
        EXPECT_TRUE(lprb_test::SendToLoopback(g_feedPort, lprb_test::ValidPacket()));
        EXPECT_TRUE(lprb_test::SendToLoopback(g_feedPort, lprb_test::ValidPacket()));
    }
    return 0;
}

TEST(UdpServerScripted, DatagramsAreServedOnePerPass) {
    if (const std::string why = lprb_test::EnterPrivateLoopback(); !why.empty()) LPRB_SKIP() << why;
    g_feedPort = lprb_test::FreeLoopbackPort();
    g_fed = false;
    Script script(g_feedPort);
    // Four passes: two that each serve one datagram, then two whose waits time out and show that
    // the queue is empty.
    ResetRun(&script, 4);
    const LPRB_RECV recv = {nullptr, nullptr, RecordHandler, ProgressFeedingTwo};
    const LPRB_CONN conn = MakeConn("127.0.0.1", g_feedPort, 0, StopAfterPasses, nullptr);
    script.Install();
    EXPECT_EQ(LPRBUDPServer(&conn, &recv, nullptr, nullptr), 0);
    fakes::InstallLoopScript(nullptr);
    EXPECT_EQ(script.events,
              (std::vector<std::string>{"progress", "wait", "handler", "progress", "wait",
                                        "handler", "progress", "wait", "progress", "wait"}));
    // The first two waits find a datagram and leave the clock alone, so three passes report 0. The
    // third wait times out and adds 2 seconds for the fourth pass.
    EXPECT_EQ(ElapsedOfProgress(), (std::vector<int>{0, 0, 0, 2}));
}

// ------------------------------------------------ the query, in the sandbox

struct QueryCase {
    const char *what;
    // Goes into the seconds argument of the query's connection: -1 asks for a single query, a
    // positive value for a repeated one, and the other values tested send none.
    int32_t interval;
    int passes;
    // Clock steps handed to Script; an empty list means 2 seconds per timed-out wait.
    std::vector<time_t> advances;
    std::vector<int> queryPasses;
};

void RunQueryCases(const std::vector<QueryCase> &cases) {
    lprb_test::RunInSandbox(OneVeth(), [&](Sandbox &sb) {
        // Declared outside the InPeer call so that the receiver stays open for all cases. Since
        // they share it, each case has to collect its own datagrams before the next one starts.
        std::unique_ptr<Receiver> rx;
        sb.InPeer("lp0p", [&] { rx = std::make_unique<Receiver>("0.0.0.0", kQueryPort); });
        ASSERT_TRUE(rx && rx->ok());
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const uint16_t port = lprb_test::FreeLoopbackPort();
            Script script(port);
            script.advances = c.advances;
            ResetRun(&script, c.passes);
            lprb_test::QueryDescriptor query;
            LogCapture cap;
            const LPRB_RECV recv = {nullptr, nullptr, nullptr, Progress};
            // The log belongs to the server's connection, while the query's connection below has
            // none, so the messages checked afterwards arrived through this one.
            const LPRB_CONN conn = MakeConn("127.0.0.1", port, 0, StopAfterPasses, cap.log());
            const LPRB_CONN queryConn =
                MakeConn("255.255.255.255", kQueryPort, c.interval, QueryMark, nullptr);
            script.Install();
            EXPECT_EQ(LPRBUDPServer(&conn, &recv, &queryConn, &query.send), 0);
            fakes::InstallLoopScript(nullptr);
            // A failed query would end the loop early, so reaching the full number of passes also
            // shows that no query failed.
            EXPECT_EQ(g_passes, c.passes);
            EXPECT_EQ(QueryPasses(script.events), c.queryPasses);
            EXPECT_TRUE(UdpMessages(cap.texts(LPRB_LOG_ERR)).empty()) << cap.dump();
            // The same value is expected whether a case sends no query, one or six: sending must
            // not change it.
            EXPECT_EQ(query.send.nPktID, 3);
            // What the network saw: one datagram out of lp0 per query.
            const auto got = rx->Collect(c.queryPasses.size(), 1000, 100);
            // Also checked when no query is due, so a datagram sent without a matching mark fails
            // the case.
            EXPECT_EQ(got.size(), c.queryPasses.size());
            for (const auto &d : got) {
                EXPECT_EQ(d.source, "198.18.1.1");
                EXPECT_EQ(d.sourcePort, LPRB_CLIENT_PORT);
            }
        }
    });
}

TEST(UdpServerQuery, OneTimeQueryGoesOutBeforeTheFirstWait) {
    // Six passes, at elapsed 0 to 10, must contain one query in the first pass and no repeat.
    RunQueryCases({{"interval -1", -1, 6, {}, {0}}});
}

TEST(UdpServerQuery, OneTimeQueryOrderWithinThePass) {
    lprb_test::RunInSandbox(OneVeth(), [&](Sandbox &) {
        const uint16_t port = lprb_test::FreeLoopbackPort();
        Script script(port);
        // The second pass is there to show that the query is not sent again. RunQueryCases
        // compares pass numbers only, so the order inside a pass is checked here.
        ResetRun(&script, 2);
        lprb_test::QueryDescriptor query;
        const LPRB_RECV recv = {nullptr, nullptr, nullptr, Progress};
        const LPRB_CONN conn = MakeConn("127.0.0.1", port, 0, StopAfterPasses, nullptr);
        const LPRB_CONN queryConn = MakeConn("255.255.255.255", kQueryPort, -1, QueryMark, nullptr);
        script.Install();
        EXPECT_EQ(LPRBUDPServer(&conn, &recv, &queryConn, &query.send), 0);
        fakes::InstallLoopScript(nullptr);
        EXPECT_EQ(script.events,
                  (std::vector<std::string>{"progress", "query", "wait", "progress", "wait"}));
    });
}

TEST(UdpServerQuery, PeriodicQueryFollowsItsSchedule) {
    // Passes at elapsed 0, 2, 4, ... 22: a query whenever elapsed has passed
    // the next query time, which starts at 0 and grows by 5 per query.
    RunQueryCases({{"interval 5", 5, 12, {}, {1, 3, 6, 8, 11}}});
}

TEST(UdpServerQuery, PeriodicQueryCatchesUpOnePerPass) {
    // Elapsed per pass: 0, 21 (x6), 23, 25, 27.
    RunQueryCases({{"clock jump", 5, 10, {21, 0, 0, 0, 0, 0, 2, 2, 2}, {1, 2, 3, 4, 5, 9}}});
}

TEST(UdpServerQuery, OtherIntervalsSendNoQuery) {
    // INT32_MIN has no positive counterpart in 32 bits, so it covers the extreme negative value as
    // well as an ordinary one.
    RunQueryCases({{"interval 0", 0, 5, {}, {}},
                   {"interval -2", -2, 5, {}, {}},
                   {"interval INT_MIN", INT32_MIN, 5, {}, {}}});
}

TEST(UdpServerQuery, FailedQueryEndsTheLoopAndClosesTheSocket) {
    lprb_test::RunInSandbox(OneVeth(), [&](Sandbox &) {
        struct Case {
            int32_t interval;
            // The one-time query fails in pass 0. The periodic one is first due when elapsed is
            // greater than 0, so its failure comes in the pass at 2.
            std::vector<int> elapsed;  // passes that ran
        } cases[] = {{-1, {0}}, {5, {0, 2}}};
        const int fdsBefore = lprb_test::CountOpenFds();
        for (const auto &c : cases) {
            SCOPED_TRACE("interval " + std::to_string(c.interval));
            const uint16_t port = lprb_test::FreeLoopbackPort();
            Script script(port);
            // Far more passes than either case reaches, so the loop's end comes from the failed
            // query and not from the cancel hook.
            ResetRun(&script, 20);
            LogCapture cap;
            const LPRB_RECV recv = {nullptr, nullptr, nullptr, Progress};
            const LPRB_CONN conn = MakeConn("127.0.0.1", port, 0, StopAfterPasses, cap.log());
            const LPRB_CONN queryConn =
                MakeConn("255.255.255.255", kQueryPort, c.interval, QueryMark, nullptr);
            script.Install();
            // No send descriptor: the client refuses the query.
            EXPECT_EQ(LPRBUDPServer(&conn, &recv, &queryConn, nullptr), -1);
            fakes::InstallLoopScript(nullptr);
            EXPECT_EQ(ElapsedOfProgress(), c.elapsed);
            EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
                      std::vector<std::string>{"broadcast query packet error!\n"});
        }
        // Compared after both cases, when their scripts and log captures are gone, so a socket
        // left open by either run would raise the count.
        EXPECT_EQ(lprb_test::CountOpenFds(), fdsBefore);
    });
}

}  // namespace
