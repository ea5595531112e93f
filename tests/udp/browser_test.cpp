// LPRBBrowser* and lanprobe::Browser in a sandbox with two links: hosts on
// the far side answer each query the browser sends (or are made to answer
// unasked), and the events, the table and its policy under a flood of fake
// MACs are checked; closing from inside a callback in C and C++; no heap
// allocation per datagram.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery_test_util.h"
#include "fakes.h"
#include "lanprobe.h"
#include "lanprobe.hpp"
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
namespace fakes = lprb_test::fakes;

constexpr uint16_t kListenPort = 11234;
constexpr uint16_t kQueryPort = 19999;

std::string MacOf(int i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
                  i & 0xff);
    return mac;
}

struct Event {
    int32_t kind;
    std::string mac;
    std::string name;
    std::string ifName;
    std::string otherIf;
    std::vector<std::string> changed;  // plain names where there are
    int32_t reason;
    uint64_t round;
};

// A browser recording its events.
struct Browser {
    LPRB_BROWSER *p = nullptr;
    int32_t rc = 0;
    std::vector<Event> events;
    std::function<void(Browser &, const LPRB_BROWSE_EVENT &)> hook;
    int released = 0;
    bool quiet = false;  // count events only, allocating nothing
    size_t quietCount[8] = {};

    explicit Browser(std::function<void(LPRB_BROWSER_OPTS &)> tune = {}) {
        LPRB_BROWSER_OPTS o;
        LPRBBrowserOptsInit(&o);
        o.usPort = kListenPort;
        o.usQueryPort = kQueryPort;
        o.pfnEvent = &OnEvent;
        o.pfnRelease = [](void *u) { ++static_cast<Browser *>(u)->released; };
        o.pUser = this;
        if (tune) tune(o);
        rc = LPRBBrowserOpen(&p, &o);
    }
    ~Browser() { LPRBBrowserClose(p); }

    static void OnEvent(void *u, const LPRB_BROWSE_EVENT *e) {
        auto *self = static_cast<Browser *>(u);
        if (self->quiet) {
            ++self->quietCount[e->nKind];
            return;
        }
        Event ev{e->nKind, "", "", "", "", {}, e->nReason, e->ullRound};
        if (e->pHost != nullptr) {
            ev.mac = e->pHost->nasInfo.szMacAddr;
            ev.name = e->pHost->nasInfo.szField11;
            ev.ifName = e->pHost->source.szIfName;
        }
        if (e->pOther != nullptr) ev.otherIf = e->pOther->szIfName;
        for (int32_t i = 0; i < LPRB_MEMBER_COUNT; ++i) {
            if (((e->rgullChanged[i / 64] >> (i % 64)) & 1u) == 0) continue;
            const LPRB_MEMBER *m = LPRBMemberAt(i);
            ev.changed.emplace_back(m->szPlain != nullptr ? m->szPlain : m->szName);
        }
        self->events.push_back(ev);
        if (self->hook) self->hook(*self, *e);
    }

    size_t Count(int32_t kind) const {
        size_t n = 0;
        for (const Event &e : events) n += e.kind == kind ? 1 : 0;
        return n;
    }

    // Processes until `done` or ms pass; `tick` runs before each wait.
    bool PumpUntil(const std::function<bool()> &done, int ms,
                   const std::function<void()> &tick = {}) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() >= end || p == nullptr) return false;
            if (tick) tick();
            pollfd pfd{LPRBBrowserFd(p), POLLIN, 0};
            int wait = LPRBBrowserTimeout(p);
            if (wait < 0 || wait > 10) wait = 10;
            ::poll(&pfd, 1, wait);
            EXPECT_GE(LPRBBrowserProcess(p), 0);
        }
        return true;
    }
    // Until n records were read in all; *st holds the stats then.
    bool PumpRecords(uint64_t n, LPRB_BROWSER_STATS *st) {
        return PumpUntil(
            [&] {
                EXPECT_EQ(LPRBBrowserStats(p, st), 0);
                return st->recv.ullRecords == n;
            },
            20000);
    }
    // Until the ALL_FOR_NOW of round r.
    bool PumpRound(uint64_t r, const std::function<void()> &tick = {}) {
        return PumpUntil(
            [&] {
                for (const Event &e : events)
                    if (e.kind == LPRB_EVENT_ALL_FOR_NOW && e.round == r) return true;
                return false;
            },
            20000, tick);
    }
};

