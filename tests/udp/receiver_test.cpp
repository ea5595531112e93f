// LPRBReceiver* in a sandbox with two links: each record comes with its
// sender and arrival interface, queries leave once per link with that
// link's MAC, named interfaces shut the others out; descriptors and heap
// stay flat while it works; every call refuses bad arguments writing
// nothing. LPRBErrorText for every code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery_test_util.h"
#include "fakes.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "sandbox.h"
#include "udp_test_util.h"

namespace {

using lprb_test::Bytes;
using lprb_test::Sandbox;
using lprb_test::disc::Arrival;
using lprb_test::disc::kLink0;
using lprb_test::disc::kLink1;
using lprb_test::disc::PeerSocket;
using lprb_test::disc::SendTo;
namespace fakes = lprb_test::fakes;

// The receivers listen on this port. The far hosts sit on kQueryPort, which is therefore both
// where queries are sent and the source port expected in each record.
constexpr uint16_t kListenPort = 11234;
constexpr uint16_t kQueryPort = 19999;

// A socket on port kQueryPort on the far side of each link.
struct FarHosts {
    // Either descriptor may be negative after a failed open. The destructor closes whichever did
    // open, so a test can stop on ok() without leaking the other.
    int far0, far1;
    explicit FarHosts(Sandbox &sb)
        : far0(PeerSocket(sb, kLink0.peer, kQueryPort)),
          far1(PeerSocket(sb, kLink1.peer, kQueryPort)) {}
    ~FarHosts() {
        for (int fd : {far0, far1})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return far0 >= 0 && far1 >= 0; }
};

// Holds copies of what the callback was given, so tests can look at it after the call has
// returned.
struct Seen {
    std::string mac, source, ifName;
    uint16_t port;
    int32_t ifIndex;
};

// Owns one open receiver. Its own address is handed over as pUser, so the object must stay where
// it is while open; a copy would also close the same pointer twice.
struct Receiver {
    LPRB_RECEIVER *p = nullptr;
    int32_t rc = 0;
    std::vector<Seen> seen;
    // Counts each callback, even when record is false and nothing is stored.
    long handed = 0;
    // Set to false where storing would spoil the measurement: the strings and the vector in seen
    // allocate memory.
    bool record = true;
    explicit Receiver(const std::vector<const char *> &names = {}, LPRB_LOG *log = nullptr) {
        LPRB_RECEIVER_OPTS o;
        LPRBReceiverOptsInit(&o);
        o.usPort = kListenPort;
        // No names means a null list with count 0, which asks for every interface. The vector is
        // usually a temporary that is gone after the constructor, while the receiver goes on
        // working.
        o.rgszIfName = names.empty() ? nullptr : names.data();
        o.nIfName = static_cast<int32_t>(names.size());
        o.pfnRecord = &OnRecord;
        o.pUser = this;
        o.pLog = log;
        // A constructor has no return value, so the result is kept for the test to assert. After a
        // failed open p is still null, and the destructor passes that to LPRBReceiverClose, which
        // accepts it.
        rc = LPRBReceiverOpen(&p, &o);
    }
    ~Receiver() { LPRBReceiverClose(p); }
    static void OnRecord(void *u, const LPRB_NASINFO *n, const LPRB_SOURCE *s) {
        auto *self = static_cast<Receiver *>(u);
        ++self->handed;
        if (!self->record) return;
        self->seen.push_back(
            {n->szMacAddr, lprb_test::Dotted(s->ulAddr), s->szIfName, s->usPort, s->nIfIndex});
    }
    // Processes whatever arrives within ms.
    void Pump(int ms) {
        // Runs for the full time even when everything expected has come, so that a datagram that
        // should not be delivered has the same chance to show. Each wait is at most 10 ms, which
        // bounds how far it overshoots.
        const auto end = lprb_test::disc::Clock::now() + std::chrono::milliseconds(ms);
        while (lprb_test::disc::Clock::now() < end) {
            pollfd pfd{LPRBReceiverFd(p), POLLIN, 0};
            if (::poll(&pfd, 1, 10) > 0) {
                EXPECT_GE(LPRBReceiverProcess(p), 0);
            }
        }
    }
};

TEST(Receiver, EachRecordWithItsSenderAndArrivalInterface) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const FarHosts hosts(sb);
        ASSERT_TRUE(hosts.ok());
        const int far0 = hosts.far0, far1 = hosts.far1;
        lprb_test::LogCapture cap;
        Receiver r({}, cap.log());
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        // With a null output the call only reports how many interfaces there are; with an index it
        // still returns that count, here 2 for both indexes.
        ASSERT_EQ(LPRBReceiverIface(r.p, 0, nullptr), 2);
        std::set<std::string> names;
        for (int i = 0; i < 2; ++i) {
            LPRB_SOURCE s;
            ASSERT_EQ(LPRBReceiverIface(r.p, i, &s), 2);
            // Collected in a set because the order in which the interfaces are listed is not part
            // of the check.
            names.insert(s.szIfName);
            EXPECT_EQ(s.nIfIndex, static_cast<int32_t>(::if_nametoindex(s.szIfName)));
        }
        EXPECT_EQ(names, (std::set<std::string>{"lp0", "lp1"}));

