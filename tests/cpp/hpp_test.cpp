// The C++ API over the C library: Record and its accessors, ServiceSet and
// TextArray, encode/decode, Result, and Scanner/Responder on a sandbox LAN.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lanprobe.hpp"
#include "sandbox.h"

namespace {

using lanprobe::Record;
using lanprobe::ServiceSet;
using Clock = std::chrono::steady_clock;

// A setter that returns true has stored the whole text with its NUL; one that returns false has
// left the member as it was. So each refusal below is followed by a read that must still give the
// earlier text.
TEST(CppRecord, TextsAreBoundedByTheirMember) {
    Record r;
    EXPECT_TRUE(r.szField11().empty());
    EXPECT_TRUE(r.set_szField11("host-1"));
    EXPECT_EQ(r.szField11(), "host-1");
    EXPECT_STREQ(r.raw().szField11, "host-1");

    // A member filled to the last byte (no NUL) is read up to its end only.
    std::memset(r.raw().szField5C, 'x', sizeof r.raw().szField5C);
    EXPECT_EQ(r.szField5C(), std::string(sizeof r.raw().szField5C, 'x'));

    // Too long for the member with its NUL, or holding a NUL: refused, unchanged.
    const std::string fits(sizeof r.raw().szField11 - 1, 'a');
    EXPECT_TRUE(r.set_szField11(fits));
    EXPECT_FALSE(r.set_szField11(fits + "b"));
    EXPECT_EQ(r.szField11(), fits);
    // The explicit length 3 matters: built from the literal alone, the view would stop at the NUL
    // and hold just "a", which fits.
    EXPECT_FALSE(r.set_szField11(std::string_view("a\0b", 3)));
    EXPECT_EQ(r.szField11(), fits);
    // A shorter text clears what the longer one left.
    EXPECT_TRUE(r.set_szField11("z"));
    EXPECT_EQ(r.raw().szField11[1], '\0');
    // The text before this one was sizeof - 1 letters long, so index sizeof - 2 held its last 'a'.
    // A setter that wrote "z" and a single NUL would pass the check on index 1 and fail here.
    EXPECT_EQ(r.raw().szField11[sizeof r.raw().szField11 - 2], '\0');
}

TEST(CppRecord, ServicesFollowTheLibrarysBitmap) {
    Record r;
    // The ids sit at both ends of the range 0 to 127 and on both sides of 64, where an error in
    // splitting an id into word and bit would show. 128 is the first id that insert refuses.
    ServiceSet s{0, 63, 64, 127};
    EXPECT_FALSE(s.insert(128));
    r.set_rgullServSupp(s);
    for (uint32_t id : {0u, 63u, 64u, 127u})
        EXPECT_EQ(LPRBNasinfoServSuppGet(nullptr, &r.raw(), id), 1) << id;
    EXPECT_EQ(LPRBNasinfoServSuppGet(nullptr, &r.raw(), 1), 0);

    // Now the other direction: the C functions set the bits and the C++ view reads them, so both
    // sides have to agree on where an id lives.
    LPRBNasinfoServRunSet(nullptr, &r.raw(), 5);
    LPRBNasinfoServRunSet(nullptr, &r.raw(), 100);
    // begin() and end() come from two separate calls, which works only while iterators from
    // different calls on the same record can be compared.
    std::vector<uint32_t> ids(r.services_running().begin(), r.services_running().end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{5, 100}));
    EXPECT_EQ(r.services_running().size(), 2u);
    EXPECT_FALSE(r.services_running().contains(128));

    // Removing 63 must leave its neighbour 64 alone, and the iteration still has to run in
    // ascending order.
    s.erase(63);
    EXPECT_FALSE(s.contains(63));
    EXPECT_EQ(std::vector<uint32_t>(s.begin(), s.end()), (std::vector<uint32_t>{0, 64, 127}));
    EXPECT_TRUE(ServiceSet().empty());
}

