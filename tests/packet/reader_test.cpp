// The packet reader: header check, field walk, long text, arrays, unknown
// ids, the field limit, the szFieldC0 copy and the completeness checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "log_capture.h"
#include "packet_test_util.h"

namespace {

using lprb_test::AddField;
using lprb_test::AddRaw;
using lprb_test::BasicPacket;
using lprb_test::Bytes;
using lprb_test::IsArgMessage;
using lprb_test::LE32;
using lprb_test::LogCapture;
using lprb_test::Read;

// Matches "packet:", at least one digit, one space and then exactly `rest`. The digits are a
// source line number, so skipping them keeps the tests independent of where the reader logs from.
bool IsPacketMessage(const std::string &text, const std::string &rest) {
    if (!text.starts_with("packet:")) return false;
    std::size_t pos = 7, digits = 0;
    // The cast matters because isdigit is undefined for negative char values.
    while (pos + digits < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[pos + digits])))
        ++digits;
    return digits > 0 && text.substr(pos + digits) == " " + rest;
}

// The messages of one level without their "packet:<line> " prefix; a message
// without that prefix is kept whole so that the comparison fails.
std::vector<std::string> Bodies(const LogCapture &cap, int level) {
    std::vector<std::string> out;
    for (const std::string &t : cap.texts(level)) {
        // 7 is the length of "packet:", so `pos` starts on the first digit and stays at 7 when the
        // prefix or the number is absent.
        std::size_t pos = 7;
        while (t.starts_with("packet:") && pos < t.size() &&
               std::isdigit(static_cast<unsigned char>(t[pos])))
            ++pos;
        // `pos > 7` demands at least one digit, and the size test has to come before `t[pos]` is
        // read. The +1 drops the single space after the number.
        out.push_back(pos > 7 && pos < t.size() && t[pos] == ' ' ? t.substr(pos + 1) : t);
    }
    return out;
}

// Builds the text the reader logs for an id it does not know. Offsets count from the first byte
// after the 8-byte header, so a field that follows the two of BasicPacket starts at 12.
std::string UnknownId(unsigned id, int offset) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "unknown id: [0x%02X] at offset (%d)\n", id, offset);
    return buf;
}

// Compares raw bytes, so a write to any member shows, including members no test names. The static
// zero record is built once and stays off the stack.
bool IsZero(const LPRB_NASINFO &rec) {
    static const LPRB_NASINFO zero{};
    return std::memcmp(&rec, &zero, sizeof zero) == 0;
}

// Each test gets a new fixture, hence a zeroed record and an empty capture. Inside one test both
// carry over between calls, which is why loops that count messages call cap_.clear() first.
class PacketRead : public ::testing::Test {
protected:
    std::unique_ptr<LPRB_NASINFO> rec_ = lprb_test::NewRecord();
    LogCapture cap_;
};