        // By broadcast on each link and by unicast, a bad datagram between.
        ASSERT_TRUE(SendTo(far0, kLink0.broadcast, kListenPort,
                           lprb_test::disc::AnswerPacket("02:00:00:00:00:a1", "zero")));
        // Three bytes are no packet: this one must be counted as bad and must not reach the
        // callback, while the good one after it on the same link still does.
        ASSERT_TRUE(SendTo(far1, kLink1.here, kListenPort, Bytes{1, 2, 3}));
        ASSERT_TRUE(SendTo(far1, kLink1.here, kListenPort,
                           lprb_test::disc::AnswerPacket("02:00:00:00:00:a2", "one")));
        r.Pump(300);
        ASSERT_EQ(r.seen.size(), 2u);
        for (const Seen &s : r.seen) {
            // The sender is recognised by the MAC in the packet: a1 was sent from the far end of
            // kLink0, a2 from that of kLink1. This way the two records may come in either order.
            const auto &link = s.mac == "02:00:00:00:00:a1" ? kLink0 : kLink1;
            SCOPED_TRACE(s.mac);
            EXPECT_EQ(s.source, link.there);
            // The far sockets are bound to kQueryPort, so that is the port a record must name, not
            // the one the receiver listens on.
            EXPECT_EQ(s.port, kQueryPort);
            EXPECT_EQ(s.ifName, link.name);
            EXPECT_EQ(s.ifIndex, static_cast<int32_t>(::if_nametoindex(link.name)));
        }
        LPRB_STATS st;
        ASSERT_EQ(LPRBReceiverStats(r.p, &st), 0);
        // Every datagram counts here, whatever becomes of it: two records and one bad make three.
        EXPECT_EQ(st.ullDatagrams, 3u);
        EXPECT_EQ(st.ullRecords, 2u);
        EXPECT_EQ(st.ullBad, 1u);
        // The refused datagram is named with its sender and interface.
        EXPECT_TRUE(cap.contains(
            LPRB_LOG_DEBUG, std::string("datagram of 3 bytes from ") + kLink1.there + ":" +
                                std::to_string(kQueryPort) + " on " + kLink1.name + " refused"))
            << cap.dump();
    });
}

// A receiver whose callback calls back into it.
struct Reentrant {
    LPRB_RECEIVER *p = nullptr;
    long handed = 0;
    long busy = 0;         // nested LPRBReceiverProcess calls refused with LPRB_E_BUSY
    long nestedOther = 0;  // nested calls that returned anything else
    long closeAfter = -1;  // LPRBReceiverClose inside the callback after this many
    std::set<std::string> macs;
    Reentrant() {
        LPRB_RECEIVER_OPTS o;
        LPRBReceiverOptsInit(&o);
        o.usPort = kListenPort;
        o.pfnRecord = &OnRecord;
        o.pUser = this;
        EXPECT_EQ(LPRBReceiverOpen(&p, &o), 0);
    }
    ~Reentrant() { LPRBReceiverClose(p); }
    static void OnRecord(void *u, const LPRB_NASINFO *n, const LPRB_SOURCE *) {
        auto *self = static_cast<Reentrant *>(u);
        ++self->handed;
        self->macs.insert(n->szMacAddr);
        if (self->handed == self->closeAfter) {
            LPRBReceiverClose(self->p);
            self->p = nullptr;  // not to be used again
            return;
        }
        if (LPRBReceiverProcess(self->p) == LPRB_E_BUSY)
            ++self->busy;
        else
            ++self->nestedOther;
    }
};

