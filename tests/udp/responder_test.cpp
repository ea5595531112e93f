// LPRBResponder* in a sandbox with two links: answers leave only by the link
// a query came from, copies of a query share one answer, a repeat gets one
// more, the rate stays capped under a flood, a second responder on the port
// is refused, and the answer socket takes nothing from listeners.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "discovery_test_util.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "sandbox.h"
#include "udp_test_util.h"

namespace {

using lprb_test::Sandbox;
using lprb_test::disc::Arrival;
using lprb_test::disc::Clock;
using lprb_test::disc::Drain;
using lprb_test::disc::Drive;
using lprb_test::disc::kLink0;
using lprb_test::disc::kLink1;
using lprb_test::disc::PeerSocket;
using lprb_test::disc::SendTo;
using std::chrono::milliseconds;

// Queries go to this port and answers to kAnswerPort. The answers' own source port is a third one,
// LPRB_CLIENT_PORT.
constexpr uint16_t kQueryPort = 19999;
constexpr uint16_t kAnswerPort = 11234;

// Owns one open responder together with the record it was given, so the record lives as long as
// the responder does. After a failed open p is null and rc holds the code.
struct Responder {
    LPRB_RESPONDER *p = nullptr;
    LPRB_NASINFO rec = lprb_test::disc::HostRecord("nas-one");
    explicit Responder(const std::vector<const char *> &names = {}, LPRB_LOG *log = nullptr) {
        LPRB_RESPONDER_OPTS o;
        LPRBResponderOptsInit(&o);
        o.usListenPort = kQueryPort;
        o.usAnswerPort = kAnswerPort;
        o.pnasInfo = &rec;
        o.rgszIfName = names.empty() ? nullptr : names.data();
        o.nIfName = static_cast<int32_t>(names.size());
        o.pLog = log;
        rc = LPRBResponderOpen(&p, &o);
    }
    ~Responder() { LPRBResponderClose(p); }
    // Although declared last, this is initialised before the constructor's body runs, so the
    // result stored there is not overwritten.
    int32_t rc = 0;
};

// A querier and an answer listener on the far side of each link.
struct FarSide {
    // Port 0 lets the system choose a source port for the queriers; the listeners need the fixed
    // port that answers are sent to. Any of the four may be negative, which ok() reports.
    int query0, query1, listen0, listen1;
    FarSide(Sandbox &sb)
        : query0(PeerSocket(sb, kLink0.peer, 0)),
          query1(PeerSocket(sb, kLink1.peer, 0)),
          listen0(PeerSocket(sb, kLink0.peer, kAnswerPort)),
          listen1(PeerSocket(sb, kLink1.peer, kAnswerPort)) {}
    ~FarSide() {
        for (int fd : {query0, query1, listen0, listen1})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return query0 >= 0 && query1 >= 0 && listen0 >= 0 && listen1 >= 0; }
    // Runs the responder for ms, collecting what each link hears, and
    // whatever came at the end.
    void Run(LPRB_RESPONDER *resp, int ms) {
        // Both listeners are drained while the responder runs, so the answers do not pile up in
        // the sockets.
        Drive(resp, ms, [&] {
            Drain(listen0, &on0);
            Drain(listen1, &on1);
        });
        // One more drain, for an answer sent after the callback's last turn.
        Drain(listen0, &on0);
        Drain(listen1, &on1);
    }
    // These grow from one Run to the next; a test that runs twice clears them in between.
    std::vector<Arrival> on0, on1;  // answers heard on each link
};

TEST(Responder, AnswersOnlyOnTheLinkTheQueryCameFrom) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        FarSide far(sb);
        ASSERT_TRUE(far.ok());
        Responder r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        EXPECT_EQ(LPRBResponderIface(r.p, 0, nullptr), 2);
        // Before the first query nothing is waiting to be sent, which is reported as -1.
        EXPECT_EQ(LPRBResponderTimeout(r.p), -1);

