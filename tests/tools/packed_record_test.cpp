// A packed host record unpacks to the same bytes, and is small for what
// answers carry.
#include "packed_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using lprb_tools::PackedRecord;

std::unique_ptr<LPRB_NASINFO> Zeroed() {
    auto rec = std::make_unique<LPRB_NASINFO>();
    std::memset(rec.get(), 0, sizeof *rec);
    return rec;
}

void ExpectRoundTrip(const LPRB_NASINFO &rec, const char *what) {
    const PackedRecord packed(rec);
    auto back = std::make_unique<LPRB_NASINFO>();
    std::memset(back.get(), 0xa5, sizeof *back);  // Unpack writes every byte
    packed.Unpack(*back);
    EXPECT_EQ(std::memcmp(&rec, back.get(), sizeof rec), 0) << what;
}

TEST(PackedRecord, UnpacksToTheSameBytes) {
    auto rec = Zeroed();
    ExpectRoundTrip(*rec, "all zero");
    EXPECT_EQ(PackedRecord(*rec).size(), 0u);

    auto *p = reinterpret_cast<unsigned char *>(rec.get());
    const size_t n = sizeof *rec;
    // Non-zero bytes at both ends, and zero gaps of every length around the
    // run header's break-even point.
    p[0] = 1;
    p[n - 1] = 2;
    size_t at = 100;
    for (size_t gap = 1; gap <= 9; ++gap) {
        p[at] = 0x9b;
        at += gap + 1;
    }
    p[at] = 0x7f;
    ExpectRoundTrip(*rec, "sparse bytes");

    std::memset(rec.get(), 0xff, n);
    ExpectRoundTrip(*rec, "every byte set");

    // Alternating byte and zero: many short runs.
    for (size_t i = 0; i < n; ++i) p[i] = (i % 2) != 0 ? 0 : static_cast<unsigned char>(i | 1);
    ExpectRoundTrip(*rec, "alternating");
}

TEST(PackedRecord, SizeFollowsWhatWasFilledIn) {
    auto rec = Zeroed();
    rec->ulPktType = 2;
    rec->ulFieldA4 = 0x00020000;
    std::snprintf(rec->szMacAddr, sizeof rec->szMacAddr, "02:4c:50:00:00:01");
    std::snprintf(rec->szField11, sizeof rec->szField11, "host-1");
    std::memset(rec->szField1A, 'x', sizeof rec->szField1A - 1);
    const PackedRecord packed(*rec);
    EXPECT_GE(packed.size(), sizeof rec->szField1A - 1);
    EXPECT_LT(packed.size(), sizeof rec->szField1A + 128);
    ExpectRoundTrip(*rec, "typical answer");

    // Equal bytes, equal packs; one byte apart, not.
    auto other = Zeroed();
    std::memcpy(other.get(), rec.get(), sizeof *rec);
    EXPECT_TRUE(PackedRecord(*other) == packed);
    other->szField11[0] = 'H';
    EXPECT_FALSE(PackedRecord(*other) == packed);
}

}  // namespace