std::string Mac(int i) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    return text;
}

// Before: LPRBReceiverProcess called from inside its own callback handed on
// records of the batch the outer call was still working through, and lost
// others (108 of 200 reached the callback). Nesting is refused with
// LPRB_E_BUSY, and every record is handed on once.
TEST(Receiver, ProcessFromInsideItsCallbackIsRefusedAndLosesNothing) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const FarHosts hosts(sb);
        ASSERT_TRUE(hosts.ok());
        Reentrant r;
        ASSERT_NE(r.p, nullptr);
        constexpr int kSent = 200;
        for (int chunk = 0; chunk < kSent; chunk += 50) {
            for (int i = chunk; i < chunk + 50; ++i)
                ASSERT_TRUE(SendTo(hosts.far0, kLink0.here, kListenPort,
                                   lprb_test::disc::AnswerPacket(Mac(i), "h")));
            const auto end = lprb_test::disc::Clock::now() + std::chrono::seconds(10);
            while (r.handed < chunk + 50 && lprb_test::disc::Clock::now() < end) {
                pollfd pfd{LPRBReceiverFd(r.p), POLLIN, 0};
                if (::poll(&pfd, 1, 10) > 0) {
                    EXPECT_GE(LPRBReceiverProcess(r.p), 0);
                }
            }
        }
        EXPECT_EQ(r.handed, kSent);
        EXPECT_EQ(r.macs.size(), static_cast<size_t>(kSent));
        EXPECT_EQ(r.busy, kSent);
        EXPECT_EQ(r.nestedOther, 0);
        LPRB_STATS st;
        ASSERT_EQ(LPRBReceiverStats(r.p, &st), 0);
        EXPECT_EQ(st.ullRecords, static_cast<uint64_t>(kSent));
    });
}

// Before: LPRBReceiverClose inside the callback freed the receiver under the
// running LPRBReceiverProcess (a use after free). It is safe: nothing more
// is handed on, and the receiver is freed when the outer call returns.
TEST(Receiver, CloseFromInsideItsCallbackIsSafe) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const FarHosts hosts(sb);
        ASSERT_TRUE(hosts.ok());
        Reentrant r;
        ASSERT_NE(r.p, nullptr);
        r.closeAfter = 1;
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(SendTo(hosts.far0, kLink0.here, kListenPort,
                               lprb_test::disc::AnswerPacket(Mac(i), "h")));
        pollfd pfd{LPRBReceiverFd(r.p), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
        const int32_t got = LPRBReceiverProcess(r.p);
        EXPECT_EQ(r.p, nullptr);
        EXPECT_EQ(got, 1);
        EXPECT_EQ(r.handed, 1);  // the rest of the batch is not handed on
    });
}

TEST(Receiver, QueryLeavesOncePerLinkWithThatLinksMac) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const FarHosts hosts(sb);
        ASSERT_TRUE(hosts.ok());
        const int far0 = hosts.far0, far1 = hosts.far1;
        Receiver r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        lprb_test::QueryDescriptor q;
        const LPRB_NASINFO before = *q.nas;
        const int32_t nBefore = q.send.nPktID;
        EXPECT_EQ(LPRBReceiverQuery(r.p, &q.send, nullptr, kQueryPort), 2);
        EXPECT_EQ(std::memcmp(&before, q.nas.get(), sizeof before), 0) << "caller's record changed";
        EXPECT_EQ(q.send.nPktID, nBefore);
        for (const auto *link : {&kLink0, &kLink1}) {
            SCOPED_TRACE(link->name);
            std::vector<Arrival> got;
            lprb_test::disc::DrainAtLeast(link == &kLink0 ? far0 : far1, 1, &got);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].source, link->here);
            EXPECT_EQ(got[0].sourcePort, kListenPort);
            EXPECT_EQ(lprb_test::disc::MacField(got[0].bytes), link->mac);
        }
        LPRB_STATS st;
        ASSERT_EQ(LPRBReceiverStats(r.p, &st), 0);
        EXPECT_EQ(st.ullSent, 2u);
    });
}