        ASSERT_TRUE(
            SendTo(far.query0, kLink0.broadcast, kQueryPort, lprb_test::disc::QueryPacket()));
        // The time is generous so that a second answer, or one on the wrong link, would be heard
        // as well.
        far.Run(r.p, 900);
        // References, not copies: clearing them further down empties the lists that the next Run
        // appends to.
        auto &on0 = far.on0;
        auto &on1 = far.on1;
        ASSERT_EQ(on0.size(), 1u);
        EXPECT_TRUE(on1.empty()) << "an answer left by the other link";
        EXPECT_EQ(on0[0].source, kLink0.here);
        // The answer does not leave from the port the query was sent to.
        EXPECT_EQ(on0[0].sourcePort, LPRB_CLIENT_PORT);
        // The MAC in the packet is that of the interface it left by; the second half of the test
        // expects the other link's from the same record.
        EXPECT_EQ(lprb_test::disc::MacField(on0[0].bytes), kLink0.mac);
        auto got = std::make_unique<LPRB_NASINFO>();
        ASSERT_GT(LPRBPacketRead(nullptr, on0[0].bytes.data(),
                                 static_cast<int32_t>(on0[0].bytes.size()), got.get()),
                  0);
        EXPECT_STREQ(got->szField11, "nas-one");

        // And the other way round.
        ASSERT_TRUE(
            SendTo(far.query1, kLink1.broadcast, kQueryPort, lprb_test::disc::QueryPacket()));
        on0.clear();
        on1.clear();
        far.Run(r.p, 900);
        EXPECT_TRUE(on0.empty());
        ASSERT_EQ(on1.size(), 1u);
        EXPECT_EQ(lprb_test::disc::MacField(on1[0].bytes), kLink1.mac);

        LPRB_STATS st;
        ASSERT_EQ(LPRBResponderStats(r.p, &st), 0);
        // One query on each link: both are counted as records, and each led to a single answer.
        EXPECT_EQ(st.ullRecords, 2u);
        EXPECT_EQ(st.ullSent, 2u);
    });
}

TEST(Responder, CopiesShareOneAnswerAndARepeatGetsOneMore) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        FarSide far(sb);
        ASSERT_TRUE(far.ok());
        Responder r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        const auto q = lprb_test::disc::QueryPacket();

        // Three copies at once (a querier's per-interface copies and more).
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendTo(far.query0, kLink0.here, kQueryPort, q));
        std::vector<Arrival> on0;
        // A full second, so that answers to the second and third copy would be heard, and so that
        // this answer no longer holds back those in the next part.
        Drive(r.p, 1000, [&] { Drain(far.listen0, &on0); });
        EXPECT_EQ(on0.size(), 1u);

        // A query, then the same query 150 ms later: two answers.
        on0.clear();
        ASSERT_TRUE(SendTo(far.query0, kLink0.here, kQueryPort, q));
        Drive(r.p, 150, [&] { Drain(far.listen0, &on0); });
        // By now the first answer may have gone out only shortly before, so the second can be held
        // back by the rate cap. The longer wait below leaves room for it.
        ASSERT_TRUE(SendTo(far.query0, kLink0.here, kQueryPort, q));
        Drive(r.p, 1500, [&] { Drain(far.listen0, &on0); });
        EXPECT_EQ(on0.size(), 2u);
    });
}

TEST(Responder, FloodStaysUnderTheRateCap) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        FarSide far(sb);
        ASSERT_TRUE(far.ok());
        Responder r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        const auto q = lprb_test::disc::QueryPacket();
        std::vector<Arrival> on0, on1;
        // Taken before the first query is sent, so the delay measured from it can only be too
        // long, not too short.
        const auto start = Clock::now();
        Drive(r.p, 2000, [&] {
            // Results are not checked, as a query lost in the flood changes nothing.
            for (int i = 0; i < 5; ++i) SendTo(far.query0, kLink0.here, kQueryPort, q);
            Drain(far.listen0, &on0);
            Drain(far.listen1, &on1);
        });
        Drain(far.listen0, &on0);
        EXPECT_TRUE(on1.empty());
        // At most 4 a second (2 s, plus the first), and the flood does get answers.
        EXPECT_GE(on0.size(), 3u);
        EXPECT_LE(on0.size(), 9u);
        // Four a second means 250 ms apart; 200 leaves room for timing noise on the receiving
        // side.
        for (size_t i = 1; i < on0.size(); ++i)
            EXPECT_GE(on0[i].at - on0[i - 1].at, milliseconds(200))
                << "answers " << i - 1 << ", " << i;
        // Even the first answer must not be immediate: the responder waits a little before it
        // replies.
        if (!on0.empty()) {
            EXPECT_GE(on0[0].at - start, milliseconds(15));
        }
    });
}

