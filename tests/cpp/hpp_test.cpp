// The C++ API over the C library: Record and its accessors, ServiceSet and
// TextArray, encode/decode, Result, and Scanner/Responder on a sandbox LAN.
#include "lanprobe.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using lanprobe::Record;
using lanprobe::ServiceSet;
using Clock = std::chrono::steady_clock;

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
    EXPECT_FALSE(r.set_szField11(std::string_view("a\0b", 3)));
    EXPECT_EQ(r.szField11(), fits);
    // A shorter text clears what the longer one left.
    EXPECT_TRUE(r.set_szField11("z"));
    EXPECT_EQ(r.raw().szField11[1], '\0');
    EXPECT_EQ(r.raw().szField11[sizeof r.raw().szField11 - 2], '\0');
}

TEST(CppRecord, ServicesFollowTheLibrarysBitmap) {
    Record r;
    ServiceSet s{0, 63, 64, 127};
    EXPECT_FALSE(s.insert(128));
    r.set_rgullServSupp(s);
    for (uint32_t id : {0u, 63u, 64u, 127u})
        EXPECT_EQ(LPRBNasinfoServSuppGet(nullptr, &r.raw(), id), 1) << id;
    EXPECT_EQ(LPRBNasinfoServSuppGet(nullptr, &r.raw(), 1), 0);

    LPRBNasinfoServRunSet(nullptr, &r.raw(), 5);
    LPRBNasinfoServRunSet(nullptr, &r.raw(), 100);
    std::vector<uint32_t> ids(r.services_running().begin(), r.services_running().end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{5, 100}));
    EXPECT_EQ(r.services_running().size(), 2u);
    EXPECT_FALSE(r.services_running().contains(128));

    s.erase(63);
    EXPECT_FALSE(s.contains(63));
    EXPECT_EQ(std::vector<uint32_t>(s.begin(), s.end()), (std::vector<uint32_t>{0, 64, 127}));
    EXPECT_TRUE(ServiceSet().empty());
}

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
    EXPECT_EQ(r.rgszFieldBC()[31], "");
}

TEST(CppRecord, MacTexts) {
    EXPECT_TRUE(lanprobe::is_mac_text("02:00:00:00:01:0a"));
    EXPECT_TRUE(lanprobe::is_mac_text("AA:bb:CC:dd:EE:ff"));
    for (std::string_view bad : {"", "02:00:00:00:01", "02:00:00:00:01:0a:", "02-00-00-00-01-0a",
                                 "02:00:00:00:01:0g", "020:00:00:00:01:0"})
        EXPECT_FALSE(lanprobe::is_mac_text(bad)) << bad;
}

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
    EXPECT_TRUE(*back == r);
    EXPECT_EQ(back->szField1A().size(), 600u);
    EXPECT_EQ(back->services_supported(), (ServiceSet{1, 2, 100}));

    // Into a caller's buffer: exactly as long, or refused when shorter.
    std::vector<unsigned char> buf(bytes->size());
    auto n = lanprobe::encode(r, ids, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, bytes->size());
    EXPECT_EQ(buf, *bytes);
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
    for (std::string_view bad :
         {std::string_view(), std::string_view("DUVO"),
          std::string_view(reinterpret_cast<const char *>(stLPRBBroadCast), LPRBBroadCastSize)}) {
        auto d = lanprobe::decode(bad);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), LPRB_E_INVAL);
    }
}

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
    });
}

}  // namespace