TEST(Receiver, NamedInterfaceShutsTheOthersOut) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const FarHosts hosts(sb);
        ASSERT_TRUE(hosts.ok());
        const int far0 = hosts.far0, far1 = hosts.far1;
        Receiver r({"lp1"});
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        EXPECT_EQ(LPRBReceiverIface(r.p, 0, nullptr), 1);
        ASSERT_TRUE(SendTo(far0, kLink0.here, kListenPort,
                           lprb_test::disc::AnswerPacket("02:00:00:00:00:a1", "zero")));
        ASSERT_TRUE(SendTo(far1, kLink1.here, kListenPort,
                           lprb_test::disc::AnswerPacket("02:00:00:00:00:a2", "one")));
        r.Pump(300);
        ASSERT_EQ(r.seen.size(), 1u);
        EXPECT_EQ(r.seen[0].ifName, "lp1");
        LPRB_STATS st;
        ASSERT_EQ(LPRBReceiverStats(r.p, &st), 0);
        EXPECT_EQ(st.ullIgnored, 1u);

        lprb_test::QueryDescriptor q;
        EXPECT_EQ(LPRBReceiverQuery(r.p, &q.send, nullptr, kQueryPort), 1);
        // Once the query is on lp1, one sent on lp0 at the same time would be
        // there as well.
        std::vector<Arrival> got0, got1;
        lprb_test::disc::DrainAtLeast(far1, 1, &got1);
        lprb_test::disc::Drain(far0, &got0);
        EXPECT_TRUE(got0.empty());
        EXPECT_EQ(got1.size(), 1u);
    });
}

TEST(Receiver, UnknownOrAddresslessInterfaceIsNamedInTheLog) {
    lprb_test::SandboxSpec setup = lprb_test::disc::TwoLinks();
    // Only the two names are set, so this interface exists but is given no address here.
    lprb_test::VethSpec bare;
    bare.name = "lpn";
    bare.peer = "lpnp";
    setup.veths.push_back(bare);
    LPRB_SANDBOX(setup, [](Sandbox &) {
        // Three ways to be unusable: no such interface, one without an address, and a name of 32
        // characters where Linux allows 15 and a terminator.
        for (const char *name : {"nosuch0", "lpn", "a-name-far-too-long-for-ifnamsiz"}) {
            SCOPED_TRACE(name);
            lprb_test::LogCapture cap;
            // lp0 is valid and comes first, yet one bad name makes the whole open fail rather than
            // leaving a receiver on lp0 alone.
            Receiver r({"lp0", name}, cap.log());
            EXPECT_EQ(r.rc, LPRB_E_NOIFACE);
            EXPECT_EQ(r.p, nullptr);
            // For the overlong name only its first 15 characters, "a-name-far-too-", are looked
            // for; the shorter names are compared whole.
            EXPECT_TRUE(cap.contains(LPRB_LOG_ERR, std::string(name).substr(0, 15))) << cap.dump();
        }
    });
}