TEST(Responder, NamedInterfaceIgnoresTheOthers) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        FarSide far(sb);
        ASSERT_TRUE(far.ok());
        Responder r({"lp0"});
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        EXPECT_EQ(LPRBResponderIface(r.p, 0, nullptr), 1);
        // Sent to the host's own address on the other link, so the query does reach the host and
        // only its arrival interface rules it out.
        ASSERT_TRUE(SendTo(far.query1, kLink1.here, kQueryPort, lprb_test::disc::QueryPacket()));
        far.Run(r.p, 700);
        auto &on0 = far.on0;
        auto &on1 = far.on1;
        EXPECT_TRUE(on0.empty());
        EXPECT_TRUE(on1.empty());
        LPRB_STATS st;
        ASSERT_EQ(LPRBResponderStats(r.p, &st), 0);
        // The query is accounted for as ignored, which tells it apart from one that never arrived.
        EXPECT_EQ(st.ullIgnored, 1u);
        EXPECT_EQ(st.ullSent, 0u);
    });
}

TEST(Responder, AnnounceGoesOutOfEveryInterfaceOnce) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        FarSide far(sb);
        ASSERT_TRUE(far.ok());
        Responder r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        const auto first = lprb_test::disc::Clock::now();
        EXPECT_EQ(LPRBResponderAnnounce(r.p), 2);
        // Straight again: within the cap, so scheduled, not sent. Each call
        // reads the interfaces afresh; on a loaded machine the second may
        // come after the cap has passed, and then it goes at once.
        const int32_t again = LPRBResponderAnnounce(r.p);
        const auto took = lprb_test::disc::Clock::now() - first;
        if (again == 0) {
            EXPECT_GE(LPRBResponderTimeout(r.p), 0);
        } else {
            EXPECT_EQ(again, 2);
            EXPECT_GE(took, milliseconds(250)) << "sent again within the cap";
        }
        far.Run(r.p, 600);
        auto &on0 = far.on0;
        auto &on1 = far.on1;
        ASSERT_EQ(on0.size(), 2u);
        ASSERT_EQ(on1.size(), 2u);
        EXPECT_GE(on0[1].at - on0[0].at, milliseconds(200));
        EXPECT_EQ(lprb_test::disc::MacField(on0[0].bytes), kLink0.mac);
        EXPECT_EQ(lprb_test::disc::MacField(on1[0].bytes), kLink1.mac);
        EXPECT_EQ(LPRBResponderTimeout(r.p), -1);
    });
}

TEST(Responder, SecondResponderOnThePortIsRefused) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &) {
        Responder first;
        ASSERT_EQ(first.rc, 0) << LPRBErrorText(first.rc);
        // The first responder is still open at this point. Two responders cannot share the port,
        // since a unicast query would reach only one of them.
        Responder second;
        EXPECT_EQ(second.rc, LPRB_E_ADDRINUSE);
        EXPECT_EQ(second.p, nullptr);
    });
}

// The answer socket shares the client port with scanners and daemons on
// the host; what is sent to that port must still reach them.
TEST(Responder, AnswerSocketTakesNothingFromListeners) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        const int sender = PeerSocket(sb, kLink0.peer, 0);
        ASSERT_GE(sender, 0);
        const auto a = lprb_test::disc::AnswerPacket("02:00:00:00:00:77", "x");
        // Unicasts to the port, over the link and on loopback: all reach
        // the listener.
        auto expectAllReach = [&](int listener) {
            for (int i = 0; i < 5; ++i) {
                ASSERT_TRUE(SendTo(sender, kLink0.here, LPRB_CLIENT_PORT, a));
                ASSERT_TRUE(lprb_test::SendToLoopback(LPRB_CLIENT_PORT, a));
            }
            std::vector<Arrival> got;
            lprb_test::disc::DrainAtLeast(listener, 10, &got);
            EXPECT_EQ(got.size(), 10u);
        };
        // A listener there before the responder, and one that comes after.
        const int before = PeerSocket(sb, "", LPRB_CLIENT_PORT);
        ASSERT_GE(before, 0);
        Responder r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        {
            SCOPED_TRACE("listener bound before the responder");
            expectAllReach(before);
        }
        ::close(before);
        const int after = PeerSocket(sb, "", LPRB_CLIENT_PORT);
        ASSERT_GE(after, 0);
        {
            SCOPED_TRACE("listener bound after the responder");
            expectAllReach(after);
        }
        ::close(after);
        ::close(sender);
    });
}

