// The host record's layout, the field dictionary and its companion tables, the
// header and the query templates, checked against an independent listing.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "log_capture.h"
#include "packet_test_util.h"

namespace {

using lprb_test::LogCapture;

struct Member {
    const char *name;
    std::size_t offset;
    std::size_t size;
};
// Name, offset and size come from one token, so a list entry cannot name one member and measure
// another.
#define DM(m) \
    Member { #m, offsetof(LPRB_NASINFO, m), sizeof(LPRB_NASINFO::m) }

// Every member of the record in its listed order.
const std::vector<Member> kMembers = {
    DM(rgbReserved),  DM(szField11),     DM(szField19),    DM(szMacAddr),   DM(szField1A),
    DM(szField50),    DM(szField51),     DM(szField52),    DM(szField53),   DM(szField56),
    DM(szField57),    DM(szField58),     DM(szField59),    DM(szField5A),   DM(szField5B),
    DM(szField5C),    DM(szField5D),     DM(szField70),    DM(szField73),   DM(szFieldA2),
    DM(szFieldA1),    DM(szField17),     DM(szField2D),    DM(szField2E),   DM(szField2F),
    DM(szField2C),    DM(szField31),     DM(szField32),    DM(szField34),   DM(szField35),
    DM(szField36),    DM(szField37),     DM(szField39),    DM(szField43),   DM(szField44),
    DM(szField45),    DM(szField4A),     DM(szField77),    DM(szField7E),   DM(szField78),
    DM(szField7F),    DM(ulField54),     DM(ulField55),    DM(ulField10),   DM(ulField12),
    DM(ulField13),    DM(ulField14),     DM(ulField15),    DM(ulField16),   DM(ulField30),
    DM(ulField18),    DM(ulField1B),     DM(ulField1F),    DM(ulField1E),   DM(ulField75),
    DM(ulField76),    DM(ulReserved),    DM(ulFieldA7),    DM(ulField48),   DM(ulField49),
    DM(ulField7D),    DM(ulField71),     DM(ulFieldA4),    DM(ulFieldA0),   DM(ulFieldA3),
    DM(ulPktType),    DM(ulFieldA6),     DM(ulField33),    DM(ulField38),   DM(ulField40),
    DM(ulField41),    DM(ulField42),     DM(ulField47),    DM(ulField46),   DM(ulField60),
    DM(ulField74),    DM(ullFieldA5),    DM(ulField79),    DM(ulField7A),   DM(ulField80),
    DM(ulField7B),    DM(rgullServSupp), DM(rgullServRun), DM(ulField4D),   DM(ulFieldBA),
    DM(ulArrayCount), DM(rgszFieldBC),   DM(rgszFieldBD),  DM(rgszFieldBE), DM(rgszFieldBF),
    DM(szFieldC0),    DM(ulField90),
};
#undef DM

// Sizes of the record's texts as listed; every other member is an integer.
const std::vector<std::pair<std::string, std::size_t>> kTextSizes = {
    {"rgbReserved", 8},    {"szField11", 36},     {"szField19", 36},     {"szMacAddr", 36},
    {"szField1A", 1540},   {"szField50", 20},     {"szField51", 20},     {"szField52", 260},
    {"szField53", 260},    {"szField56", 128},    {"szField57", 128},    {"szField58", 128},
    {"szField59", 128},    {"szField5A", 128},    {"szField5B", 128},    {"szField5C", 4},
    {"szField5D", 4},      {"szField70", 68},     {"szField73", 12},     {"szFieldA2", 36},
    {"szFieldA1", 68},     {"szField17", 260},    {"szField2D", 260},    {"szField2E", 260},
    {"szField2F", 260},    {"szField2C", 1540},   {"szField31", 20},     {"szField32", 132},
    {"szField34", 12},     {"szField35", 260},    {"szField36", 260},    {"szField37", 36},
    {"szField39", 36},     {"szField43", 260},    {"szField44", 132},    {"szField45", 132},
    {"szField4A", 496},    {"szField77", 8},      {"szField7E", 8},      {"szField78", 48},
    {"szField7F", 48},     {"szFieldC0", 32},     {"ullFieldA5", 8},     {"rgullServSupp", 16},
    {"rgullServRun", 16},  {"rgszFieldBC", 2048}, {"rgszFieldBD", 2048}, {"rgszFieldBE", 2048},
    {"rgszFieldBF", 2048},
};

TEST(RecordLayout, MembersInListedOrderWithListedSizes) {
    // A member added to the list or removed from it must change this number too. It also ensures
    // that front() and back() below have something to return.
    ASSERT_EQ(kMembers.size(), 92u);
    for (std::size_t i = 1; i < kMembers.size(); ++i) {
        SCOPED_TRACE(kMembers[i].name);
        // The test is "not before the end of the previous member" and not equality, because
        // alignment may leave padding. An overlap or a swapped pair still fails: with rgbReserved
        // at 0 and 8 bytes long, szField11 may not start below 8.
        EXPECT_GE(kMembers[i].offset, kMembers[i - 1].offset + kMembers[i - 1].size);
    }
    EXPECT_EQ(kMembers.front().offset, 0u);
    // Padding after the last member is allowed as well, so the record may be larger than the end
    // of that member.
    EXPECT_LE(kMembers.back().offset + kMembers.back().size, sizeof(LPRB_NASINFO));
    for (const Member &m : kMembers) {
        SCOPED_TRACE(m.name);
        // Four bytes is the default for members that the size list does not name. That list also
        // holds the wider integers, such as ullFieldA5 with 8 bytes and rgullServSupp with 16.
        std::size_t want = 4;
        for (const auto &[name, size] : kTextSizes)
            if (name == m.name) want = size;
        EXPECT_EQ(m.size, want);
    }
}

TEST(RecordLayout, ArraysHoldThirtyTwoTextsOfSixtyFourBytes) {
    // The record is left unset because only addresses and sizes are used; sizeof does not read its
    // operand here.
    LPRB_NASINFO rec;
    for (const auto *arr :
         {&rec.rgszFieldBC, &rec.rgszFieldBD, &rec.rgszFieldBE, &rec.rgszFieldBF}) {
        // The loop holds pointers to whole arrays, so sizeof *arr is the full 2048 bytes and not a
        // pointer's size: 2048 / 64 = 32.
        EXPECT_EQ(sizeof *arr / sizeof(*arr)[0], 32u);
        EXPECT_EQ(sizeof(*arr)[0], 64u);
    }
    EXPECT_EQ(sizeof rec.rgullServSupp[0], 8u);
    EXPECT_EQ(sizeof rec.rgullServRun / sizeof rec.rgullServRun[0], 2u);
}

struct Row {
    uint32_t id, kind;
    std::size_t offset, size;
    uint32_t endian, require;
};
// The size is the whole member, including room for the terminator: szField11 gives 36, which lets
// the text reader accept at most 35 characters.
#define DT(id, m, req) \
    Row { id, FIELD_STRING, offsetof(LPRB_NASINFO, m), sizeof(LPRB_NASINFO::m), 0, req }
// Byte order is a parameter because integer rows differ in it: 0x10 is listed with 0 and 0x12 with
// 2.
#define DI(id, m, e, req) \
    Row { id, FIELD_INTEGER, offsetof(LPRB_NASINFO, m), sizeof(LPRB_NASINFO::m), e, req }
// One row describes one 8-byte word of an array member. Word 1 lies 8 bytes further on, so 0xb0
// and 0xb1 point to the two halves of rgullServSupp.
#define DW(id, m, w) \
    Row { id, FIELD_INTEGER, offsetof(LPRB_NASINFO, m) + 8 * (w), 8, 0, 0 }
// The size is that of one element, 64, and not the 2048 bytes of the member. The array codecs take
// this element width and step from the first element themselves.
#define DA(id, m) \
    Row { id, FIELD_ARRAY, offsetof(LPRB_NASINFO, m), 64, 0, 0 }
// The row exists so that the id can be found, but it names no member. Its offset of 0 carries no
// meaning and must not be taken for the first member.
#define DN(id) \
    Row { id, FIELD_NONE, 0, 0, 0, 0 }

// The dictionary as listed, row by row.
const std::vector<Row> kDictionary = {
    DI(0x01, ulPktType, 0, 0x1),
    DI(0x10, ulField10, 0, 0),
    DT(0x11, szField11, 0),
    DI(0x12, ulField12, 2, 0),
    DI(0x13, ulField13, 2, 0),
    DI(0x14, ulField14, 2, 0),
    DI(0x15, ulField15, 2, 0),
    DI(0x16, ulField16, 2, 0),
    DT(0x17, szField17, 0),
    DI(0x18, ulField18, 0, 0),
    DT(0x19, szField19, 0),
    DT(0x1a, szField1A, 0),
    DI(0x1b, ulField1B, 0, 0),
    DI(0x1e, ulField1E, 2, 0),
    DI(0x1f, ulField1F, 0, 0),
    DI(0x20, ulField10, 0, 0x4),
    DT(0x21, szField11, 0x8),
    DI(0x22, ulField12, 2, 0),
    DI(0x23, ulField13, 2, 0),
    DI(0x24, ulField14, 2, 0),
    DI(0x25, ulField15, 2, 0),
    DI(0x26, ulField16, 2, 0),
    DT(0x27, szField17, 0),
    DT(0x29, szField19, 0x10),
    DT(0x2a, szField1A, 0),
    DI(0x2b, ulField1B, 2, 0),
    DT(0x2c, szField2C, 0),
    DT(0x2d, szField2D, 0),
    DT(0x2e, szField2E, 0),
    DT(0x2f, szField2F, 0),
    DI(0x30, ulField30, 2, 0),
    DT(0x31, szField31, 0),
    DT(0x32, szField32, 0),
    DI(0x33, ulField33, 0, 0),
    DT(0x34, szField34, 0),
    DT(0x35, szField35, 0),
    DT(0x36, szField36, 0),
    DT(0x37, szField37, 0),
    DI(0x38, ulField38, 0, 0),
    DT(0x39, szField39, 0),
    DI(0x40, ulField40, 0, 0),
    DI(0x41, ulField41, 0, 0),
    DI(0x42, ulField42, 0, 0),
    DT(0x43, szField43, 0),
    DT(0x44, szField44, 0),
    DT(0x45, szField45, 0),
    DI(0x46, ulField46, 0, 0),
    DI(0x47, ulField47, 0, 0),
    DI(0x48, ulField48, 0, 0),
    DI(0x49, ulField49, 0, 0),
    DT(0x4a, szField4A, 0),
    DN(0x4b),
    DN(0x4c),
    DI(0x4d, ulField4D, 0, 0),
    DT(0x50, szField50, 0),
    DT(0x51, szField51, 0),
    DT(0x52, szField52, 0),
    DT(0x53, szField53, 0),
    DI(0x54, ulField54, 0, 0),
    DI(0x55, ulField55, 0, 0),
    DT(0x56, szField56, 0),
    DT(0x57, szField57, 0),
    DT(0x58, szField58, 0),
    DT(0x59, szField59, 0),
    DT(0x5a, szField5A, 0),
    DT(0x5b, szField5B, 0),
    DT(0x5c, szField5C, 0),
    DT(0x5d, szField5D, 0),
    DI(0x60, ulField60, 0, 0),
    DT(0x70, szField70, 0),
    DI(0x71, ulField71, 0, 0),
    DN(0x72),
    DT(0x73, szField73, 0),
    DI(0x74, ulField74, 0, 0),
    DI(0x75, ulField75, 0, 0),
    DI(0x76, ulField76, 0, 0),
    DT(0x77, szField77, 0),
    DT(0x78, szField78, 0),
    DI(0x79, ulField79, 0, 0),
    DI(0x7a, ulField7A, 0, 0),
    DI(0x7b, ulField7B, 0, 0),
    DT(0x7c, szMacAddr, 0),
    DI(0x7d, ulField7D, 0, 0),
    DT(0x7e, szField7E, 0),
    DT(0x7f, szField7F, 0),
    DI(0x80, ulField80, 0, 0),
    DI(0x90, ulField90, 0, 0),
    DI(0xa0, ulFieldA0, 0, 0),
    DT(0xa1, szFieldA1, 0),
    DT(0xa2, szFieldA2, 0),
    DI(0xa3, ulFieldA3, 0, 0),
    DI(0xa4, ulFieldA4, 0, 0x2),
    DI(0xa5, ullFieldA5, 0, 0),
    DI(0xa6, ulFieldA6, 0, 0),
    DI(0xa7, ulFieldA7, 0, 0),
    DW(0xb0, rgullServSupp, 0),
    DW(0xb1, rgullServSupp, 1),
    DW(0xb8, rgullServRun, 0),
    DW(0xb9, rgullServRun, 1),
    DI(0xba, ulFieldBA, 0, 0),
    DI(0xbb, ulArrayCount, 0, 0),
    DA(0xbc, rgszFieldBC),
    DA(0xbd, rgszFieldBD),
    DA(0xbe, rgszFieldBE),
    DA(0xbf, rgszFieldBF),
    DT(0xc0, szFieldC0, 0),
};
#undef DT
#undef DI
#undef DW
#undef DA
#undef DN

TEST(FieldDictionary, EveryRowAgreesWithTheMemberItNames) {
    // Both lengths are asserted before the loop, so the shared index stays inside both tables and
    // a surplus row on either side is noticed.
    ASSERT_EQ(kDictionary.size(), 106u);
    ASSERT_EQ(sizeof grgfieldAttribs / sizeof grgfieldAttribs[0], 106u);
    // Rows are matched by position, so the order of the dictionary is fixed as well as its
    // content. Two ids may name the same member, as 0x10 and 0x20 do with ulField10.
    for (std::size_t i = 0; i < kDictionary.size(); ++i) {
        const Row &want = kDictionary[i];
        const LPRB_FIELD_ATTR &got = grgfieldAttribs[i];
        SCOPED_TRACE(testing::Message() << "row " << i << " id 0x" << std::hex << want.id);
        EXPECT_EQ(got.ulPktID, want.id);
        EXPECT_EQ(got.ulType, want.kind);
        EXPECT_EQ(got.ulOffset, want.offset);
        EXPECT_EQ(got.ulSize, want.size);
        EXPECT_EQ(got.ulEndian, want.endian);
        EXPECT_EQ(got.ulRequire, want.require);
    }
}

TEST(FieldDictionary, EveryCarriedMemberHasAFieldAndReservedOnesHaveNone) {
    for (const Member &m : kMembers) {
        SCOPED_TRACE(m.name);
        bool carried = false;
        // A range test is needed because a row may start inside a member: 0xb1 begins 8 bytes into
        // rgullServSupp. FIELD_NONE rows are left out, since their offset of 0 would otherwise
        // make rgbReserved, the first member, look carried.
        for (const LPRB_FIELD_ATTR &row : grgfieldAttribs)
            if (row.ulType != FIELD_NONE && row.ulOffset >= m.offset &&
                row.ulOffset < m.offset + m.size)
                carried = true;
        // The name decides this, so rgbReserved and ulReserved must have no row, and a new member
        // with "Reserved" in its name would be held to the same rule.
        const bool reserved = std::string(m.name).find("Reserved") != std::string::npos;
        EXPECT_EQ(carried, !reserved);
    }
}

// The three readers fit the same pointer type, as do the three writers, so the compiler accepts a
// swapped pair. Checking the position, the kind and both pointers together catches it.
TEST(FieldDictionary, ParsersAreIndexedByKind) {
    EXPECT_EQ(grgfieldParsers[0].ulType, static_cast<uint32_t>(FIELD_STRING));
    EXPECT_EQ(grgfieldParsers[0].pfnRead, &LPRBPacketReadString);
    EXPECT_EQ(grgfieldParsers[0].pfnWrite, &LPRBPacketWriteString);
    EXPECT_EQ(grgfieldParsers[1].ulType, static_cast<uint32_t>(FIELD_INTEGER));
    EXPECT_EQ(grgfieldParsers[1].pfnRead, &LPRBPacketReadInteger);
    EXPECT_EQ(grgfieldParsers[1].pfnWrite, &LPRBPacketWriteInteger);
    EXPECT_EQ(grgfieldParsers[2].ulType, static_cast<uint32_t>(FIELD_ARRAY));
    EXPECT_EQ(grgfieldParsers[2].pfnRead, &LPRBPacketReadArray);
    EXPECT_EQ(grgfieldParsers[2].pfnWrite, &LPRBPacketWriteArray);
}

// The four arrays share one count: id 0xbb, which the dictionary places at ulArrayCount. The array
// writer needs this mapping and fails with -1 for an id that has none.
TEST(FieldDictionary, ArrayCountMapNamesTheCountFieldForEachArray) {
    const uint32_t arrays[] = {0xbc, 0xbd, 0xbe, 0xbf};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(grgFieldArrayCountMap[i].ulArrayPktID, arrays[i]);
        EXPECT_EQ(grgFieldArrayCountMap[i].ulCountPktID, 0xbbu);
    }
}

TEST(Templates, HeaderAndQueryTemplatesHoldTheirBytes) {
    using lprb_test::Bytes;
    // The later templates are built up from this one, so a change to the header bytes must show in
    // all of them. The size constants are checked separately because the copies below use fixed
    // lengths.
    const Bytes header = {0x12, 0x34, 0x56, 0x78, 'D', 'U', 'V', 'O'};
    EXPECT_EQ(LPRBHeaderSize, 8u);
    EXPECT_EQ(Bytes(stLPRBHeader, stLPRBHeader + 8), header);

    Bytes bare = header;
    lprb_test::AddRaw(bare, {0x00, 0x00});
    EXPECT_EQ(LPRBBroadCastSize, 10u);
    EXPECT_EQ(Bytes(stLPRBBroadCast, stLPRBBroadCast + 10), bare);

    Bytes v11 = header;
    // The twelve bytes added are two integer fields of 6 bytes each, an id, a length of 4 and the
    // value, which gives 8 + 6 + 6 = 20.
    lprb_test::AddRaw(v11,
                      {0x01, 0x04, 0x01, 0x00, 0x00, 0x00, 0xa4, 0x04, 0x00, 0x00, 0x02, 0x00});
    EXPECT_EQ(LPRBBroadCastSizeV11, 20u);
    EXPECT_EQ(Bytes(stLPRBBroadCastV11, stLPRBBroadCastV11 + 20), v11);

    Bytes zra = v11;
    // This template differs from the previous one in its last byte only, so the copy is changed in
    // that one place.
    zra.back() = 0x01;
    EXPECT_EQ(LPRBBroadCastSizeZRA20, 20u);
    EXPECT_EQ(Bytes(stLPRBBroadCastZRA20, stLPRBBroadCastZRA20 + 20), zra);
}

// The dictionary lookup, seen through the functions that use it: an id the
// dictionary holds is accepted by the send list (a FIELD_NONE row stores
// nothing); an id it lacks is named in "unknown PKT-ID" and skipped by the
// reader.
TEST(FieldDictionary, LookupFindsExactlyTheListedIds) {
    struct Case {
        // The ids not found lie in gaps between listed neighbours, such as 0x1c between 0x1b and
        // 0x1e, or beyond the last row at 0xc0. A lookup that settled for the nearest row would
        // fail on them.
        uint32_t id;
        bool found;
    } cases[] = {{0x72, true},  {0x4b, true},  {0x4c, true},  {0x01, true},
                 {0xc0, true},  {0x02, false}, {0x1c, false}, {0x28, false},
                 {0x3a, false}, {0x81, false}, {0xc1, false}, {0xff, false}};
    auto rec = lprb_test::NewRecord();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << c.id);
        LogCapture cap;
        // A new send list for each id keeps earlier entries from affecting the result. The record
        // is shared between the rows, as its content is not checked.
        LPRB_SEND send{};
        send.pnasInfo = rec.get();
        const uint32_t value = 7;
        EXPECT_EQ(LPRBSendPktIDSet(cap.log(), &send, c.id, &value, sizeof value), c.found ? 0 : -1);
        EXPECT_EQ(cap.count(LPRB_LOG_ERR, "unknown PKT-ID"), c.found ? 0 : 1) << cap.dump();

        lprb_test::Bytes pkt = lprb_test::BasicPacket();
        // The field is added with no value. The codecs accept length 0 and leave the member alone,
        // so the width of the field cannot cause a rejection and only the lookup matters.
        lprb_test::AddField(pkt, c.id, lprb_test::Bytes{});
        cap.clear();
        lprb_test::Read(cap.log(), pkt, rec.get());
        // These two ids are in the dictionary, yet the reader reports them as unknown because
        // their rows are FIELD_NONE. 0x72 has the same kind of row but must be read without that
        // message, so the kind alone does not decide it.
        const bool none = c.id == 0x4b || c.id == 0x4c;
        EXPECT_EQ(cap.count(LPRB_LOG_DEBUG, "unknown id"), (!c.found || none) ? 1 : 0)
            << cap.dump();
    }
}

}  // namespace