// With no usable interface yet (a daemon at boot) a receiver on every
// interface listens all the same; its queries say why they cannot go, and
// an interface that comes up later is used and named.
TEST(Receiver, StartsBeforeAnyInterfaceIsUsable) {
    lprb_test::SandboxSpec setup = lprb_test::disc::TwoLinks();
    // The first link stays but is down, and the second is removed, so no link can be used at the
    // start.
    setup.veths[0].up = false;
    setup.veths.pop_back();
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        Receiver r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        // Open has succeeded although the list is empty, and loopback is not counted among the
        // interfaces.
        EXPECT_EQ(LPRBReceiverIface(r.p, 0, nullptr), 0);
        lprb_test::QueryDescriptor q;
        // The query is refused with its own code, and the receiver stays open for the rest of the
        // test.
        EXPECT_EQ(LPRBReceiverQuery(r.p, &q.send, nullptr, kQueryPort), LPRB_E_NOUSABLE);

        ASSERT_EQ(sb.Run({"ip", "link", "set", kLink0.name, "up"}), 0);
        const int far0 = PeerSocket(sb, kLink0.peer, kQueryPort);
        ASSERT_GE(far0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the refresh spacing
        ASSERT_TRUE(SendTo(far0, kLink0.here, kListenPort,
                           lprb_test::disc::AnswerPacket("02:00:00:00:00:a1", "zero")));
        r.Pump(300);
        ASSERT_EQ(r.seen.size(), 1u);
        EXPECT_EQ(r.seen[0].ifName, kLink0.name);
        // The same descriptor that was refused above now goes out, by the one link that has come
        // up.
        EXPECT_EQ(LPRBReceiverQuery(r.p, &q.send, nullptr, kQueryPort), 1);
        ::close(far0);

        // Loopback by name is allowed.
        Receiver lo({"lo"});
        // The first receiver is still open on the same port, so this also shows that two receivers
        // can share it.
        EXPECT_EQ(lo.rc, 0) << LPRBErrorText(lo.rc);
    });
}

TEST(Receiver, TakesOverABoundSocket) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        // Both flags are absent on purpose: the fcntl checks below can then only pass if Open has
        // set them.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // blocking, no CLOEXEC
        ASSERT_GE(fd, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kListenPort);
        // The zeroed address means any local address, so traffic from each link can reach the
        // socket.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        LPRB_RECEIVER_OPTS o;
        LPRBReceiverOptsInit(&o);
        o.fdSocket = fd;
        std::vector<std::string> names;
        // A lambda without captures converts to the plain function pointer the option needs; the
        // list it fills travels through pUser.
        o.pfnRecord = [](void *u, const LPRB_NASINFO *, const LPRB_SOURCE *s) {
            static_cast<std::vector<std::string> *>(u)->push_back(s->szIfName);
        };
        o.pUser = &names;
        LPRB_RECEIVER *r = nullptr;
        ASSERT_EQ(LPRBReceiverOpen(&r, &o), 0);
        // The very same descriptor is used, not a duplicate, so after a successful open it belongs
        // to the receiver.
        EXPECT_EQ(LPRBReceiverFd(r), fd);
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // On a socket still in blocking mode this call would hang, as nothing has been sent yet.
        EXPECT_EQ(LPRBReceiverProcess(r), 0) << "blocked or failed on an empty socket";
        const int far0 = PeerSocket(sb, kLink0.peer, 0);
        ASSERT_TRUE(SendTo(far0, kLink0.here, kListenPort,
                           lprb_test::disc::AnswerPacket("02:00:00:00:00:a1", "zero")));
        pollfd pfd{fd, POLLIN, 0};
        // Waits for the datagram to arrive, so that the next call must return 1, the one record
        // handed over.
        ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
        EXPECT_EQ(LPRBReceiverProcess(r), 1);
        EXPECT_EQ(names, (std::vector<std::string>{"lp0"}));  // IP_PKTINFO was set
        LPRBReceiverClose(r);
        // Nothing opens a descriptor between Close and this check, so the number cannot have been
        // given to something else.
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "not closed by Close";
        ::close(far0);

        // Not a UDP socket: refused, and still the caller's.
        int pipefd[2];
        ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
        // The other options are still the ones that worked above, so the kind of descriptor is all
        // that can be refused.
        o.fdSocket = pipefd[0];
        r = nullptr;
        EXPECT_EQ(LPRBReceiverOpen(&r, &o), LPRB_E_INVAL);
        EXPECT_EQ(r, nullptr);
        // The descriptor is still open after the refusal: ownership passes only on success, and
        // the caller closes it.
        EXPECT_NE(::fcntl(pipefd[0], F_GETFD), -1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
    });
}