// The array view shows as many elements as ulArrayCount says, up to LPRB_ARRAY_ELEMS, whatever
// slots were written. Writing a slot does not raise the count, so a caller has to set both.
TEST(CppRecord, TextArraysAreCountedAndClamped) {
    Record r;
    EXPECT_TRUE(r.set_rgszFieldBC(0, "a"));
    EXPECT_TRUE(r.set_rgszFieldBC(1, "b"));
    EXPECT_FALSE(r.set_rgszFieldBC(LPRB_ARRAY_ELEMS, "c"));
    EXPECT_TRUE(r.rgszFieldBC().empty());  // nothing counted yet
    r.set_ulArrayCount(2);
    std::vector<std::string_view> got(r.rgszFieldBC().begin(), r.rgszFieldBC().end());
    EXPECT_EQ(got, (std::vector<std::string_view>{"a", "b"}));
    r.set_ulArrayCount(1000);  // a count from the wire is not trusted
    EXPECT_EQ(r.rgszFieldBC().size(), static_cast<size_t>(LPRB_ARRAY_ELEMS));
    // Index 31 lies inside the clamped view but was never written, so it reads as an empty text.
    EXPECT_EQ(r.rgszFieldBC()[31], "");
}

TEST(CppRecord, MacTexts) {
    EXPECT_TRUE(lanprobe::is_mac_text("02:00:00:00:01:0a"));
    EXPECT_TRUE(lanprobe::is_mac_text("AA:bb:CC:dd:EE:ff"));
    // Each text breaks the form in its own way: nothing at all, five groups, a trailing colon,
    // dashes, a letter that is no hex digit, and groups of the wrong width. The last has 17
    // characters and five colons just like a good one, so counting either would not catch it.
    for (std::string_view bad : {"", "02:00:00:00:01", "02:00:00:00:01:0a:", "02-00-00-00-01-0a",
                                 "02:00:00:00:01:0g", "020:00:00:00:01:0"})
        EXPECT_FALSE(lanprobe::is_mac_text(bad)) << bad;
}

// One record with numbers, short texts, a long text, a service set and a counted array. The tests
// below compare with these literals, such as "host-1" and the length 600, so a change here must be
// made there too.
Record Sample() {
    Record r;
    r.set_ulPktType(2);
    r.set_ulFieldA4(7);
    r.set_szField11("host-1");
    r.set_szField19("198.18.1.2");
    r.set_szMacAddr("02:00:00:00:01:01");
    r.set_szField1A(std::string(600, 'L'));  // the long text travels in pieces
    r.set_szFieldC0("c0");
    r.set_ullFieldA5(0x0102030405060708ull);
    r.set_rgullServSupp({1, 2, 100});
    r.set_rgszFieldBD(0, "x");
    r.set_rgszFieldBD(1, "y");
    // Matches the two elements written at 0 and 1; with the count left at 0 they would not be seen
    // as part of the array.
    r.set_ulArrayCount(2);
    return r;
}

TEST(CppCodec, EncodeDecodeRoundTrip) {
    const Record r = Sample();
    const std::vector<uint32_t> ids = lanprobe::ids_of(r);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], 0x01u);
    EXPECT_EQ(ids[1], 0xa4u);
    auto bytes = lanprobe::encode(r, ids);
    ASSERT_TRUE(bytes) << bytes.error().text();
    auto back = lanprobe::decode(*bytes);
    ASSERT_TRUE(back) << back.error().text();
    // Comparing whole records also tests ids_of: a field that Sample() sets but the id list left
    // out would come back unset and break the equality.
    EXPECT_TRUE(*back == r);
    EXPECT_EQ(back->szField1A().size(), 600u);
    EXPECT_EQ(back->services_supported(), (ServiceSet{1, 2, 100}));

    // Into a caller's buffer: exactly as long, or refused when shorter.
    std::vector<unsigned char> buf(bytes->size());
    auto n = lanprobe::encode(r, ids, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, bytes->size());
    EXPECT_EQ(buf, *bytes);
    // One byte too short, and filled with 0xee so that even a partial write before the refusal
    // would show.
    std::vector<unsigned char> shorter(bytes->size() - 1, 0xee);
    auto refused = lanprobe::encode(r, ids, shorter);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LPRB_E_ENCODE);
    EXPECT_EQ(shorter, std::vector<unsigned char>(bytes->size() - 1, 0xee));  // untouched
}