// A far host: answers every query that reached its socket, by broadcast on
// its link, with its MAC and name (as long as `answering`).
struct FarHost {
    int fd;
    std::string broadcast;
    std::string mac;
    std::string name;
    bool answering = true;

    void Answer() {
        std::vector<lprb_test::disc::Arrival> in;
        lprb_test::disc::Drain(fd, &in);
        if (in.empty() || !answering) return;
        EXPECT_TRUE(SendTo(fd, broadcast, kListenPort, lprb_test::disc::AnswerPacket(mac, name)));
    }
};

std::vector<Event> Kinds(const std::vector<Event> &events, int32_t kind) {
    std::vector<Event> out;
    for (const Event &e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

TEST(Browser, HostsAppearChangeAndGoWithAllForNowAfterEachRound) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const int fd0 = PeerSocket(sb, kLink0.peer, kQueryPort);
        const int fd1 = PeerSocket(sb, kLink1.peer, kQueryPort);
        ASSERT_GE(fd0, 0);
        ASSERT_GE(fd1, 0);
        FarHost a{fd0, kLink0.broadcast, "02:00:00:00:00:a1", "alpha"};
        FarHost b{fd1, kLink1.broadcast, "02:00:00:00:00:a2", "beta"};
        Browser br([](LPRB_BROWSER_OPTS &o) { o.nMissedRounds = 2; });
        ASSERT_EQ(br.rc, 0) << LPRBErrorText(br.rc);
        auto tick = [&] {
            a.Answer();
            b.Answer();
        };

        // Round 1: both hosts are new, and "all for now" comes after both.
        ASSERT_EQ(LPRBBrowserQuery(br.p), 2);
        ASSERT_TRUE(br.PumpRound(1, tick));
        ASSERT_EQ(br.events.size(), 3u);
        EXPECT_EQ(br.events[2].kind, LPRB_EVENT_ALL_FOR_NOW);
        std::map<std::string, Event> added;
        for (const Event &e : Kinds(br.events, LPRB_EVENT_NEW)) added[e.mac] = e;
        ASSERT_EQ(added.size(), 2u);
        EXPECT_EQ(added[a.mac].name, "alpha");
        EXPECT_EQ(added[a.mac].ifName, "lp0");
        EXPECT_EQ(added[b.mac].ifName, "lp1");

        // Round 2: alpha renamed; beta answers the same (no event).
        a.name = "alpha-2";
        br.events.clear();
        ASSERT_EQ(LPRBBrowserQuery(br.p), 2);
        ASSERT_TRUE(br.PumpRound(2, tick));
        ASSERT_EQ(br.events.size(), 2u);
        EXPECT_EQ(br.events[0].kind, LPRB_EVENT_CHANGED);
        EXPECT_EQ(br.events[0].mac, a.mac);
        EXPECT_EQ(br.events[0].changed, std::vector<std::string>{"name"});
        EXPECT_EQ(br.events[1].kind, LPRB_EVENT_ALL_FOR_NOW);

        // Beta stops: gone after its second unanswered round, before that
        // round's "all for now".
        b.answering = false;
        br.events.clear();
        ASSERT_EQ(LPRBBrowserQuery(br.p), 2);
        ASSERT_TRUE(br.PumpRound(3, tick));
        EXPECT_EQ(br.Count(LPRB_EVENT_GONE), 0u);
        ASSERT_EQ(LPRBBrowserQuery(br.p), 2);
        ASSERT_TRUE(br.PumpRound(4, tick));
        const std::vector<Event> gone = Kinds(br.events, LPRB_EVENT_GONE);
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].mac, b.mac);
        EXPECT_EQ(gone[0].reason, LPRB_GONE_MISSED);
        EXPECT_EQ(br.events.back().kind, LPRB_EVENT_ALL_FOR_NOW);
        EXPECT_EQ(br.events.back().round, 4u);
        EXPECT_EQ(br.Count(LPRB_EVENT_ALL_FOR_NOW), 2u);

        // The table: alpha alone, with its newest record and times.
        std::vector<LPRB_HOST> hosts(4);
        ASSERT_EQ(LPRBBrowserHosts(br.p, hosts.data(), 4), 1);
        EXPECT_STREQ(hosts[0].nasInfo.szField11, "alpha-2");
        EXPECT_EQ(hosts[0].ullAnswers, 4u);
        EXPECT_LE(hosts[0].llFirstSeen, hosts[0].llLastSeen);
        LPRB_BROWSER_STATS st;
        ASSERT_EQ(LPRBBrowserStats(br.p, &st), 0);
        EXPECT_EQ(st.ullRounds, 4u);
        EXPECT_EQ(st.ullNew, 2u);
        EXPECT_EQ(st.ullChanged, 1u);
        EXPECT_EQ(st.ullGone, 1u);
        EXPECT_EQ(st.nHosts, 1);
        ::close(fd0);
        ::close(fd1);
    });
}

