// LPRBScan in a sandbox with two links and scripted hosts on the far side:
// what it keeps (one host per well-formed MAC, the newest answer, sorted,
// bounded), when it stops (time limit, nCount, rgszMac, cancel hook) and
// what it refuses.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery_test_util.h"
#include "lanprobe.h"
#include "sandbox.h"
#include "udp_test_util.h"

namespace {

using lprb_test::Bytes;
using lprb_test::Sandbox;
using lprb_test::disc::Clock;
using lprb_test::disc::kLink0;
using lprb_test::disc::kLink1;
using lprb_test::disc::PeerSocket;
using lprb_test::disc::SendTo;
using std::chrono::milliseconds;

// FakeHosts listens for queries on the first port and sends its answers to the second. Opts puts
// the same two numbers into the scan options, so changing either needs both sides to follow.
constexpr uint16_t kQueryPort = 19999;
constexpr uint16_t kListenPort = 11234;

// On the far side of a link: answers each query with a script of answers
// (sent to the link's broadcast address), until stopped.
class FakeHosts {
public:
    // The link is kept by reference and must outlive the object; the tests pass the global link
    // constants. The thread starts in the constructor body, after all members are initialised, and
    // not at all when the socket could not be opened, so a test has to check ok() before it scans.
    FakeHosts(Sandbox &sb, const lprb_test::disc::Link &link, std::vector<Bytes> answers)
        : link_(link), answers_(std::move(answers)), fd_(PeerSocket(sb, link.peer, kQueryPort)) {
        if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
    }
    ~FakeHosts() {
        // The order matters: the flag ends Loop, the join waits until the thread has left it, and
        // the descriptor is closed last. Closing it earlier would let Loop poll or send on a
        // number that may already belong to another file.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int queries() const { return queries_; }

private:
    void Loop() {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            // The 10 ms limit bounds how long a quiet thread takes to notice stop_. A timeout and
            // a poll error are handled alike: back to the loop condition.
            if (::poll(&pfd, 1, 10) <= 0) continue;
            std::vector<lprb_test::disc::Arrival> got;
            lprb_test::disc::Drain(fd_, &got);
            for (size_t i = 0; i < got.size(); ++i) {
                // Counted before any answer goes out, so a query whose answer the scan has seen is
                // already in the total. The answers then go out in script order, which the old/new
                // pair in the first test depends on.
                ++queries_;
                for (const Bytes &a : answers_) SendTo(fd_, link_.broadcast, kListenPort, a);
            }
        }
    }
    const lprb_test::disc::Link &link_;
    std::vector<Bytes> answers_;
    int fd_;
    // Atomic because the test thread writes stop_ and reads queries_ while Loop is running on the
    // other thread.
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// Starts from the library's defaults, so each test sets just the fields it is about. Without
// nCount or rgszMac the scan has no early goal and runs for the full timeoutMs.
LPRB_SCAN_OPTS Opts(int timeoutMs) {
    LPRB_SCAN_OPTS o;
    LPRBScanOptsInit(&o);
    o.usQueryPort = kQueryPort;
    o.usListenPort = kListenPort;
    o.nTimeoutMs = timeoutMs;
    return o;
}

Bytes Answer(const char *mac, const char *name) { return lprb_test::disc::AnswerPacket(mac, name); }

struct Result {
    int32_t rc = 0;
    // Starts at -1 so that a scan which leaves the count unwritten differs from one that reports
    // zero hosts.
    int32_t found = -1;
    uint64_t dropped = 0;
    std::vector<LPRB_SCAN_HOST> hosts;
    Clock::duration took{};
};

// A scan ends by its time limit or sooner: never later than the limit and a
// generous margin for a loaded machine (one that waited past its deadline
// would take until some later wake-up, tens of seconds).
constexpr milliseconds kLateMargin{3000};

Result Scan(const LPRB_SCAN_OPTS &o, int32_t nHostMax) {
    Result r;
    r.hosts.resize(static_cast<size_t>(nHostMax));
    const auto start = Clock::now();
    r.rc = LPRBScan(&o, r.hosts.data(), nHostMax, &r.found, &r.dropped);
    r.took = Clock::now() - start;
    EXPECT_LT(r.took, milliseconds(o.nTimeoutMs) + kLateMargin) << "past the time limit";
    return r;
}

// The first link offers one MAC twice, spelled b2 and then B2, which must merge into one host with
// the later spelling and name. The host on the second link sorts ahead of it, since b1 comes
// before B2 when case is ignored, so the result cannot simply follow the order of the links.
TEST(Scan, EachHostOnceSortedWithItsLinkAndNewestAnswer) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        FakeHosts far0(sb, kLink0,
                       {Answer("02:00:00:00:00:b2", "old"), Answer("02:00:00:00:00:B2", "new"),
                        Answer("zz:00:00:00:00:b9", "bad"), Answer("02:00:00:00:00", "short"),
                        Answer("", "none")});
        FakeHosts far1(sb, kLink1, {Answer("02:00:00:00:00:b1", "one")});
        ASSERT_TRUE(far0.ok() && far1.ok());
        LPRB_SCAN_OPTS o = Opts(600);
        // Eight slots for two hosts, so a full buffer cannot add to the dropped count.
        const Result r = Scan(o, 8);
        ASSERT_EQ(r.rc, 2) << LPRBErrorText(r.rc);
        EXPECT_EQ(r.found, 2);
        EXPECT_EQ(r.dropped, 3u);  // the three malformed MACs, one query each
        EXPECT_STREQ(r.hosts[0].nasInfo.szMacAddr, "02:00:00:00:00:b1");
        EXPECT_STREQ(r.hosts[0].nasInfo.szField11, "one");
        EXPECT_STREQ(r.hosts[0].source.szIfName, kLink1.name);
        EXPECT_EQ(lprb_test::Dotted(r.hosts[0].source.ulAddr), kLink1.there);
        EXPECT_EQ(r.hosts[0].source.usPort, kQueryPort);
        EXPECT_STREQ(r.hosts[1].nasInfo.szMacAddr, "02:00:00:00:00:B2");
        EXPECT_STREQ(r.hosts[1].nasInfo.szField11, "new");
        EXPECT_STREQ(r.hosts[1].source.szIfName, kLink0.name);
        EXPECT_EQ(lprb_test::Dotted(r.hosts[1].source.ulAddr), kLink0.there);
        // One query per link, no repeat without nIntervalMs.
        EXPECT_EQ(far0.queries(), 1);
        EXPECT_EQ(far1.queries(), 1);
        // Two hosts answering is no reason to stop: with no count or MAC list set, the scan has to
        // use up its whole time limit.
        EXPECT_GE(r.took, milliseconds(600));
    });
}