TEST(CppCodec, RefusalsCarryACodeAndAText) {
    const Record r = Sample();
    struct Case {
        const char *what;
        std::vector<uint32_t> ids;
        int32_t code;
    };
    // The last two cases start with 0x01 and 0xa4, which encode well in the round trip above, so
    // the third id is what gets refused. An empty or overlong list is reported as a bad argument,
    // not as an encoding failure.
    const Case cases[] = {
        {"no ids", {}, LPRB_E_INVAL},
        {"more ids than a send list holds", std::vector<uint32_t>(LPRB_SEND_PKTID_MAX + 1, 0x11),
         LPRB_E_INVAL},
        {"an id the dictionary lacks", {0x01, 0xa4, 0x02}, LPRB_E_ENCODE},
        {"an array without elements", {0x01, 0xa4, 0xbc}, LPRB_E_ENCODE},
    };
    for (const Case &c : cases) {
        auto e = lanprobe::encode(r, c.ids);
        ASSERT_FALSE(e) << c.what;
        EXPECT_EQ(e.error().code(), c.code) << c.what;
        EXPECT_NE(std::strlen(e.error().text()), 0u) << c.what;
    }

    auto template_ = lanprobe::decode(std::span(stLPRBBroadCastV11, LPRBBroadCastSizeV11));
    ASSERT_TRUE(template_);
    EXPECT_EQ(template_->packet_type(), 1u);
    // These go in as text views, where the template above was a byte span. They are an empty
    // input, four bytes, and the other broadcast template, which decode refuses although it
    // accepts the V11 one.
    for (std::string_view bad :
         {std::string_view(), std::string_view("DUVO"),
          std::string_view(reinterpret_cast<const char *>(stLPRBBroadCast), LPRBBroadCastSize)}) {
        auto d = lanprobe::decode(bad);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), LPRB_E_INVAL);
    }
}

// A default-constructed object has nothing open. Its calls must report that through an error or an
// empty result, and its handle is -1, which poll() ignores.
TEST(CppObjects, ClosedObjectsRefuseEveryCall) {
    lanprobe::Scanner s;
    EXPECT_FALSE(s);
    EXPECT_EQ(s.native_handle(), -1);
    EXPECT_FALSE(s.process());
    EXPECT_FALSE(s.query());
    EXPECT_FALSE(s.stats());
    EXPECT_TRUE(s.interfaces().empty());
    EXPECT_FALSE(s.next_timeout().has_value());
    lanprobe::Responder r;
    EXPECT_FALSE(r);
    EXPECT_EQ(r.native_handle(), -1);
    EXPECT_FALSE(r.process());
    EXPECT_FALSE(r.next_timeout());
    EXPECT_FALSE(r.announce());
    EXPECT_FALSE(r.set_record(Sample()));
    EXPECT_EQ(r.process().error(), LPRB_E_INVAL);
}

TEST(CppObjects, BadArgumentsAreRefused) {
    EXPECT_FALSE(lanprobe::scan(std::chrono::milliseconds(0)));
    lanprobe::ScanOptions none;
    none.max_hosts = 0;
    EXPECT_FALSE(lanprobe::scan(std::chrono::seconds(1), none));
    lprb_test::SandboxSpec setup;  // loopback only: nothing opened reaches the machine
    LPRB_SANDBOX(setup, [](lprb_test::Sandbox &) {
        auto noop = [](const Record &, const lanprobe::Source &) {};
        const std::string_view unknown[] = {"nosuchif0"};
        lanprobe::ScannerOptions so;
        so.interfaces = unknown;
        auto s = lanprobe::Scanner::open(noop, so);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), LPRB_E_NOIFACE);
        // Cleared so that the bad address is the one fault left; with the unknown interface still
        // listed, the open could fail for that reason again.
        so.interfaces = {};
        so.bind_address = "not-an-address";
        auto b = lanprobe::Scanner::open(noop, so);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), LPRB_E_ADDR);
        // With no interface up, a scanner listens all the same (a daemon may
        // start before the network); its query has nowhere to go.
        auto idle = lanprobe::Scanner::open(noop);
        ASSERT_TRUE(idle) << idle.error().text();
        EXPECT_TRUE(idle->interfaces().empty());
        auto q = idle->query();
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error(), LPRB_E_NOUSABLE);
        // Unlike the scanner, which opens without an interface and fails at the query, a responder
        // already fails at open.
        auto r = lanprobe::Responder::open(Sample(), {}, lanprobe::ResponderOptions{});
        ASSERT_FALSE(r);  // no interface to answer on
        EXPECT_EQ(r.error(), LPRB_E_NOUSABLE);
    });
}