TEST(Browser, AMacAnsweringFromTwoLinksIsAConflict) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const int fd0 = PeerSocket(sb, kLink0.peer, kQueryPort);
        const int fd1 = PeerSocket(sb, kLink1.peer, kQueryPort);
        ASSERT_GE(fd0, 0);
        ASSERT_GE(fd1, 0);
        Browser br;
        ASSERT_EQ(br.rc, 0) << LPRBErrorText(br.rc);
        const Bytes answer = lprb_test::disc::AnswerPacket("02:00:00:00:00:cc", "twin");
        ASSERT_TRUE(SendTo(fd0, kLink0.broadcast, kListenPort, answer));
        ASSERT_TRUE(br.PumpUntil([&] { return br.Count(LPRB_EVENT_NEW) == 1; }, 20000));
        ASSERT_TRUE(SendTo(fd1, kLink1.broadcast, kListenPort, answer));
        ASSERT_TRUE(br.PumpUntil([&] { return br.Count(LPRB_EVENT_CONFLICT) == 1; }, 20000));
        const Event c = Kinds(br.events, LPRB_EVENT_CONFLICT)[0];
        EXPECT_EQ(c.mac, "02:00:00:00:00:cc");
        EXPECT_EQ(c.ifName, "lp1");  // the newer answer is kept
        EXPECT_EQ(c.otherIf, "lp0");
        LPRB_HOST h;
        ASSERT_EQ(LPRBBrowserHost(br.p, "02:00:00:00:00:CC", &h), 1);
        EXPECT_STREQ(h.source.szIfName, "lp1");
        ::close(fd0);
        ::close(fd1);
    });
}