// A thousand process calls with traffic and without: the same descriptors
// open, and no heap allocation for any datagram.
TEST(Receiver, DescriptorsAndHeapStayFlat) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &) {
        Receiver r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        // From here the callback only counts; storing a record would allocate and be blamed on the
        // receiver.
        r.record = false;
        const int feed = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(feed, 0);
        const Bytes packet = lprb_test::disc::AnswerPacket("02:00:00:00:00:a1", "zero");
        // Taken after the receiver and the feeding socket are open, so both are in the baseline.
        const int fdsBefore = lprb_test::CountOpenFds();
        const bool counting = fakes::AllocationHooksAvailable();
        constexpr long kCalls = 1000;
        constexpr long kPerCall = 4;
        long sent = 0;
        if (counting) fakes::StartCountingAllocations();
        // Even rounds send four datagrams before processing and odd rounds send none, so at most
        // 500 * 4 = 2000 are sent and both a busy and a quiet socket are covered.
        for (long i = 0; i < kCalls; ++i) {
            if (i % 2 == 0) {
                for (long k = 0; k < kPerCall; ++k)
                    if (lprb_test::SendFrom(feed, kListenPort, packet.data(), packet.size()))
                        ++sent;
            }
            (void)LPRBReceiverProcess(r.p);
        }
        // Counting ends before the catch-up loop and the checks, so that only the thousand rounds
        // are measured.
        const long allocations = counting ? fakes::StopCountingAllocations() : 0;
        // Whatever is still queued.
        for (int i = 0; i < 100 && r.handed < sent; ++i) {
            // Up to 100 waits of 10 ms give the queue about a second to drain. The loop ends as
            // soon as each sent datagram has been handed over.
            pollfd pfd{LPRBReceiverFd(r.p), POLLIN, 0};
            ::poll(&pfd, 1, 10);
            (void)LPRBReceiverProcess(r.p);
        }
        EXPECT_EQ(lprb_test::CountOpenFds(), fdsBefore);
        EXPECT_EQ(r.handed, sent);
        // With nothing sent, the other checks would pass without showing anything.
        EXPECT_GT(sent, 0);
        // Comes after the descriptor and delivery checks, so those still count in builds where
        // allocations cannot be watched.
        if (!counting) GTEST_SKIP() << "malloc belongs to the sanitizer runtime in this build";
        EXPECT_EQ(allocations, 0) << "per datagram: " << static_cast<double>(allocations) / sent;
        ::close(feed);
    });
}