// Before: destroying a Scanner inside its own callback freed the receiver
// and the callback under the running process() (a use after free under
// ASan). It is safe now: nothing more is handed on, and the callback object
// lives until it returns. A nested process() is refused with LPRB_E_BUSY.
TEST(CppObjects, ScannerDestroyedInsideItsCallbackIsSafe) {
    lprb_test::SandboxSpec setup;  // loopback only
    LPRB_SANDBOX(setup, [](lprb_test::Sandbox &) {
        std::optional<lanprobe::Scanner> scanner;
        int handed = 0;
        int32_t nested = 0;
        std::string kept;
        lanprobe::ScannerOptions so;
        so.port = 11299;
        so.bind_address = "127.0.0.1";
        auto opened = lanprobe::Scanner::open(
            [&, capture = std::string("still here")](const Record &, const lanprobe::Source &) {
                ++handed;
                auto again = scanner->process();
                nested = again ? 0 : again.error().code();
                scanner.reset();  // destroys the scanner, and this callable with it
                kept = capture;   // ... yet its captures live until it returns
            },
            so);
        ASSERT_TRUE(opened) << opened.error().text();
        scanner.emplace(std::move(*opened));
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(11299);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Record rec;
        rec.set_ulPktType(2);
        rec.set_ulFieldA4(7);
        rec.set_szMacAddr("02:00:00:00:00:09");
        const uint32_t ids[] = {0x01, 0xa4, 0x7c};
        const auto bytes = lanprobe::encode(rec, ids);
        ASSERT_TRUE(bytes) << bytes.error().text();
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(::sendto(fd, bytes->data(), bytes->size(), 0,
                               reinterpret_cast<const sockaddr *>(&to), sizeof to),
                      static_cast<ssize_t>(bytes->size()));
        ::close(fd);
        pollfd p{scanner->native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        auto r = scanner->process();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, 1);
        EXPECT_EQ(handed, 1);
        EXPECT_EQ(nested, LPRB_E_BUSY);
        EXPECT_EQ(kept, "still here");
        EXPECT_FALSE(scanner.has_value());
    });
}

// One veth: the scanner here on lan1 (198.18.1.1), a responder on the far
// side (198.18.1.2, MAC 02:00:00:00:01:01), both driven by one poll loop.
TEST(CppObjects, ScannerFindsAResponderInOneLoop) {
    lprb_test::SandboxSpec setup;
    lprb_test::VethSpec v;
    v.name = "lan1";
    v.peer = "peer1";
    v.address = "198.18.1.1/24";
    v.peerAddress = "198.18.1.2/24";
    v.mac = "02:00:00:00:00:01";
    v.peerMac = "02:00:00:00:01:01";
    setup.veths = {v};
    LPRB_SANDBOX(setup, [](lprb_test::Sandbox &sb) {
        Record host = Sample();
        // Sample() carries the same MAC as the far interface. Emptied here, it has to be filled in
        // by the responder, or the check of h.record.mac() below would prove nothing.
        host.set_szMacAddr("");
        int queries = 0;
        std::string queryIf;
        // Declared after queries and queryIf, which its callback holds by reference, so it is
        // destroyed before them. It also has to outlive the InPeer block that opens it.
        lanprobe::Responder responder;
        // Opened in the far side's namespace, its socket stays there.
        sb.InPeer("peer1", [&] {
            auto r = lanprobe::Responder::open(host, {},
                                               [&](const Record &q, const lanprobe::Source &src) {
                                                   ++queries;
                                                   queryIf = std::string(src.if_name());
                                                   EXPECT_EQ(q.packet_type(), 1u);
                                               });
            ASSERT_TRUE(r) << r.error().text();
            responder = std::move(*r);
        });
        // A failed ASSERT inside the lambda leaves just that lambda, so the outcome is tested
        // again before the responder is used.
        ASSERT_TRUE(responder);
        std::vector<lanprobe::Host> heard;
        auto opened = lanprobe::Scanner::open([&](const Record &rec, const lanprobe::Source &src) {
            heard.push_back({rec, src});
        });
        ASSERT_TRUE(opened) << opened.error().text();
        lanprobe::Scanner scanner = std::move(*opened);  // moves keep the callback
        ASSERT_EQ(scanner.interfaces().size(), 1u);
        EXPECT_EQ(scanner.interfaces()[0].if_name(), "lan1");
        ASSERT_TRUE(scanner.query());

        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (heard.empty() && Clock::now() < deadline) {
            auto due = responder.next_timeout();
            ASSERT_TRUE(due);
            int timeout = 100;
            // The result has two layers: due says that the call worked, *due whether a timer is
            // pending. A pending 40 gives a wait of 40, a pending 250 is cut to 100, and with none
            // the wait stays 100.
            if (*due) timeout = std::min(timeout, static_cast<int>((*due)->count()));
            pollfd p[2] = {{scanner.native_handle(), POLLIN, 0},
                           {responder.native_handle(), POLLIN, 0}};
            ASSERT_GE(poll(p, 2, timeout), 0);
            // process() runs after a timeout as well, not just on POLLIN: work that falls due by
            // time has no datagram to wake the loop.
            ASSERT_TRUE(responder.process());
            ASSERT_TRUE(scanner.process());
        }
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(queries, 1);
        EXPECT_EQ(queryIf, "peer1");
        const lanprobe::Host &h = heard[0];
        EXPECT_EQ(h.record.mac(), "02:00:00:00:01:01");  // the answering interface's MAC
        EXPECT_EQ(h.record.szField11(), "host-1");
        EXPECT_EQ(h.record.szField1A().size(), 600u);
        EXPECT_EQ(h.source.address_text(), "198.18.1.2");
        EXPECT_EQ(h.source.if_name(), "lan1");
        EXPECT_GT(h.source.if_index(), 0);
        auto st = scanner.stats();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->ullRecords, 1u);
    });
}