// The conflict window runs from the MAC's last answer: a host known for
// longer than the window, answering all along, conflicts with an answer
// from another place; a host that moved after the window does not.
TEST(Browser, AConflictIsAnotherPlaceWithinTheWindowOfTheLastAnswer) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const int fd0 = PeerSocket(sb, kLink0.peer, kQueryPort);
        const int fd1 = PeerSocket(sb, kLink1.peer, kQueryPort);
        ASSERT_GE(fd0, 0);
        ASSERT_GE(fd1, 0);
        Browser br([](LPRB_BROWSER_OPTS &o) {
            o.nConflictMs = 1000;
            o.nMissedRounds = -1;
        });
        ASSERT_EQ(br.rc, 0) << LPRBErrorText(br.rc);
        const Bytes answer = lprb_test::disc::AnswerPacket("02:00:00:00:00:dd", "mover");
        uint64_t sent = 0;
        LPRB_BROWSER_STATS st{};
        // From link 0 every 100 ms for one and a half windows.
        auto next = Clock::now();
        const auto until = next + std::chrono::milliseconds(1500);
        ASSERT_TRUE(br.PumpUntil([&] { return Clock::now() >= until; }, 20000,
                                 [&] {
                                     if (Clock::now() < next) return;
                                     next += std::chrono::milliseconds(100);
                                     EXPECT_TRUE(
                                         SendTo(fd0, kLink0.broadcast, kListenPort, answer));
                                     ++sent;
                                 }));
        ASSERT_TRUE(br.PumpRecords(sent, &st));
        EXPECT_EQ(br.Count(LPRB_EVENT_CONFLICT), 0u);  // the same place all along
        ASSERT_TRUE(SendTo(fd1, kLink1.broadcast, kListenPort, answer));
        ASSERT_TRUE(br.PumpRecords(++sent, &st));
        EXPECT_EQ(br.Count(LPRB_EVENT_CONFLICT), 1u);
        // Silent for twice the window, then from link 0 again: it moved.
        const auto quiet = Clock::now() + std::chrono::milliseconds(2000);
        ASSERT_TRUE(br.PumpUntil([&] { return Clock::now() >= quiet; }, 20000));
        ASSERT_TRUE(SendTo(fd0, kLink0.broadcast, kListenPort, answer));
        ASSERT_TRUE(br.PumpRecords(++sent, &st));
        EXPECT_EQ(br.Count(LPRB_EVENT_CONFLICT), 1u);
        LPRB_HOST h;
        ASSERT_EQ(LPRBBrowserHost(br.p, "02:00:00:00:00:dd", &h), 1);
        EXPECT_STREQ(h.source.szIfName, "lp0");
        ::close(fd0);
        ::close(fd1);
    });
}

// Closing from inside the callback while a batch of answers is queued:
// no event after it, the browser freed when Process returns (ASan sees any
// use after that), Process from inside refused.
TEST(Browser, ClosingFromInsideItsCallbackIsSafeAndNestingIsRefused) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const int fd0 = PeerSocket(sb, kLink0.peer, kQueryPort);
        ASSERT_GE(fd0, 0);
        Browser br;
        ASSERT_EQ(br.rc, 0) << LPRBErrorText(br.rc);
        int32_t nested = 0;
        br.hook = [&](Browser &self, const LPRB_BROWSE_EVENT &) {
            nested = LPRBBrowserProcess(self.p);
            LPRBBrowserClose(self.p);
        };
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(SendTo(fd0, kLink0.broadcast, kListenPort,
                               lprb_test::disc::AnswerPacket(MacOf(i), "h")));
        pollfd pfd{LPRBBrowserFd(br.p), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
        ::usleep(50000);  // let the rest of the burst queue
        EXPECT_GT(LPRBBrowserProcess(br.p), 0);
        br.p = nullptr;  // freed by now
        EXPECT_EQ(nested, LPRB_E_BUSY);
        EXPECT_EQ(br.events.size(), 1u);
        EXPECT_EQ(br.released, 1);
        ::close(fd0);
    });
}

TEST(Browser, CppBrowserDestroyedInsideItsCallback) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const int fd0 = PeerSocket(sb, kLink0.peer, kQueryPort);
        ASSERT_GE(fd0, 0);
        std::optional<lanprobe::Browser> browser;
        int events = 0;
        std::string name;
        lanprobe::BrowserOptions o;
        o.port = kListenPort;
        o.query_port = kQueryPort;
        auto opened = lanprobe::Browser::open(
            [&](const lanprobe::BrowseEvent &e) {
                ++events;
                name = std::string(e.host().record.name());
                browser.reset();  // the Browser and this lambda's holder
            },
            o);
        ASSERT_TRUE(opened) << opened.error().text();
        browser.emplace(std::move(*opened));
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(SendTo(fd0, kLink0.broadcast, kListenPort,
                               lprb_test::disc::AnswerPacket(MacOf(i), "cpp")));
        pollfd pfd{browser->native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
        ::usleep(50000);
        lanprobe::Browser *b = &*browser;
        EXPECT_TRUE(b->process());
        EXPECT_FALSE(browser.has_value());
        EXPECT_EQ(events, 1);
        EXPECT_EQ(name, "cpp");
        ::close(fd0);
    });
}