// Every LANPROBE_1.1 object call with a null object or out-of-range value.
TEST(Discovery, BadArgumentsAreRefusedWritingNothing) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &) {
        LPRB_SOURCE src;
        // src and st are passed to the refused calls throughout the test and compared with their
        // copies only at the end, so one stray write anywhere shows.
        std::memset(&src, 0x5a, sizeof src);
        LPRB_STATS st;
        std::memset(&st, 0x5a, sizeof st);
        const LPRB_SOURCE srcBefore = src;
        const LPRB_STATS stBefore = st;
        lprb_test::QueryDescriptor q;

        EXPECT_EQ(LPRBReceiverFd(nullptr), LPRB_E_INVAL);
        EXPECT_EQ(LPRBReceiverProcess(nullptr), LPRB_E_INVAL);
        EXPECT_EQ(LPRBReceiverQuery(nullptr, &q.send, nullptr, 0), LPRB_E_INVAL);
        EXPECT_EQ(LPRBReceiverIface(nullptr, 0, &src), LPRB_E_INVAL);
        EXPECT_EQ(LPRBReceiverStats(nullptr, &st), LPRB_E_INVAL);
        // These calls return nothing; the check is that they come back from a null pointer.
        LPRBReceiverClose(nullptr);
        LPRBReceiverOptsInit(nullptr);
        EXPECT_EQ(LPRBResponderFd(nullptr), LPRB_E_INVAL);
        EXPECT_EQ(LPRBResponderProcess(nullptr), LPRB_E_INVAL);
        EXPECT_EQ(LPRBResponderTimeout(nullptr), -1);  // nothing due
        EXPECT_EQ(LPRBResponderSetRecord(nullptr, q.nas.get(), nullptr), LPRB_E_INVAL);
        EXPECT_EQ(LPRBResponderAnnounce(nullptr), LPRB_E_INVAL);
        EXPECT_EQ(LPRBResponderIface(nullptr, 0, &src), LPRB_E_INVAL);
        EXPECT_EQ(LPRBResponderStats(nullptr, &st), LPRB_E_INVAL);
        LPRBResponderClose(nullptr);
        LPRBResponderOptsInit(nullptr);
        LPRBScanOptsInit(nullptr);

        // Open: each option refused, *pp untouched.
        LPRB_RECEIVER *const kSentinel = reinterpret_cast<LPRB_RECEIVER *>(&st);
        LPRB_RECEIVER *r = kSentinel;
        LPRB_RECEIVER_OPTS ro;
        LPRBReceiverOptsInit(&ro);
        // The other options keep their defaults, so the missing callback is the only thing wrong.
        // Once it is set below, ro is the valid base for the table.
        EXPECT_EQ(LPRBReceiverOpen(&r, &ro), LPRB_E_INVAL) << "null pfnRecord";
        ro.pfnRecord = [](void *, const LPRB_NASINFO *, const LPRB_SOURCE *) {};
        EXPECT_EQ(LPRBReceiverOpen(nullptr, &ro), LPRB_E_INVAL);
        EXPECT_EQ(LPRBReceiverOpen(&r, nullptr), LPRB_E_INVAL);
        const char *nullName[] = {nullptr};
        // Each row spoils one option through a function pointer, which cannot capture; the array
        // with the null name is therefore passed in as an argument.
        struct {
            const char *what;
            void (*edit)(LPRB_RECEIVER_OPTS &, const char **);
            int32_t expect;
        } cases[] = {
            {"names without list", [](LPRB_RECEIVER_OPTS &o, const char **) { o.nIfName = 1; },
             LPRB_E_INVAL},
            {"negative name count", [](LPRB_RECEIVER_OPTS &o, const char **) { o.nIfName = -1; },
             LPRB_E_INVAL},
            {"null name",
             [](LPRB_RECEIVER_OPTS &o, const char **n) {
                 o.rgszIfName = n;
                 o.nIfName = 1;
             },
             LPRB_E_INVAL},
            {"fd below -1", [](LPRB_RECEIVER_OPTS &o, const char **) { o.fdSocket = -2; },
             LPRB_E_INVAL},
            {"closed fd", [](LPRB_RECEIVER_OPTS &o, const char **) { o.fdSocket = 999; },
             LPRB_E_INVAL},
            {"bad bind address",
             [](LPRB_RECEIVER_OPTS &o, const char **) { o.szBindAddr = "198.18.1.300"; },
             LPRB_E_ADDR},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            // A fresh copy for each row, so that one row's fault does not carry over into the
            // next.
            LPRB_RECEIVER_OPTS o = ro;
            c.edit(o, nullName);
            EXPECT_EQ(LPRBReceiverOpen(&r, &o), c.expect);
            EXPECT_EQ(r, kSentinel);
        }

        LPRB_RESPONDER *const kRespSentinel = reinterpret_cast<LPRB_RESPONDER *>(&st);
        LPRB_RESPONDER *resp = kRespSentinel;
        LPRB_RESPONDER_OPTS po;
        LPRBResponderOptsInit(&po);
        EXPECT_EQ(LPRBResponderOpen(&resp, &po), LPRB_E_INVAL) << "null record";
        po.pnasInfo = q.nas.get();
        EXPECT_EQ(LPRBResponderOpen(nullptr, &po), LPRB_E_INVAL);
        EXPECT_EQ(LPRBResponderOpen(&resp, nullptr), LPRB_E_INVAL);
        // Unlike the table above, one options object is changed in place here, so each fault is
        // taken back before the next is tried: the count, then the descriptor, then the send list.
        po.nIfName = 1;
        EXPECT_EQ(LPRBResponderOpen(&resp, &po), LPRB_E_INVAL);
        po.nIfName = 0;
        po.fdSocket = -7;
        EXPECT_EQ(LPRBResponderOpen(&resp, &po), LPRB_E_INVAL);
        po.fdSocket = -1;
        // All zero: a send list with neither a record nor ids.
        LPRB_SEND empty{};
        po.plprbSend = &empty;
        EXPECT_EQ(LPRBResponderOpen(&resp, &po), LPRB_E_INVAL);
        po.plprbSend = nullptr;
        const char *nosuch[] = {"nosuch0"};
        po.rgszIfName = nosuch;
        po.nIfName = 1;
        EXPECT_EQ(LPRBResponderOpen(&resp, &po), LPRB_E_NOIFACE);
        EXPECT_EQ(resp, kRespSentinel);

        // Calls on open objects.
        Receiver rx;
        ASSERT_EQ(rx.rc, 0);
        // With two links the valid indexes are 0 and 1, so 2 is the first one past the end.
        EXPECT_EQ(LPRBReceiverIface(rx.p, 2, &src), LPRB_E_INVAL);
        EXPECT_EQ(LPRBReceiverIface(rx.p, -1, &src), LPRB_E_INVAL);
        EXPECT_EQ(LPRBReceiverStats(rx.p, nullptr), LPRB_E_INVAL);
        EXPECT_EQ(LPRBReceiverQuery(rx.p, nullptr, nullptr, 0), LPRB_E_INVAL);
        // An address with only two of its four parts. It gets the address code, not the general
        // one for bad arguments.
        EXPECT_EQ(LPRBReceiverQuery(rx.p, &q.send, "198.18", 0), LPRB_E_ADDR);
        LPRB_SEND noRecord = q.send;
        noRecord.pnasInfo = nullptr;
        EXPECT_EQ(LPRBReceiverQuery(rx.p, &noRecord, nullptr, 0), LPRB_E_INVAL);
        // Each fault goes into its own copy of the descriptor, as q.send has to remain valid for
        // the calls that follow.
        LPRB_SEND full = q.send;
        full.nPktID = LPRB_SEND_PKTID_MAX;
        EXPECT_EQ(LPRBReceiverQuery(rx.p, &full, nullptr, 0), LPRB_E_INVAL);
        LPRB_SEND unknownId = q.send;
        // The count is left alone and just the first id changed, so the error comes from encoding
        // the field, not from the argument check.
        unknownId.rgPktID[0] = 0x02;
        EXPECT_EQ(LPRBReceiverQuery(rx.p, &unknownId, nullptr, 0), LPRB_E_ENCODE);

        // The list still names nosuch0 from the last refusal; with it the open below would fail.
        po.rgszIfName = nullptr;
        po.nIfName = 0;
        resp = nullptr;
        ASSERT_EQ(LPRBResponderOpen(&resp, &po), 0);
        EXPECT_EQ(LPRBResponderIface(resp, 2, &src), LPRB_E_INVAL);
        EXPECT_EQ(LPRBResponderStats(resp, nullptr), LPRB_E_INVAL);
        EXPECT_EQ(LPRBResponderSetRecord(resp, nullptr, nullptr), LPRB_E_INVAL);
        LPRBResponderClose(resp);

        EXPECT_EQ(std::memcmp(&src, &srcBefore, sizeof src), 0);
        EXPECT_EQ(std::memcmp(&st, &stBefore, sizeof st), 0);
    });
}

TEST(Discovery, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    for (int32_t code = LPRB_E_INVAL; code >= LPRB_E_JSON; --code) {
        const char *t = LPRBErrorText(code);
        ASSERT_NE(t, nullptr);
        EXPECT_STRNE(t, "unknown error") << code;
        texts.insert(t);
    }
    EXPECT_EQ(texts.size(), 15u);
    for (int32_t code : {0, 1, -16, -1000, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(LPRBErrorText(code), "unknown error") << code;
}

}  // namespace