TEST_F(PacketRead, Refusals) {
    // Each row breaks one precondition and keeps the other two valid, so the logged condition can
    // only come from the argument under test.
    struct Case {
        const unsigned char *in;
        int32_t cb;
        LPRB_NASINFO *rec;
        const char *condition;
    } cases[] = {
        {nullptr, 20, rec_.get(), "((void *)0) != szPKTInput"},
        {stLPRBBroadCastV11, -1, rec_.get(), "0 <= cbPKTInput"},
        {stLPRBBroadCastV11, 20, nullptr, "NULL != pnasinfoOutput"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        cap_.clear();
        // A nonzero fill tells an untouched record from a cleared one; on a zeroed record the last
        // check would hold either way.
        std::memset(rec_.get(), 0x77, sizeof *rec_);
        EXPECT_EQ(LPRBPacketRead(cap_.log(), c.in, c.cb, c.rec), 0);
        ASSERT_EQ(cap_.messages().size(), 1u) << cap_.dump();
        EXPECT_EQ(cap_.messages()[0].level, LPRB_LOG_ERR);
        EXPECT_TRUE(IsArgMessage(cap_.messages()[0].text, "packet", c.condition));
        EXPECT_EQ(rec_->ulPktType, 0x77777777u);  // refused before the record is cleared
    }
}

TEST_F(PacketRead, ShortOrForeignDatagramsAreDroppedSilently) {
    Bytes bad = BasicPacket();
    bad[7] = 'X';
    Bytes badMagic = BasicPacket();
    badMagic[0] = 0x21;
    // In order: nothing at all, half a header, a header with no fields, then a wrong last and a
    // wrong first header byte. The bare header is dropped without the "Basic" message that a
    // packet with too few fields gets.
    const Bytes cases[] = {Bytes{}, Bytes(stLPRBHeader, stLPRBHeader + 4), lprb_test::Header(), bad,
                           badMagic};
    for (const Bytes &pkt : cases) {
        SCOPED_TRACE(pkt.size());
        std::memset(rec_.get(), 0x77, sizeof *rec_);
        // data() of an empty vector may be null, and a null input is refused with a logged error.
        // Passing another pointer with size 0 tests the length instead.
        const unsigned char *data = pkt.empty() ? stLPRBHeader : pkt.data();
        EXPECT_EQ(LPRBPacketRead(cap_.log(), data, static_cast<int32_t>(pkt.size()), rec_.get()),
                  0);
        EXPECT_TRUE(cap_.messages().empty()) << cap_.dump();
        EXPECT_TRUE(IsZero(*rec_));  // cleared whatever follows
    }
}

TEST_F(PacketRead, QueryTemplatesDecode) {
    struct Case {
        const unsigned char *pkt;
        uint32_t size;
        uint32_t a4;
    } cases[] = {{stLPRBBroadCastV11, LPRBBroadCastSizeV11, 0x00020000},
                 {stLPRBBroadCastZRA20, LPRBBroadCastSizeZRA20, 0x01020000}};
    for (const Case &c : cases) {
        // The stale fill must be gone after decoding, which the IsZero check below relies on.
        std::memset(rec_.get(), 0x77, sizeof *rec_);
        EXPECT_EQ(LPRBPacketRead(cap_.log(), c.pkt, static_cast<int32_t>(c.size), rec_.get()), 12);
        EXPECT_EQ(rec_->ulPktType, 1u);
        EXPECT_EQ(rec_->ulFieldA4, c.a4);
        // Once the two expected members are reset, the rest must be zero, so the template set
        // nothing else.
        rec_->ulPktType = 0;
        rec_->ulFieldA4 = 0;
        EXPECT_TRUE(IsZero(*rec_));
        EXPECT_TRUE(cap_.messages().empty()) << cap_.dump();
    }
}

TEST_F(PacketRead, BareTemplateFailsBasicCheck) {
    // Ten bytes leave two after the header, read as an id 0 field. It is reported and skipped, and
    // the completeness check then finds neither required field.
    EXPECT_EQ(LPRBPacketRead(cap_.log(), stLPRBBroadCast, 10, rec_.get()), 0);
    const auto debug = cap_.texts(LPRB_LOG_DEBUG);
    ASSERT_EQ(debug.size(), 2u) << cap_.dump();
    EXPECT_TRUE(IsPacketMessage(debug[0], UnknownId(0, 0))) << debug[0];
    EXPECT_TRUE(IsPacketMessage(debug[1], "Basic is not satifsfied\n")) << debug[1];
    EXPECT_TRUE(cap_.texts(LPRB_LOG_ERR).empty());
}

TEST_F(PacketRead, RequireBits) {
    // The number in a netsetting message is the mask of ids collected: 0x01 gives 0x1, 0xa4 gives
    // 0x2, 0x20 gives 0x4, 0x21 gives 0x8 and 0x29 gives 0x10. Without 0x29 that makes 1 + 2 + 4 +
    // 8 = 0xF, and without 0x20 it makes 0x1B. The twins 0x10, 0x11 and 0x19 add no bit, so 0x3
    // remains.
    struct Case {
        const char *name;
        uint32_t pktType;
        std::vector<unsigned> extra;  // network-settings ids added
        bool withA4;
        bool accepted;
        const char *message;  // expected message, level given by `level`
        int level;
    } cases[] = {
        {"type 1 basic", 1, {}, true, true, nullptr, 0},
        {"0xa4 missing", 1, {}, false, false, "Basic is not satifsfied\n", LPRB_LOG_DEBUG},
        {"type 3 complete", 3, {0x20, 0x21, 0x29}, true, true, nullptr, 0},
        {"type 3 without 0x29",
         3,
         {0x20, 0x21},
         true,
         false,
         "not enough fields for netsetting 0xF\n",
         LPRB_LOG_ERR},
        {"type 3 without 0x20",
         3,
         {0x21, 0x29},
         true,
         false,
         "not enough fields for netsetting 0x1B\n",
         LPRB_LOG_ERR},
        {"type 3 with twins 0x10 0x11 0x19 only",
         3,
         {0x10, 0x11, 0x19},
         true,
         false,
         "not enough fields for netsetting 0x3\n",
         LPRB_LOG_ERR},
        {"type 3 without 0xa4",
         3,
         {0x20, 0x21, 0x29},
         false,
         false,
         "Basic is not satifsfied\n",
         LPRB_LOG_DEBUG},
        {"type 2 needs no netsetting ids", 2, {}, true, true, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cap_.clear();
        Bytes pkt = lprb_test::Header();
        AddField(pkt, 0x01, LE32(c.pktType));
        if (c.withA4) AddField(pkt, 0xa4, LE32(5));
        for (unsigned id : c.extra) {
            // These two ids hold 4-byte integers and the rest text. A value of the wrong width
            // would be refused and its bytes decoded as further fields, adding messages of their
            // own.
            if (id == 0x20 || id == 0x10)
                AddField(pkt, id, LE32(9));
            else
                AddField(pkt, id, std::string("t"));
        }
        const int32_t r = Read(cap_.log(), pkt, rec_.get());
        if (c.accepted) {
            // An accepted packet returns the number of field bytes consumed, without the 8-byte
            // header.
            EXPECT_EQ(r, static_cast<int32_t>(pkt.size() - 8));
            EXPECT_TRUE(cap_.messages().empty()) << cap_.dump();
        } else {
            EXPECT_EQ(r, 0);
            // Exactly one message also fixes the order of the checks: type 3 without 0xa4 stops at
            // the basic check and never reaches the netsetting one.
            ASSERT_EQ(cap_.messages().size(), 1u) << cap_.dump();
            EXPECT_EQ(cap_.messages()[0].level, c.level);
            EXPECT_TRUE(IsPacketMessage(cap_.messages()[0].text, c.message)) << cap_.dump();
        }
    }
}

TEST_F(PacketRead, SixtyFourFieldsAtMost) {
    for (bool unknownExtra : {false, true}) {
        SCOPED_TRACE(unknownExtra);
        Bytes pkt = BasicPacket();
        // Two basic fields and these 62 reach the limit of 64 exactly. The repeated id overwrites
        // its member, so the last value, 61, stays.
        for (int i = 0; i < 62; ++i) AddField(pkt, 0x10, LE32(i));
        cap_.clear();
        EXPECT_EQ(Read(cap_.log(), pkt, rec_.get()), static_cast<int32_t>(pkt.size() - 8));
        EXPECT_EQ(rec_->ulField10, 61u);
        EXPECT_TRUE(cap_.messages().empty());

        // The 65th field rejects the whole packet, known or not. An unknown one is still reported
        // first, which gives two messages with the limit message last.
        AddField(pkt, unknownExtra ? 0x02 : 0x10, LE32(99));
        cap_.clear();
        EXPECT_EQ(Read(cap_.log(), pkt, rec_.get()), 0);
        const auto debug = cap_.texts(LPRB_LOG_DEBUG);
        ASSERT_EQ(debug.size(), unknownExtra ? 2u : 1u) << cap_.dump();
        EXPECT_TRUE(IsPacketMessage(debug.back(), "Maybe some virus try to hack me\n"));
    }
    // Continuation pieces and refused values count too.
    Bytes pkt = BasicPacket();
    // 2 + 63 = 65 fields, one over the limit, although all the pieces go into a single text.
    for (int i = 0; i < 63; ++i) AddField(pkt, 0x72, std::string("p"));
    cap_.clear();
    EXPECT_EQ(Read(cap_.log(), pkt, rec_.get()), 0);
    EXPECT_EQ(cap_.count(LPRB_LOG_DEBUG, "Maybe some virus try to hack me"), 1);
}

TEST_F(PacketRead, RefusedValueAdvancesByTheIdByteOnly) {
    // 0x01 with a 2-byte value: not stored, bit 0x1 still collected; the next
    // id is read from its length byte (0x02, unknown, length 1, skipped).
    Bytes pkt = lprb_test::Header();
    // The walk goes from offset 0 to 1 after the refusal, then past id 0x02 with its one value
    // byte to 1 + 2 + 1 = 4, where 0xa4 starts. The packet is still accepted because the type's
    // bit was collected without its value.
    AddRaw(pkt, {0x01, 0x02, 0x01, 0x00});
    AddField(pkt, 0xa4, LE32(7));
    EXPECT_EQ(Read(cap_.log(), pkt, rec_.get()), static_cast<int32_t>(pkt.size() - 8));
    EXPECT_EQ(rec_->ulPktType, 0u);
    EXPECT_EQ(rec_->ulFieldA4, 7u);
    const auto debug = cap_.texts(LPRB_LOG_DEBUG);
    ASSERT_EQ(debug.size(), 1u) << cap_.dump();
    EXPECT_TRUE(IsPacketMessage(debug[0], UnknownId(0x02, 1)));
}

TEST_F(PacketRead, MalformedValuesLeaveTheMemberAndDecodingGoesOn) {
    struct Case {
        const char *name;
        Bytes field;
        std::vector<std::string> debug;
    } cases[] = {
        // 4 characters for a 4-byte text: refused; the length byte 0x04 is
        // then read as an id, its "length" 'a' runs past the end, and so on.
        {"text too long for its member",
         {0x5c, 0x04, 'a', 'b', 'c', 'd'},
         {UnknownId(0x04, 13), UnknownId('b', 15)}},
        // 8 bytes into a 4-byte member: refused; the length byte 0x08 is an id
        // with one value byte, then 3 is an id with four.
        {"integer of the wrong width",
         {0x10, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
         {UnknownId(0x08, 13), UnknownId(0x03, 16)}},
    };
    // In the first row the walk visits offsets 12, 13, 15 and 17, where 'd' stands alone as the
    // last byte and ends it without a message. In the second it visits 12, 13 and 16, and the four
    // value bytes of id 3 end exactly at the packet's end. The 4-byte text member refuses four
    // characters because the terminator needs a byte too.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cap_.clear();
        Bytes pkt = BasicPacket();
        pkt.insert(pkt.end(), c.field.begin(), c.field.end());
        // The result is not compared because the rows differ: the first stops one byte short of
        // the end, the second consumes everything.
        Read(cap_.log(), pkt, rec_.get());
        EXPECT_EQ(rec_->szField5C[0], 0);
        EXPECT_EQ(rec_->ulField10, 0u);
        EXPECT_EQ(Bodies(cap_, LPRB_LOG_DEBUG), c.debug) << cap_.dump();
    }
}

TEST_F(PacketRead, LongTextJoinsPiecesAndRestartsOnANewFirstPiece) {
    Bytes pkt = BasicPacket();
    AddField(pkt, 0x2a, std::string("abc"));
    AddField(pkt, 0x72, std::string("def"));
    EXPECT_GT(Read(cap_.log(), pkt, rec_.get()), 0);
    EXPECT_STREQ(rec_->szField1A, "abcdef");

    // The earlier pieces are still in the packet, so one read sees "abc", "def" and then "xy". A
    // 0x2a field starts the text over, while 0x72 appends to what is there.
    AddField(pkt, 0x2a, std::string("xy"));
    EXPECT_GT(Read(cap_.log(), pkt, rec_.get()), 0);
    EXPECT_STREQ(rec_->szField1A, "xy");

    // A piece that arrives first simply starts the text.
    Bytes lone = BasicPacket();
    AddField(lone, 0x72, std::string("solo"));
    // An empty piece adds nothing and does not end the text, so the "!" after it is still
    // appended.
    AddField(lone, 0x72, std::string(""));
    AddField(lone, 0x72, std::string("!"));
    EXPECT_GT(Read(cap_.log(), lone, rec_.get()), 0);
    EXPECT_STREQ(rec_->szField1A, "solo!");
    EXPECT_TRUE(cap_.messages().empty()) << cap_.dump();
}

TEST_F(PacketRead, LongTextStopsAt1535Characters) {
    // The writer's pieces of a 1539-character text: the seventh piece (9
    // characters) would pass 1535 and is refused; decoding resumes at its
    // length byte (id 0x09, unknown) and the rest is skipped as unknown ids.
    auto src = lprb_test::NewRecord();
    src->ulPktType = 1;
    // The text splits into six pieces of 255 characters (1530) and one of 9. Those last nine are
    // 0x81, which is an unknown id and, read as a length of 129, runs past the end. Every pair is
    // therefore skipped by two bytes and cannot decode as a real field.
    for (int i = 0; i < 1539; ++i)
        src->szField1A[i] = static_cast<char>(i < 1530 ? 'a' + i % 26 : 0x81);
    lprb_test::Send s(src.get());
    s.Ids({0x01, 0xa4, 0x2a});
    const Bytes pkt = lprb_test::WritePacket(nullptr, s.send);
    // Header, the two integer fields, the characters, and two bytes of id and length for each of
    // the seven pieces.
    ASSERT_EQ(pkt.size(), 8u + 12 + 1539 + 14);
    EXPECT_EQ(Read(cap_.log(), pkt, rec_.get()), static_cast<int32_t>(pkt.size() - 8));
    EXPECT_EQ(std::string(rec_->szField1A), std::string(src->szField1A, 1530));
    // Each full piece takes 2 + 255 = 257 bytes. The +1 steps over the refused piece's id byte,
    // since decoding resumes right after it.
    const int at = 12 + 6 * 257 + 1;  // the seventh piece's length byte
    const std::vector<std::string> want = {UnknownId(0x09, at), UnknownId(0x81, at + 2),
                                           UnknownId(0x81, at + 4), UnknownId(0x81, at + 6),
                                           UnknownId(0x81, at + 8)};
    EXPECT_EQ(Bodies(cap_, LPRB_LOG_DEBUG), want) << cap_.dump();

    // Exactly 1535 characters arrive whole.
    src->szField1A[1535] = 0;
    // The last piece now has 5 characters, and 1530 + 5 = 1535 just fits.
    for (int i = 1530; i < 1535; ++i) src->szField1A[i] = 'z';
    const Bytes whole = lprb_test::WritePacket(nullptr, s.send);
    EXPECT_EQ(Read(nullptr, whole, rec_.get()), static_cast<int32_t>(whole.size() - 8));
    EXPECT_EQ(std::string(rec_->szField1A), std::string(src->szField1A));
}

TEST_F(PacketRead, ArrayElementsAreNumberedInArrivalOrder) {
    // The index goes up while the same array id keeps coming: e0 takes 0, e1 takes 1, e2 takes 2,
    // the empty field takes 3 and e4 takes 4. After 0xbd the count for 0xbc restarts at 0, so
    // "again0" replaces e0 and the elements behind it stay.
    Bytes pkt = BasicPacket();
    AddField(pkt, 0xbc, std::string("e0"));
    AddField(pkt, 0xbc, std::string("e1"));
    AddField(pkt, 0x02, std::string("unknown does not interrupt"));
    AddField(pkt, 0x72, std::string("nor does a piece"));
    AddField(pkt, 0xbc, std::string("e2"));
    AddField(pkt, 0xbc, std::string(""));  // an empty field still takes its index
    AddField(pkt, 0xbc, std::string("e4"));
    AddField(pkt, 0xbd, std::string("d0"));
    AddField(pkt, 0xbc, std::string("again0"));  // a different array id restarts
    EXPECT_GT(Read(cap_.log(), pkt, rec_.get()), 0);
    EXPECT_STREQ(rec_->rgszFieldBC[0], "again0");
    EXPECT_STREQ(rec_->rgszFieldBC[1], "e1");
    EXPECT_STREQ(rec_->rgszFieldBC[2], "e2");
    EXPECT_STREQ(rec_->rgszFieldBC[3], "");
    EXPECT_STREQ(rec_->rgszFieldBC[4], "e4");
    EXPECT_STREQ(rec_->rgszFieldBD[0], "d0");

    Bytes replace = BasicPacket();
    AddField(replace, 0xbe, std::string("first"));
    // A known field that is not an array element also ends the run, unlike an unknown id or a 0x72
    // piece. "second" therefore gets index 0 again and overwrites "first".
    AddField(replace, 0x10, LE32(1));
    AddField(replace, 0xbe, std::string("second"));
    EXPECT_GT(Read(cap_.log(), replace, rec_.get()), 0);
    EXPECT_STREQ(rec_->rgszFieldBE[0], "second");
    EXPECT_STREQ(rec_->rgszFieldBE[1], "");
}

TEST_F(PacketRead, ArrayIndexBeyond31IsNotStored) {
    Bytes pkt = BasicPacket();
    // Indexes 0 to 31 are stored; the 33rd element would be index 32 and is refused. Distinct
    // letters show which element ended up in the last slot.
    for (int i = 0; i < 33; ++i) AddField(pkt, 0xbf, std::string(1, static_cast<char>('A' + i)));
    // One byte short: the last value byte has no length byte after it, so the walk stops there
    // without consuming it.
    EXPECT_EQ(Read(cap_.log(), pkt, rec_.get()), static_cast<int32_t>(pkt.size() - 8 - 1));
    EXPECT_STREQ(rec_->rgszFieldBF[31], "`");  // 'A' + 31
    EXPECT_STREQ(rec_->szFieldC0, "");         // the member after the arrays
    // The 33rd field's length byte was read as id 0x01, whose value ran past
    // the end; its value byte ('a') was then the last byte.
    EXPECT_EQ(rec_->ulPktType, 1u);
}

TEST_F(PacketRead, C0IsCopiedFrom73WhenNoTextArrived) {
    // The copy is a fallback for an empty szFieldC0. A text from 0xc0 wins over 0x73, and with
    // neither present the member stays empty.
    struct Case {
        std::vector<std::pair<unsigned, std::string>> fields;
        std::string c0;
    } cases[] = {
        {{{0x73, "eleven-char"}}, "eleven-char"},
        {{{0x73, "seven73"}, {0xc0, "own"}}, "own"},
        {{{0xc0, "own"}}, "own"},
        {{{0x73, "x"}, {0xc0, ""}}, "x"},  // an empty 0xc0 stores nothing
        {{}, ""},
    };
    for (const Case &c : cases) {
        Bytes pkt = BasicPacket();
        for (const auto &[id, text] : c.fields) AddField(pkt, id, text);
        // The record is reused between cases, so the last row, which expects an empty text, also
        // depends on the reader clearing what the row before it left.
        EXPECT_GT(Read(cap_.log(), pkt, rec_.get()), 0);
        EXPECT_EQ(std::string(rec_->szFieldC0), c.c0);
    }
}

TEST_F(PacketRead, UnknownIds) {
    // Within the packet: skipped whole. Running past the end: skipped by two
    // bytes only, and its value bytes are read as fields.
    Bytes pkt = BasicPacket();
    AddField(pkt, 0x3a, std::string("zz"));
    AddField(pkt, 0x4b, std::string("none"));
    // 0xc1 claims 0x40 = 64 bytes where only four remain. It is skipped by two bytes, from offset
    // 22 to 24, where 0x11 with length 2 is a regular field and delivers "hi".
    AddRaw(pkt, {0xc1, 0x40, 0x11, 0x02, 'h', 'i'});
    EXPECT_EQ(Read(cap_.log(), pkt, rec_.get()), static_cast<int32_t>(pkt.size() - 8));
    EXPECT_STREQ(rec_->szField11, "hi");
    const std::vector<std::string> want = {UnknownId(0x3a, 12), UnknownId(0x4b, 16),
                                           UnknownId(0xc1, 22)};
    EXPECT_EQ(Bodies(cap_, LPRB_LOG_DEBUG), want) << cap_.dump();
}

TEST_F(PacketRead, IdByteAtTheVeryEndEndsDecoding) {
    Bytes pkt = BasicPacket();
    pkt.push_back(0x11);
    // An id with no length byte is not a field, so 12 of the 13 field bytes are consumed and the
    // packet is still accepted on its two basic fields.
    EXPECT_EQ(Read(cap_.log(), pkt, rec_.get()), 12);
    EXPECT_TRUE(cap_.messages().empty()) << cap_.dump();
    pkt.back() = 0x02;  // even an unknown id is not reported there
    EXPECT_EQ(Read(cap_.log(), pkt, rec_.get()), 12);
    EXPECT_TRUE(cap_.messages().empty()) << cap_.dump();
}

TEST_F(PacketRead, TwinIdsReachOneMemberEachWithItsByteOrder) {
    const uint32_t v = 0x01020304;
    Bytes pkt = BasicPacket();
    // 0x1b carries the value least significant byte first, here 04 03 02 01. Its twin 0x2b below
    // carries the bytes as the host stores them. Both end up in ulField1B.
    AddField(pkt, 0x1b, LE32(v));
    EXPECT_GT(Read(nullptr, pkt, rec_.get()), 0);
    EXPECT_EQ(rec_->ulField1B, v);
    Bytes kept = BasicPacket();
    AddField(kept, 0x2b, lprb_test::Raw(v));
    EXPECT_GT(Read(nullptr, kept, rec_.get()), 0);
    EXPECT_EQ(rec_->ulField1B, v);
    // Later fields replace earlier ones.
    AddField(kept, 0x1b, LE32(5));
    EXPECT_GT(Read(nullptr, kept, rec_.get()), 0);
    EXPECT_EQ(rec_->ulField1B, 5u);
}

TEST_F(PacketRead, NullContextIsSilentWithTheSameResults) {
    // This context has an error sink but none for debug. The bare template produces debug messages
    // only, so the reader has to cope with the empty slot.
    LPRB_LOG errOnly{};
    errOnly.rgpfnLogFunc[LPRB_LOG_ERR] = [](const char *) -> int32_t { return 0; };
    LPRB_LOG debugOnly{};
    debugOnly.rgpfnLogFunc[LPRB_LOG_DEBUG] = [](const char *) -> int32_t {
        // A message that finds no sink for its own level must be dropped, not passed on to another
        // level's sink.
        ADD_FAILURE() << "nothing for the debug sink here";
        return 0;
    };
    EXPECT_EQ(LPRBPacketRead(nullptr, stLPRBBroadCast, 10, rec_.get()), 0);
    EXPECT_EQ(LPRBPacketRead(&errOnly, stLPRBBroadCast, 10, rec_.get()), 0);
    EXPECT_EQ(LPRBPacketRead(nullptr, nullptr, 10, rec_.get()), 0);
    Bytes netset = lprb_test::Header();
    AddField(netset, 0x01, LE32(3));
    AddField(netset, 0xa4, LE32(3));
    // The null record raises an error-level message, for which this context has no sink.
    EXPECT_EQ(Read(&debugOnly, netset, nullptr), 0);
    // Type 3 without its network-settings ids is rejected just the same when there is no context
    // to log to.
    EXPECT_EQ(Read(nullptr, netset, rec_.get()), 0);
}

}  // namespace