// Two veths, a responder on the far side of each (MACs 02:00:00:00:01:01
// and :02), served by a thread: scan()'s count and macs reach the blocking
// scan, and what it did not get comes back as incomplete.
TEST(CppScan, CountAndMacsEndTheScanOrComeBackIncomplete) {
    lprb_test::SandboxSpec setup;
    for (int i = 1; i <= 2; ++i) {
        lprb_test::VethSpec v;
        v.name = "lan" + std::to_string(i);
        v.peer = "peer" + std::to_string(i);
        v.address = "198.18." + std::to_string(i) + ".1/24";
        v.peerAddress = "198.18." + std::to_string(i) + ".2/24";
        v.mac = "02:00:00:00:00:0" + std::to_string(i);
        v.peerMac = "02:00:00:00:01:0" + std::to_string(i);
        setup.veths.push_back(v);
    }
    LPRB_SANDBOX(setup, [](lprb_test::Sandbox &sb) {
        Record host = Sample();
        host.set_szMacAddr("");
        std::vector<lanprobe::Responder> responders;
        for (const char *peer : {"peer1", "peer2"}) {
            sb.InPeer(peer, [&] {
                auto r = lanprobe::Responder::open(host, {}, lanprobe::ResponderOptions{});
                ASSERT_TRUE(r) << r.error().text();
                responders.push_back(std::move(*r));
            });
        }
        ASSERT_EQ(responders.size(), 2u);
        std::atomic<bool> stop{false};
        std::thread serve([&] {
            while (!stop) {
                pollfd p[2] = {{responders[0].native_handle(), POLLIN, 0},
                               {responders[1].native_handle(), POLLIN, 0}};
                (void)poll(p, 2, 10);
                for (auto &r : responders) (void)r.process();
            }
        });
        struct Case {
            const char *what;
            int32_t count;
            std::vector<std::string_view> macs;
            std::chrono::milliseconds limit;
            size_t hosts;
            int32_t incomplete;
        };
        const Case cases[] = {
            {"count of every host", 2, {}, std::chrono::seconds(20), 2, 0},
            {"count beyond the hosts", 3, {}, std::chrono::milliseconds(800), 2, LPRB_E_TIMEOUT},
            {"both MACs",
             0,
             {"02:00:00:00:01:02", "02:00:00:00:01:01"},
             std::chrono::seconds(20),
             2,
             0},
            {"a MAC that never answers",
             0,
             {"02:00:00:00:01:02", "02:00:00:00:01:09"},
             std::chrono::milliseconds(800),
             2,
             LPRB_E_TIMEOUT},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            lanprobe::ScanOptions o;
            o.count = c.count;
            o.macs = c.macs;
            const auto start = Clock::now();
            auto r = lanprobe::scan(c.limit, o);
            const auto took = Clock::now() - start;
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->incomplete, c.incomplete);
            EXPECT_EQ(r->complete(), c.incomplete == 0);
            ASSERT_EQ(r->hosts.size(), c.hosts);
            EXPECT_EQ(r->hosts[0].record.mac(), "02:00:00:00:01:01");  // sorted by MAC
            EXPECT_EQ(r->hosts[1].source.if_name(), "lan2");
            // Ended by what it waited for, long before the limit; or by the
            // limit, with a generous margin.
            if (c.incomplete == 0)
                EXPECT_LT(took, std::chrono::seconds(10));
            else
                EXPECT_LT(took, c.limit + std::chrono::seconds(3));
        }
        stop = true;
        serve.join();
    });
}

}  // namespace