// The same answers again and again: no allocation for any of them, once
// the hosts are in the table.
TEST(Browser, NoAllocationPerDatagram) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const int fd0 = PeerSocket(sb, kLink0.peer, kQueryPort);
        ASSERT_GE(fd0, 0);
        Browser br;
        ASSERT_EQ(br.rc, 0) << LPRBErrorText(br.rc);
        auto burst = [&](const char *name) {
            for (int i = 0; i < 64; ++i)
                ASSERT_TRUE(SendTo(fd0, kLink0.broadcast, kListenPort,
                                   lprb_test::disc::AnswerPacket(MacOf(i), name)));
        };
        burst("first");
        ASSERT_TRUE(br.PumpUntil([&] { return br.Count(LPRB_EVENT_NEW) == 64; }, 20000));
        const bool counting = fakes::AllocationHooksAvailable();
        LPRB_BROWSER_STATS before;
        ASSERT_EQ(LPRBBrowserStats(br.p, &before), 0);
        br.quiet = true;
        burst("first");   // the same records
        burst("second");  // changed records of the same size
        pollfd pfd{LPRBBrowserFd(br.p), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
        ::usleep(50000);  // all 128 queued
        if (counting) fakes::StartCountingAllocations();
        while (br.quietCount[LPRB_EVENT_CHANGED] < 64 && ::poll(&pfd, 1, 20000) == 1)
            (void)LPRBBrowserProcess(br.p);
        const long allocations = counting ? fakes::StopCountingAllocations() : 0;
        EXPECT_EQ(br.quietCount[LPRB_EVENT_CHANGED], 64u);
        LPRB_BROWSER_STATS after;
        ASSERT_EQ(LPRBBrowserStats(br.p, &after), 0);
        EXPECT_EQ(after.recv.ullRecords - before.recv.ullRecords, 128u);
        EXPECT_EQ(allocations, 0);
        ::close(fd0);
        if (!counting) GTEST_SKIP() << "malloc belongs to the sanitizer runtime in this build";
    });
}

