// Service bitmaps: bit placement, refusals, and how the words travel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lanprobe.h"
#include "log_capture.h"
#include "packet_test_util.h"

namespace {

using lprb_test::IsArgMessage;
using lprb_test::LogCapture;

// Each test body runs once per row of this table, so both bitmaps get identical checks. `words`
// yields the array the row's functions act on, and `other` the array they must leave alone. A
// function wired to the wrong member therefore fails on both.
struct Bitmap {
    const char *name;
    int32_t (*get)(const LPRB_LOG *, const LPRB_NASINFO *, uint32_t);
    int32_t (*set)(const LPRB_LOG *, LPRB_NASINFO *, uint32_t);
    int32_t (*clear)(const LPRB_LOG *, LPRB_NASINFO *);
    uint64_t *(*words)(LPRB_NASINFO &);
    uint64_t *(*other)(LPRB_NASINFO &);
};

// The rows mirror each other: what is `words` in one is `other` in the second. The lambdas capture
// nothing, which is what lets them convert to plain function pointers.
const Bitmap kBitmaps[] = {
    {"supported", LPRBNasinfoServSuppGet, LPRBNasinfoServSuppSet, LPRBNasinfoServSuppClear,
     [](LPRB_NASINFO &r) { return r.rgullServSupp; },
     [](LPRB_NASINFO &r) { return r.rgullServRun; }},
    {"running", LPRBNasinfoServRunGet, LPRBNasinfoServRunSet, LPRBNasinfoServRunClear,
     [](LPRB_NASINFO &r) { return r.rgullServRun; },
     [](LPRB_NASINFO &r) { return r.rgullServSupp; }},
};

TEST(ServiceBitmaps, SetPlacesExactlyOneBit) {
    // An id maps to word id / 64 and bit id % 64, so 69 lands in word 1 at bit 5. The ids 31, 32,
    // 63 and 64 straddle the 32-bit and 64-bit edges; a shift done in 32 bits would already fail
    // at 32.
    struct Case {
        uint32_t id;
        uint64_t word0, word1;
    } cases[] = {{0, 1, 0},           {5, 1ull << 5, 0}, {31, 1ull << 31, 0}, {32, 1ull << 32, 0},
                 {63, 1ull << 63, 0}, {64, 0, 1},        {69, 0, 1ull << 5},  {127, 0, 1ull << 63}};
    for (const Bitmap &b : kBitmaps) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << b.name << " " << c.id);
            // A fresh record per id keeps the bit of the previous case out of the exact word
            // comparison.
            auto rec = lprb_test::NewRecord();
            LogCapture cap;
            EXPECT_EQ(b.set(cap.log(), rec.get(), c.id), 0);
            EXPECT_EQ(b.words(*rec)[0], c.word0);
            EXPECT_EQ(b.words(*rec)[1], c.word1);
            EXPECT_EQ(b.other(*rec)[0], 0u);
            EXPECT_EQ(b.other(*rec)[1], 0u);
            // Reading back every id shows that get answers exactly 0 or 1, not the masked word,
            // which for id 5 would be 32.
            for (uint32_t id = 0; id < LPRB_SERVICE_MAX; ++id)
                EXPECT_EQ(b.get(cap.log(), rec.get(), id), id == c.id ? 1 : 0) << id;
            EXPECT_TRUE(cap.messages().empty());
        }
    }
}

TEST(ServiceBitmaps, SetKeepsOtherBitsAndClearTouchesOneBitmapOnly) {
    for (const Bitmap &b : kBitmaps) {
        SCOPED_TRACE(b.name);
        auto rec = lprb_test::NewRecord();
        // Nonzero patterns in the neighbouring bitmap make a stray set or clear visible; with
        // zeros there, a wrong clear would pass.
        b.other(*rec)[0] = 0x1234;
        b.other(*rec)[1] = 0x5678;
        b.words(*rec)[0] = 0xf0;
        EXPECT_EQ(b.set(nullptr, rec.get(), 1), 0);
        // Id 100 is bit 36 of word 1 (100 - 64). Setting it twice must leave it set, which a
        // toggle would not. Id 1 turns 0xf0 into 0xf2.
        EXPECT_EQ(b.set(nullptr, rec.get(), 100), 0);
        EXPECT_EQ(b.set(nullptr, rec.get(), 100), 0);
        EXPECT_EQ(b.words(*rec)[0], 0xf2u);
        EXPECT_EQ(b.words(*rec)[1], 1ull << 36);
        EXPECT_EQ(b.clear(nullptr, rec.get()), 0);
        EXPECT_EQ(b.words(*rec)[0], 0u);
        EXPECT_EQ(b.words(*rec)[1], 0u);
        EXPECT_EQ(b.other(*rec)[0], 0x1234u);
        EXPECT_EQ(b.other(*rec)[1], 0x5678u);
    }
}