TEST(Scan, HostsBeyondTheBoundAreCounted) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        std::vector<Bytes> answers;
        for (int i = 0; i < 5; ++i) {
            char mac[18];
            // The MACs count down, 50, 4f, 4e, 4d, 4c, so that arrival order is the reverse of
            // sorted order. With three slots the scan keeps 50, 4f and 4e, returns them as 4e, 4f,
            // 50, and drops two. Keeping the three smallest instead would put 4c first.
            std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", 0x50 - i);
            answers.push_back(Answer(mac, "h"));
        }
        FakeHosts far0(sb, kLink0, answers);
        ASSERT_TRUE(far0.ok());
        LPRB_SCAN_OPTS o = Opts(400);
        const Result r = Scan(o, 3);
        ASSERT_EQ(r.rc, 3) << LPRBErrorText(r.rc);
        EXPECT_EQ(r.dropped, 2u);
        // The first three to answer, sorted.
        EXPECT_STREQ(r.hosts[0].nasInfo.szMacAddr, "02:00:00:00:01:4e");
        EXPECT_STREQ(r.hosts[2].nasInfo.szMacAddr, "02:00:00:00:01:50");
    });
}

TEST(Scan, StopsEarlyOnCountOrNamedMacs) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        FakeHosts far0(sb, kLink0,
                       {Answer("02:00:00:00:00:c1", "a"), Answer("02:00:00:00:00:c2", "b")});
        FakeHosts far1(sb, kLink1, {Answer("02:00:00:00:00:c3", "c")});
        ASSERT_TRUE(far0.ok() && far1.ok());

        LPRB_SCAN_OPTS o = Opts(5000);
        o.nCount = 2;
        Result r = Scan(o, 8);
        EXPECT_GE(r.rc, 2) << LPRBErrorText(r.rc);
        EXPECT_LT(r.took, milliseconds(2500));
        // As many as answer: the scan ends with the last of them.
        o.nCount = 3;
        r = Scan(o, 8);
        EXPECT_EQ(r.rc, 3) << LPRBErrorText(r.rc);
        EXPECT_LT(r.took, milliseconds(2500));

        const char *macs[] = {"02:00:00:00:00:C3", "02:00:00:00:00:c1"};
        o = Opts(5000);
        o.rgszMac = macs;
        o.nMac = 2;
        r = Scan(o, 8);
        EXPECT_GE(r.rc, 2) << LPRBErrorText(r.rc);
        EXPECT_LT(r.took, milliseconds(2500));

        // A MAC that never answers: the time limit, with what did answer.
        const char *missing[] = {"02:00:00:00:00:c1", "02:00:00:00:00:ff"};
        o = Opts(500);
        o.rgszMac = missing;
        o.nMac = 2;
        r = Scan(o, 8);
        EXPECT_EQ(r.rc, LPRB_E_TIMEOUT);
        EXPECT_EQ(r.found, 3);
        EXPECT_GE(r.took, milliseconds(500));
    });
}