// A table of 16 (4 kept for newcomers), established hosts made in 60 ms:
// fake MACs that stopped answering give way, a flood of new fake MACs from
// one address cannot push out the real hosts nor keep a real newcomer out.
TEST(Browser, AFakeMacFloodKeepsNeitherRealHostsNorANewcomerOut) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        ASSERT_EQ(
            sb.RunInPeer(kLink0.peer, {"ip", "addr", "add", "198.18.1.3/24", "dev", kLink0.peer}),
            0);
        const int fakeFd = PeerSocket(sb, kLink0.peer, kQueryPort);
        const int realFd = PeerSocket(sb, kLink1.peer, kQueryPort);
        int newFd = -1;
        sb.InPeer(kLink0.peer, [&] {
            newFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            ::setsockopt(newFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kQueryPort + 1);
            ::inet_pton(AF_INET, "198.18.1.3", &a.sin_addr);
            ASSERT_EQ(::bind(newFd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        });
        ASSERT_GE(fakeFd, 0);
        ASSERT_GE(realFd, 0);
        ASSERT_GE(newFd, 0);
        Browser br([](LPRB_BROWSER_OPTS &o) {
            o.nMaxHosts = 16;
            o.nNewcomerShare = 25;
            o.nRoundGapMs = 60;
            o.nWindowMs = 150;
            o.nMissedRounds = -1;
        });
        ASSERT_EQ(br.rc, 0) << LPRBErrorText(br.rc);
        std::vector<FarHost> real = {{realFd, kLink1.broadcast, MacOf(0x100), "real-0"},
                                     {realFd, kLink1.broadcast, MacOf(0x101), "real-1"}};
        auto answerReal = [&] {
            std::vector<lprb_test::disc::Arrival> in;
            lprb_test::disc::Drain(realFd, &in);
            if (in.empty()) return;
            for (FarHost &h : real)
                EXPECT_TRUE(SendTo(realFd, kLink1.broadcast, kListenPort,
                                   lprb_test::disc::AnswerPacket(h.mac, h.name)));
        };
        auto fakes = [&](int from, int n) {
            for (int i = from; i < from + n; ++i)
                EXPECT_TRUE(SendTo(fakeFd, kLink0.broadcast, kListenPort,
                                   lprb_test::disc::AnswerPacket(MacOf(i), "fake")));
        };
        uint64_t round = 0;
        auto runRound = [&](const std::function<void()> &extra) {
            ASSERT_GE(LPRBBrowserQuery(br.p), 1);
            ++round;
            extra();
            ASSERT_TRUE(br.PumpRound(round, answerReal));
        };
        auto realFirst = [&] {
            for (FarHost &h : real)
                EXPECT_TRUE(SendTo(realFd, kLink1.broadcast, kListenPort,
                                   lprb_test::disc::AnswerPacket(h.mac, h.name)));
        };
        // The real hosts and 14 fakes, twice, 70 ms apart: the established
        // part (12) holds both real hosts and 10 fakes, the rest 4 fakes.
        runRound([&] {
            realFirst();
            fakes(0, 14);
        });
        ::usleep(70000);
        runRound([&] {
            realFirst();
            fakes(0, 14);
        });
        LPRB_BROWSER_STATS st;
        ASSERT_EQ(LPRBBrowserStats(br.p, &st), 0);
        EXPECT_EQ(st.nHosts, 16);
        EXPECT_EQ(st.nEstablished, 12);

        // Now the established fakes stay silent; a flood of new fake MACs
        // comes every round, and a real newcomer from its own address.
        const std::string newcomer = MacOf(0x200);
        int next = 1000;
        LPRB_HOST h;
        for (int r = 0; r < 4; ++r) {
            runRound([&] {
                fakes(next, 40);
                next += 40;
                EXPECT_TRUE(SendTo(newFd, kLink0.broadcast, kListenPort,
                                   lprb_test::disc::AnswerPacket(newcomer, "new")));
                fakes(next, 40);
                next += 40;
            });
            // Listed from its first round on, established once the silent
            // fakes have missed two rounds.
            EXPECT_EQ(LPRBBrowserHost(br.p, newcomer.c_str(), &h), 1) << "round " << r;
            ::usleep(70000);
        }
        EXPECT_EQ(h.fEstablished, 1);
        for (const FarHost &rh : real) {
            EXPECT_EQ(LPRBBrowserHost(br.p, rh.mac.c_str(), &h), 1) << rh.mac;
            bool gone = false;
            for (const Event &e : Kinds(br.events, LPRB_EVENT_GONE)) gone |= e.mac == rh.mac;
            EXPECT_FALSE(gone) << rh.mac;
        }
        ASSERT_EQ(LPRBBrowserStats(br.p, &st), 0);
        EXPECT_EQ(st.nHosts, 16);  // bounded
        EXPECT_GT(st.ullEvicted, 0u);
        ::close(fakeFd);
        ::close(realFd);
        ::close(newFd);
    });
}

// Keys: only a well-formed MAC (either case, the same host); with
// LPRB_BROWSE_KEEP_FIRST a full table keeps its first hosts.
TEST(Browser, OnlyWellFormedMacsAreKeysAndAFullTableCanKeepItsFirstHosts) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const int fd0 = PeerSocket(sb, kLink0.peer, kQueryPort);
        ASSERT_GE(fd0, 0);
        Browser br([](LPRB_BROWSER_OPTS &o) {
            o.nMaxHosts = 2;
            o.ulFlags = LPRB_BROWSE_KEEP_FIRST;
        });
        ASSERT_EQ(br.rc, 0) << LPRBErrorText(br.rc);
        for (const char *mac : {"02:00:00:00:00:01", "02:00:00:00:00:0A", "02:00:00:00:00:0a",
                                "not-a-mac", "", "02:00:00:00:00:0g", "02:00:00:00:00:03"})
            ASSERT_TRUE(SendTo(fd0, kLink0.broadcast, kListenPort,
                               lprb_test::disc::AnswerPacket(mac, "k")));
        LPRB_BROWSER_STATS st{};
        ASSERT_TRUE(br.PumpRecords(7, &st));
        EXPECT_EQ(br.Count(LPRB_EVENT_NEW), 2u);
        EXPECT_EQ(st.ullBadMac, 3u);
        EXPECT_EQ(st.ullRefusedFull, 1u);  // ...:03
        EXPECT_EQ(st.ullEvicted, 0u);
        LPRB_HOST h;
        EXPECT_EQ(LPRBBrowserHost(br.p, "02:00:00:00:00:01", &h), 1);
        EXPECT_EQ(LPRBBrowserHost(br.p, "02:00:00:00:00:0a", &h), 1);
        EXPECT_EQ(h.ullAnswers, 2u);  // one host, whatever the case
        EXPECT_EQ(LPRBBrowserHost(br.p, "02:00:00:00:00:03", &h), 0);
        ::close(fd0);
    });
}