TEST(Responder, RecordsThatDoNotFitAPacketAreRefused) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &) {
        Responder r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        auto rec = std::make_unique<LPRB_NASINFO>(lprb_test::disc::HostRecord("big"));
        // 65 fields: the long text in 7 pieces and 58 more copies of 0x11.
        LPRB_SEND send{};
        send.pnasInfo = rec.get();
        // The final 0 ends the argument list. Two ids here and 62 more below give 64 entries, and
        // the MAC field brings the packet to 65, one too many.
        LPRBSendPktIDAdd(nullptr, &send, 0x01u, 0xa4u, 0u);
        for (int i = 0; i < 62; ++i) LPRBSendPktIDAdd(nullptr, &send, 0x11u, 0u);
        EXPECT_EQ(LPRBResponderSetRecord(r.p, rec.get(), &send), LPRB_E_ENCODE);
        // 64 with the MAC: accepted.
        send.nPktID = 63;
        EXPECT_EQ(LPRBResponderSetRecord(r.p, rec.get(), &send), 0);
        // Bytes: 40 texts of 250 characters exceed 8192.
        std::memset(rec->szField52, 'x', 250);
        // Keeps the first two ids. The 40 texts make 42 entries, well within the field limit, so
        // it is the size that is refused: 40 * (2 + 250) = 10080 bytes.
        send.nPktID = 2;
        for (int i = 0; i < 40; ++i) LPRBSendPktIDAdd(nullptr, &send, 0x52u, 0u);
        EXPECT_EQ(LPRBResponderSetRecord(r.p, rec.get(), &send), LPRB_E_ENCODE);

        LPRB_RESPONDER_OPTS o;
        LPRBResponderOptsInit(&o);
        // The responder above still holds kQueryPort; on the same port this open could fail for
        // that reason instead.
        o.usListenPort = kQueryPort + 1;
        o.pnasInfo = rec.get();
        o.plprbSend = &send;
        // A non-null value that is only compared, to show that a failed open leaves the caller's
        // pointer alone.
        LPRB_RESPONDER *p = reinterpret_cast<LPRB_RESPONDER *>(&o);
        EXPECT_EQ(LPRBResponderOpen(&p, &o), LPRB_E_ENCODE);
        EXPECT_EQ(p, reinterpret_cast<LPRB_RESPONDER *>(&o)) << "written on failure";
    });
}

// Without a send list the answer carries the record's non-empty members.
TEST(Responder, DefaultFieldsAreTheNonEmptyMembers) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        FarSide far(sb);
        ASSERT_TRUE(far.ok());
        Responder r;
        ASSERT_EQ(r.rc, 0) << LPRBErrorText(r.rc);
        auto rec = std::make_unique<LPRB_NASINFO>(lprb_test::disc::HostRecord("nas-two"));
        std::snprintf(rec->szField1A, sizeof rec->szField1A, "%s", std::string(600, 'l').c_str());
        rec->ulField54 = 7;
        rec->rgullServSupp[1] = 1;
        rec->ulArrayCount = 1;
        std::snprintf(rec->rgszFieldBC[0], sizeof rec->rgszFieldBC[0], "disk0");
        std::snprintf(rec->szMacAddr, sizeof rec->szMacAddr, "ignored");
        ASSERT_EQ(LPRBResponderSetRecord(r.p, rec.get(), nullptr), 0);
        ASSERT_EQ(LPRBResponderAnnounce(r.p), 2);
        std::vector<Arrival> on0;
        lprb_test::disc::DrainAtLeast(far.listen0, 1, &on0);
        ASSERT_EQ(on0.size(), 1u);
        std::vector<lprb_test::Field> fields;
        std::string why;
        ASSERT_TRUE(lprb_test::SplitPacket(on0[0].bytes, &fields, &why)) << why;
        std::vector<int> ids;
        for (const auto &f : fields) ids.push_back(f.id);
        EXPECT_EQ(ids, (std::vector<int>{0x01, 0xa4, 0x11, 0x2a, 0x72, 0x72, 0x54, 0xb0, 0xb1, 0xbb,
                                         0xbc, 0x7c}));
        auto got = std::make_unique<LPRB_NASINFO>();
        ASSERT_GT(LPRBPacketRead(nullptr, on0[0].bytes.data(),
                                 static_cast<int32_t>(on0[0].bytes.size()), got.get()),
                  0);
        EXPECT_EQ(std::string(got->szField1A), std::string(600, 'l'));
        EXPECT_STREQ(got->szMacAddr, kLink0.mac);
        EXPECT_EQ(got->rgullServSupp[1], 1u);
    });
}

}  // namespace