TEST(Scan, TimeLimitRepeatAndCancel) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        FakeHosts far0(sb, kLink0, {});
        ASSERT_TRUE(far0.ok());
        LPRB_SCAN_OPTS o = Opts(700);
        o.nIntervalMs = 200;
        Result r = Scan(o, 4);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.found, 0);
        EXPECT_GE(r.took, milliseconds(700));
        EXPECT_LT(r.took, milliseconds(2700));
        // The far side counts the last query once it has read it.
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (far0.queries() < 3 && Clock::now() < until)
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_GE(far0.queries(), 3);  // at 0, 200, 400, 600 ms
        EXPECT_LE(far0.queries(), 5);

        o = Opts(400);
        o.nCount = 1;
        r = Scan(o, 4);
        EXPECT_EQ(r.rc, LPRB_E_TIMEOUT);
        EXPECT_EQ(r.found, 0);

        static std::atomic<int> calls{0};
        calls = 0;
        o = Opts(10000);
        o.pfnCancel = [] { return ++calls >= 4 ? 1 : 0; };
        r = Scan(o, 4);
        EXPECT_EQ(r.rc, LPRB_E_CANCELED);
        EXPECT_LT(r.took, milliseconds(2000));
    });
}

// In a sandbox all the same: a check that let a case through would scan.
TEST(Scan, RefusesBadArgumentsWritingNothing) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &) {
        LPRB_SCAN_HOST host;
        // The byte pattern here and the two 77s are markers: they are compared after all the cases
        // have run, so a single write by one of the refused calls would show.
        std::memset(&host, 0x5a, sizeof host);
        int32_t found = 77;
        uint64_t dropped = 77;
        const char *badMac[] = {"02:00:00:00:00"};
        const char *nullMac[] = {nullptr};
        const char *nullName[] = {nullptr};
        struct Case {
            const char *what;
            void (*edit)(LPRB_SCAN_OPTS &);
            int32_t nHostMax;
            bool nullHosts;
            int32_t expect;
        };
        // The edit functions are captureless lambdas and cannot reach the local arrays, so they go
        // through these static pointers. They are set anew on each run because the arrays live on
        // the stack.
        static const char *const *s_badMac;
        static const char *const *s_nullMac;
        static const char *const *s_nullName;
        s_badMac = badMac;
        s_nullMac = nullMac;
        s_nullName = nullName;
        const Case cases[] = {
            {"time limit 0", [](LPRB_SCAN_OPTS &o) { o.nTimeoutMs = 0; }, 1, false, LPRB_E_INVAL},
            {"negative interval", [](LPRB_SCAN_OPTS &o) { o.nIntervalMs = -1; }, 1, false,
             LPRB_E_INVAL},
            {"negative count", [](LPRB_SCAN_OPTS &o) { o.nCount = -1; }, 1, false, LPRB_E_INVAL},
            {"MACs without list", [](LPRB_SCAN_OPTS &o) { o.nMac = 1; }, 1, false, LPRB_E_INVAL},
            {"malformed MAC",
             [](LPRB_SCAN_OPTS &o) {
                 o.rgszMac = s_badMac;
                 o.nMac = 1;
             },
             1, false, LPRB_E_INVAL},
            {"null MAC",
             [](LPRB_SCAN_OPTS &o) {
                 o.rgszMac = s_nullMac;
                 o.nMac = 1;
             },
             1, false, LPRB_E_INVAL},
            {"null name",
             [](LPRB_SCAN_OPTS &o) {
                 o.rgszIfName = s_nullName;
                 o.nIfName = 1;
             },
             1, false, LPRB_E_INVAL},
            {"names without list", [](LPRB_SCAN_OPTS &o) { o.nIfName = 2; }, 1, false,
             LPRB_E_INVAL},
            {"negative bound", [](LPRB_SCAN_OPTS &) {}, -1, false, LPRB_E_INVAL},
            {"null hosts", [](LPRB_SCAN_OPTS &) {}, 1, true, LPRB_E_INVAL},
            {"bad address", [](LPRB_SCAN_OPTS &o) { o.szAddr = "198.18.1"; }, 1, false,
             LPRB_E_ADDR},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // Fresh options for each case keep one edit from leaking into the next, so a refusal
            // comes from that case's own change. The short limit keeps a wrongly accepted case
            // from holding up the test.
            LPRB_SCAN_OPTS o = Opts(100);
            c.edit(o);
            EXPECT_EQ(LPRBScan(&o, c.nullHosts ? nullptr : &host, c.nHostMax, &found, &dropped),
                      c.expect);
        }
        EXPECT_EQ(LPRBScan(nullptr, &host, 1, &found, &dropped), LPRB_E_INVAL);
        EXPECT_EQ(found, 77);
        EXPECT_EQ(dropped, 77u);
        EXPECT_EQ(host.nasInfo.szMacAddr[0], 0x5a);
    });
}

}  // namespace