TEST(ServiceBitmaps, Refusals) {
    for (const Bitmap &b : kBitmaps) {
        SCOPED_TRACE(b.name);
        auto rec = lprb_test::NewRecord();
        // 128 is the first id out of range, and 0xffffffff would slip under the limit if it were
        // compared as a signed -1. Clear takes no id, so only get and set are tried, giving two
        // messages per id.
        for (uint32_t id : {128u, 129u, 0xffffffffu}) {
            LogCapture cap;
            EXPECT_EQ(b.get(cap.log(), rec.get(), id), -1);
            EXPECT_EQ(b.set(cap.log(), rec.get(), id), -1);
            ASSERT_EQ(cap.messages().size(), 2u);
            for (const auto &m : cap.messages()) {
                EXPECT_EQ(m.level, LPRB_LOG_ERR);
                EXPECT_TRUE(IsArgMessage(m.text, "nasinfo", "LPRB_SERVICE_MAX > id")) << m.text;
            }
        }
        // Comparing the whole record shows that a refused set wrote nothing, neither in the
        // bitmaps nor in any other member.
        LPRB_NASINFO zero{};
        EXPECT_EQ(std::memcmp(rec.get(), &zero, sizeof zero), 0);

        LogCapture cap;
        EXPECT_EQ(b.get(cap.log(), nullptr, 1), -1);
        EXPECT_EQ(b.set(cap.log(), nullptr, 1), -1);
        EXPECT_EQ(b.clear(cap.log(), nullptr), -1);
        EXPECT_EQ(b.get(cap.log(), nullptr, 500), -1);  // the record is tested first
        ASSERT_EQ(cap.messages().size(), 4u);
        for (const auto &m : cap.messages())
            EXPECT_TRUE(IsArgMessage(m.text, "nasinfo", "((void *)0) != pnasInfo")) << m.text;
        EXPECT_EQ(b.get(nullptr, nullptr, 1), -1);
    }
}

TEST(ServiceBitmaps, WordsTravelLeastSignificantByteFirst) {
    auto rec = lprb_test::NewRecord();
    ASSERT_EQ(LPRBNasinfoServSuppSet(nullptr, rec.get(), 9), 0);
    ASSERT_EQ(LPRBNasinfoServSuppSet(nullptr, rec.get(), 64 + 63), 0);
    // Id 9 is bit 1 of byte 1 (0x02), id 127 the top bit of byte 7 in the second word (0x80), and
    // id 8 bit 0 of byte 1 (0x01).
    ASSERT_EQ(LPRBNasinfoServRunSet(nullptr, rec.get(), 8), 0);
    lprb_test::Send s(rec.get());
    s.Ids({0x01, 0xa4});
    // The two ids listed above plus the four added here account for the six fields checked below.
    ASSERT_EQ(LPRBSendPktIDAddServ(nullptr, &s.send, 1, 1), 4);
    const auto pkt = lprb_test::WritePacket(nullptr, s.send);
    const auto fields = lprb_test::Fields(pkt);
    ASSERT_EQ(fields.size(), 6u);
    using lprb_test::Bytes;
    EXPECT_EQ(fields[2].id, 0xb0u);
    EXPECT_EQ(fields[2].value, (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(fields[3].id, 0xb1u);
    EXPECT_EQ(fields[3].value, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}));
    EXPECT_EQ(fields[4].id, 0xb8u);
    EXPECT_EQ(fields[4].value, (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(fields[5].id, 0xb9u);
    // A word with no bit set still travels, as eight zero bytes.
    EXPECT_EQ(fields[5].value, Bytes(8, 0));

    auto back = lprb_test::NewRecord();
    ASSERT_GT(lprb_test::Read(nullptr, pkt, back.get()), 0);
    for (uint32_t id = 0; id < LPRB_SERVICE_MAX; ++id) {
        EXPECT_EQ(LPRBNasinfoServSuppGet(nullptr, back.get(), id), id == 9 || id == 127 ? 1 : 0);
        EXPECT_EQ(LPRBNasinfoServRunGet(nullptr, back.get(), id), id == 8 ? 1 : 0);
    }
}

}  // namespace