// New hosts enter nAdmitBurst at once and nAdmitPerSecond a second after
// that (the first host of a sender address passes besides); a host the
// table holds is always heard.
TEST(Browser, NewHostsEnterAtTheAdmissionRate) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const int fd0 = PeerSocket(sb, kLink0.peer, kQueryPort);
        ASSERT_GE(fd0, 0);
        Browser br([](LPRB_BROWSER_OPTS &o) {
            o.nAdmitBurst = 4;
            o.nAdmitPerSecond = 1;
        });
        ASSERT_EQ(br.rc, 0) << LPRBErrorText(br.rc);
        const auto start = Clock::now();
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(SendTo(fd0, kLink0.broadcast, kListenPort,
                               lprb_test::disc::AnswerPacket(MacOf(i), "h")));
        LPRB_BROWSER_STATS st{};
        ASSERT_TRUE(br.PumpRecords(12, &st));
        // One token more for each second the burst took to read.
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        const size_t entered = br.Count(LPRB_EVENT_NEW);
        EXPECT_GE(entered, 5u);
        EXPECT_LE(entered, 5u + static_cast<size_t>(took.count()) + 1);
        EXPECT_EQ(st.ullRefusedRate, 12u - entered);
        // A known host is heard at once, whatever the rate.
        ASSERT_TRUE(SendTo(fd0, kLink0.broadcast, kListenPort,
                           lprb_test::disc::AnswerPacket(MacOf(0), "renamed")));
        ASSERT_TRUE(br.PumpUntil([&] { return br.Count(LPRB_EVENT_CHANGED) == 1; }, 20000));
        // A new one gets in once a token has come.
        auto next = Clock::now();
        ASSERT_TRUE(br.PumpUntil([&] { return br.Count(LPRB_EVENT_NEW) == entered + 1; }, 20000,
                                 [&] {
                                     if (Clock::now() < next) return;
                                     next += std::chrono::milliseconds(200);
                                     EXPECT_TRUE(
                                         SendTo(fd0, kLink0.broadcast, kListenPort,
                                                lprb_test::disc::AnswerPacket(MacOf(100), "late")));
                                 }));
        ::close(fd0);
    });
}

TEST(Browser, RefusesBadArguments) {
    LPRB_BROWSER_OPTS o;
    LPRBBrowserOptsInit(&o);
    LPRB_BROWSER *b = nullptr;
    EXPECT_EQ(LPRBBrowserOpen(&b, &o), LPRB_E_INVAL);  // no callback
    o.pfnEvent = [](void *, const LPRB_BROWSE_EVENT *) {};
    o.nNewcomerShare = 51;
    EXPECT_EQ(LPRBBrowserOpen(&b, &o), LPRB_E_INVAL);
    o.nNewcomerShare = 0;
    o.szQueryAddr = "not-an-address";
    EXPECT_EQ(LPRBBrowserOpen(&b, &o), LPRB_E_ADDR);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(LPRBBrowserProcess(nullptr), LPRB_E_INVAL);
    EXPECT_EQ(LPRBBrowserTimeout(nullptr), -1);
    EXPECT_EQ(LPRBBrowserHosts(nullptr, nullptr, 0), LPRB_E_INVAL);
    LPRBBrowserClose(nullptr);
}

}  // namespace
