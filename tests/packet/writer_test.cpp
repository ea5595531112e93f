// The send list and the packet writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "log_capture.h"
#include "packet_test_util.h"

namespace {

using lprb_test::Bytes;
using lprb_test::Field;
using lprb_test::IsArgMessage;
using lprb_test::LogCapture;
using lprb_test::OutBuffer;
using lprb_test::Send;

// Expects exactly one message, an error for the given argument condition. The count is asserted
// first because the later lines index the message; a failed assertion leaves only this helper, and
// the calling test goes on.
void ExpectRefused(const LogCapture &cap, const std::string &condition) {
    ASSERT_EQ(cap.messages().size(), 1u) << cap.dump();
    EXPECT_EQ(cap.messages()[0].level, LPRB_LOG_ERR);
    EXPECT_TRUE(IsArgMessage(cap.messages()[0].text, "packet", condition)) << cap.dump();
}

// True when `text` is "packet:<line> " followed by `rest`.
bool IsPacketMessage(const std::string &text, const std::string &rest) {
    // The position 7 below is the length of this prefix. The line number may have any number of
    // digits but at least one, and the remainder must match to the end, newline included:
    // "packet:812 fail to write!\n" matches the rest "fail to write!\n".
    if (!text.starts_with("packet:")) return false;
    std::size_t pos = 7, digits = 0;
    while (pos + digits < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[pos + digits])))
        ++digits;
    return digits > 0 && text.substr(pos + digits) == " " + rest;
}

// Copies the used part of the list. The count must lie between 0 and the array's capacity, so the
// tests that set a negative count compare nPktID directly instead.
std::vector<uint32_t> Ids(const LPRB_SEND &send) {
    return std::vector<uint32_t>(send.rgPktID, send.rgPktID + send.nPktID);
}

// ---------------------------------------------------------------- send list

TEST(SendPktIDSet, StoresTheValueZeroFilledAndAppends) {
    auto rec = lprb_test::NewRecord();
    // Filling the member first makes the zero fill visible: the 17 characters of the address leave
    // 36 - 17 = 19 bytes that must turn from 'X' into 0.
    std::memset(rec->szMacAddr, 'X', sizeof rec->szMacAddr);
    Send s(rec.get());
    LogCapture cap;
    const char mac[] = "00:11:22:33:44:55";
    ASSERT_EQ(LPRBSendPktIDSet(cap.log(), &s.send, 0x7c, mac, 17), 0);
    EXPECT_EQ(std::memcmp(rec->szMacAddr, mac, 17), 0);
    EXPECT_EQ(Bytes(rec->szMacAddr + 17, rec->szMacAddr + 36), Bytes(19, 0));
    EXPECT_EQ(Ids(s.send), std::vector<uint32_t>{0x7c});

    // Setting the same id again is not merged with the first entry; the id is listed twice and
    // therefore also travels twice, as the field count below confirms.
    ASSERT_EQ(LPRBSendPktIDSet(cap.log(), &s.send, 0x7c, mac, 17), 0);
    EXPECT_EQ(Ids(s.send), (std::vector<uint32_t>{0x7c, 0x7c}));
    EXPECT_TRUE(cap.messages().empty()) << cap.dump();

    const uint32_t one = 1, a4 = 0x20000;
    ASSERT_EQ(LPRBSendPktIDSet(nullptr, &s.send, 0x01, &one, 4), 0);
    ASSERT_EQ(LPRBSendPktIDSet(nullptr, &s.send, 0xa4, &a4, 4), 0);
    const auto fields = lprb_test::Fields(lprb_test::WritePacket(nullptr, s.send));
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], (Field{0x7c, lprb_test::Text(mac)}));
    EXPECT_EQ(fields[1], (Field{0x7c, lprb_test::Text(mac)}));
}

// Covers values both longer and shorter than the member. The offset and storage of a case give the
// byte range that may change. For 0xb1 this is only the second element of rgullServSupp, so 16
// offered bytes must stop after 8; for 0xbc it is the whole array of 2048 bytes.
TEST(SendPktIDSet, CopiesNoMoreThanTheMemberHolds) {
    auto rec = lprb_test::NewRecord();
    Send s(rec.get());
    std::vector<char> big(4000, 'v');
    struct Case {
        uint32_t id;
        uint32_t cb;
        std::size_t offset, storage;
    } cases[] = {
        {0x5c, 4000, offsetof(LPRB_NASINFO, szField5C), 4},
        {0x11, 100, offsetof(LPRB_NASINFO, szField11), 36},
        {0xa5, 3, offsetof(LPRB_NASINFO, ullFieldA5), 8},
        {0xb1, 16, offsetof(LPRB_NASINFO, rgullServSupp) + 8, 8},
        {0xbc, 4000, offsetof(LPRB_NASINFO, rgszFieldBC), 2048},
        {0xbd, 10, offsetof(LPRB_NASINFO, rgszFieldBD), 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // The 0x55 pattern exposes any write outside the member.
        std::memset(rec.get(), 0x55, sizeof *rec);
        s.send.nPktID = 0;
        ASSERT_EQ(LPRBSendPktIDSet(nullptr, &s.send, c.id, big.data(), c.cb), 0);
        const auto *bytes = reinterpret_cast<const unsigned char *>(rec.get());
        for (std::size_t i = 0; i < sizeof *rec; ++i) {
            unsigned char want = 0x55;
            // Inside the member the first cb bytes come from the value and the rest are zero. For
            // 0xa5 with 3 bytes that means three times 'v' and then five zeros; for 0x11 with 100
            // bytes all 36 are 'v'.
            if (i >= c.offset && i < c.offset + c.storage)
                want = i - c.offset < c.cb ? static_cast<unsigned char>('v') : 0;
            ASSERT_EQ(bytes[i], want) << "byte " << i;
        }
        EXPECT_EQ(Ids(s.send), std::vector<uint32_t>{c.id});
    }
}

// These ids are in the dictionary but have no member behind them, so the value is dropped while
// the id is still appended. The final comparison relies on NewRecord handing out a zeroed record.
// What the writer does with such ids differs: 0x72 is skipped, 0x4b and 0x4c make it fail.
TEST(SendPktIDSet, NoneRowStoresNothingButIsListed) {
    auto rec = lprb_test::NewRecord();
    Send s(rec.get());
    const char v[] = "abc";
    for (uint32_t id : {0x72u, 0x4bu, 0x4cu})
        ASSERT_EQ(LPRBSendPktIDSet(nullptr, &s.send, id, v, 4), 0);
    EXPECT_EQ(Ids(s.send), (std::vector<uint32_t>{0x72, 0x4b, 0x4c}));
    LPRB_NASINFO zero{};
    EXPECT_EQ(std::memcmp(rec.get(), &zero, sizeof zero), 0);
}

// Each case breaks one precondition and expects -1 with a single error message. The count given in
// the case is also the count expected afterwards.
TEST(SendPktIDSet, Refusals) {
    auto rec = lprb_test::NewRecord();
    const uint32_t v = 9;
    struct Case {
        const char *name;
        bool nullSend;
        bool nullRecord;
        uint32_t id;
        const void *value;
        int32_t nPktID;
        std::string message;  // argument condition, or a whole message after the prefix
        bool arg;
    } cases[] = {
        {"null descriptor", true, false, 0x10, &v, 0, "((void *)0) != plprbSend", true},
        {"id 0", false, false, 0, &v, 0, "PKT_ID_MIN < pktID", true},
        {"id 256", false, false, 256, &v, 0, "PKT_ID_MAX > pktID", true},
        {"unknown id", false, false, 0x02, &v, 0, "unknown PKT-ID: [0x2]\n", false},
        {"unknown id 0xc1", false, false, 0xc1, &v, 0, "unknown PKT-ID: [0xC1]\n", false},
        {"null record", false, true, 0x10, &v, 0, "((void *)0) != plprbSend->pnasInfo", true},
        {"null value", false, false, 0x10, nullptr, 0, "((void *)0) != value || 0 == cbValue",
         true},
        {"negative count", false, false, 0x10, &v, -1, "0 <= plprbSend->nPktID", true},
        {"full list", false, false, 0x10, &v, LPRB_SEND_PKTID_MAX,
         "send list is full (256 ids), cannot add [0x10]!\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(rec.get(), 0, sizeof *rec);
        LPRB_SEND send{};
        send.pnasInfo = c.nullRecord ? nullptr : rec.get();
        send.nPktID = c.nPktID;
        LogCapture cap;
        EXPECT_EQ(LPRBSendPktIDSet(cap.log(), c.nullSend ? nullptr : &send, c.id, c.value, 4), -1);
        if (c.arg) {
            ExpectRefused(cap, c.message);
        } else {
            ASSERT_EQ(cap.messages().size(), 1u) << cap.dump();
            EXPECT_EQ(cap.messages()[0].level, LPRB_LOG_ERR);
            EXPECT_TRUE(IsPacketMessage(cap.messages()[0].text, c.message)) << cap.dump();
        }
        EXPECT_EQ(send.nPktID, c.nPktID);
        // The value offered is 9, so a zero here shows that nothing was stored. This matters most
        // for the full list: the id, record and value are all valid there, and the member must
        // still not change when the id cannot be appended.
        EXPECT_EQ(rec->ulField10, 0u);
    }
    // A null value with no bytes clears the member.
    LPRB_SEND send{};
    send.pnasInfo = rec.get();
    rec->ulField10 = 77;
    EXPECT_EQ(LPRBSendPktIDSet(nullptr, &send, 0x10, nullptr, 0), 0);
    EXPECT_EQ(rec->ulField10, 0u);
}

TEST(SendPktIDAdd, AppendsUpToTheTerminatorSkippingInvalidIds) {
    auto rec = lprb_test::NewRecord();
    Send s(rec.get());
    LogCapture cap;
    // Returns the number of ids appended, not the number passed: 0x300 is out of range and
    // skipped, and the ids after it are still taken.
    EXPECT_EQ(LPRBSendPktIDAdd(cap.log(), &s.send, 0x10, 0x11, 0x300, 0x12, 0), 3);
    EXPECT_EQ(Ids(s.send), (std::vector<uint32_t>{0x10, 0x11, 0x12}));
    // Only the range 1 to 255 is checked here, so 0x02 is appended although LPRBSendPktIDSet
    // refuses it as unknown. The two values outside the range, -1 and 256, are skipped, which
    // leaves 2.
    EXPECT_EQ(LPRBSendPktIDAdd(cap.log(), &s.send, 0x02, -1, 256, 0xff, 0), 2);
    EXPECT_EQ(LPRBSendPktIDAdd(cap.log(), &s.send, 0xc0, 0), 1);
    EXPECT_EQ(Ids(s.send), (std::vector<uint32_t>{0x10, 0x11, 0x12, 0x02, 0xff, 0xc0}));
    EXPECT_TRUE(cap.messages().empty()) << cap.dump();
}

// Checks that a refused call appends nothing. An out-of-range first id is an error here, whereas
// later ones are merely skipped.
TEST(SendPktIDAdd, Refusals) {
    auto rec = lprb_test::NewRecord();
    struct Case {
        bool nullSend;
        uint32_t id;
        int32_t nPktID;
        std::string message;
        bool arg;
    } cases[] = {
        {true, 1, 0, "((void *)0) != plprbSend", true},
        {false, 0, 0, "PKT_ID_MIN < pktID1", true},
        {false, 256, 0, "PKT_ID_MAX > pktID1", true},
        {false, 1, -3, "0 <= plprbSend->nPktID", true},
        {false, 1, LPRB_SEND_PKTID_MAX, "send list is full (256 ids), cannot add [0x1]!\n", false},
        {false, 1, LPRB_SEND_PKTID_MAX - 2, "send list is full (254 ids), cannot add [0x1]!\n",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        LPRB_SEND send{};
        send.pnasInfo = rec.get();
        send.nPktID = c.nPktID;
        LogCapture cap;
        // Three ids are offered each time. With LPRB_SEND_PKTID_MAX - 2 entries two of them would
        // still fit, but the call is all or nothing: the count stays at 254 and the message names
        // the first id.
        EXPECT_EQ(LPRBSendPktIDAdd(cap.log(), c.nullSend ? nullptr : &send, c.id, 2, 3, 0), -1);
        if (c.arg) {
            ExpectRefused(cap, c.message);
        } else {
            ASSERT_EQ(cap.messages().size(), 1u) << cap.dump();
            EXPECT_TRUE(IsPacketMessage(cap.messages()[0].text, c.message)) << cap.dump();
        }
        EXPECT_EQ(send.nPktID, c.nPktID);
    }
    // Exactly room enough: accepted.
    LPRB_SEND send{};
    send.nPktID = LPRB_SEND_PKTID_MAX - 3;
    EXPECT_EQ(LPRBSendPktIDAdd(nullptr, &send, 1, 2, 3, 0), 3);
    EXPECT_EQ(send.nPktID, LPRB_SEND_PKTID_MAX);
    EXPECT_EQ(send.rgPktID[LPRB_SEND_PKTID_MAX - 1], 3u);
}

// Any nonzero flag counts as set, as the cases with 5 and -1 show, and each flag contributes two
// ids.
TEST(SendPktIDAddServ, AppendsTheBitmapIds) {
    struct Case {
        int32_t fSupp, fRun;
        int32_t want;
        std::vector<uint32_t> ids;
    } cases[] = {
        {1, 1, 4, {0xb0, 0xb1, 0xb8, 0xb9}},
        {0, 0, 0, {}},
        {5, 0, 2, {0xb0, 0xb1}},
        {0, -1, 2, {0xb8, 0xb9}},
    };
    for (const Case &c : cases) {
        LPRB_SEND send{};
        LogCapture cap;
        EXPECT_EQ(LPRBSendPktIDAddServ(cap.log(), &send, c.fSupp, c.fRun), c.want);
        EXPECT_EQ(Ids(send), c.ids);
        EXPECT_TRUE(cap.messages().empty());
    }
    LogCapture cap;
    EXPECT_EQ(LPRBSendPktIDAddServ(cap.log(), nullptr, 1, 1), -1);
    ExpectRefused(cap, "((void *)0) != plprbSend");

    LPRB_SEND send{};
    // Three places are left. Both flags need four, so the call is refused as a whole; the run flag
    // alone needs two and then fits, giving 253 + 2 = 255 entries.
    send.nPktID = LPRB_SEND_PKTID_MAX - 3;
    cap.clear();
    EXPECT_EQ(LPRBSendPktIDAddServ(cap.log(), &send, 1, 1), -1);
    EXPECT_EQ(send.nPktID, LPRB_SEND_PKTID_MAX - 3);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_TRUE(IsPacketMessage(cap.messages()[0].text,
                                "send list is full (253 ids), cannot add [0xB0]!\n"));
    EXPECT_EQ(LPRBSendPktIDAddServ(nullptr, &send, 0, 1), 2);
    EXPECT_EQ(send.nPktID, LPRB_SEND_PKTID_MAX - 1);
}

// ---------------------------------------------------------------- writer

TEST(PacketWrite, Refusals) {
    // The cases are ordered so that each one repairs the fault reported by the one before while
    // later arguments are still bad. The expected conditions therefore also fix the order in which
    // the writer checks its arguments.
    auto rec = lprb_test::NewRecord();
    OutBuffer buf(16);
    unsigned char *nullBuffer = nullptr;
    int32_t size = 16, negative = -1;
    LPRB_SEND empty{};
    empty.pnasInfo = rec.get();
    LPRB_SEND noRecord{};
    // One id is listed so that the missing record is the only fault in this descriptor.
    noRecord.nPktID = 1;
    noRecord.rgPktID[0] = 1;
    LPRB_SEND tooMany{};
    tooMany.pnasInfo = rec.get();
    tooMany.nPktID = LPRB_SEND_PKTID_MAX + 1;
    Send good(rec.get());
    good.Ids({0x01});
    struct Case {
        unsigned char **pp;
        int32_t *pcb;
        const LPRB_SEND *send;
        const char *condition;
    } cases[] = {
        {nullptr, nullptr, nullptr, "((void *)0) != pszPKTOutput"},
        {&nullBuffer, nullptr, nullptr, "((void *)0) != (*pszPKTOutput)"},
        {buf.pp(), nullptr, nullptr, "((void *)0) != pcbPKTOutput"},
        {buf.pp(), &negative, nullptr, "0 <= (*pcbPKTOutput)"},
        {buf.pp(), &size, nullptr, "NULL != plprbSend"},
        {buf.pp(), &size, &noRecord, "((void *)0) != pnasinfoInput"},
        {buf.pp(), &size, &empty, "0 < nPktId"},
        {buf.pp(), &size, &tooMany, "LPRB_SEND_PKTID_MAX >= nPktId"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        LogCapture cap;
        EXPECT_EQ(LPRBPacketWrite(cap.log(), c.pp, c.pcb, c.send), 0);
        ExpectRefused(cap, c.condition);
        // A refused call must leave both the size and the buffer alone; OutBuffer's contents start
        // as 0xee.
        EXPECT_EQ(size, 16);
        EXPECT_EQ(buf.bytes(16), Bytes(16, 0xee));
    }
}

TEST(PacketWrite, HeaderThenFieldsInListOrder) {
    auto rec = lprb_test::NewRecord();
    rec->ulPktType = 1;
    rec->ulFieldA4 = 0x00020000;
    rec->ulField1B = 0x0a0b0c0d;
    std::strcpy(rec->szField11, "eleven");
    // Element 0 stays empty on purpose: two elements are counted, but only the second one appears
    // as a 0xbe field in the expected packet.
    rec->ulArrayCount = 2;
    std::strcpy(rec->rgszFieldBE[1], "be1");
    // Bit 9 is 0x200, so the second byte of the 0xb0 field becomes 0x02.
    rec->rgullServSupp[0] = 1ull << 9;
    Send s(rec.get());
    // 0x72 writes nothing and so has no entry in the expected fields. 0x21 sends the same text as
    // 0x11, and 0x2b sends the member that 0x1b writes in little-endian order.
    s.Ids({0x01, 0x72, 0x11, 0x1b, 0x2b, 0xbe, 0x21, 0xb0, 0xa4});
    LogCapture cap;
    int32_t n = 0;
    const Bytes pkt = lprb_test::WritePacket(cap.log(), s.send, &n);
    EXPECT_TRUE(cap.messages().empty()) << cap.dump();
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 8), lprb_test::Header());
    const std::vector<Field> want = {
        {0x01, lprb_test::LE32(1)},
        {0x11, lprb_test::Text("eleven")},
        {0x1b, {0x0d, 0x0c, 0x0b, 0x0a}},
        {0x2b, lprb_test::Raw(rec->ulField1B)},
        {0xbe, lprb_test::Text("be1")},
        {0x21, lprb_test::Text("eleven")},
        {0xb0, {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0xa4, lprb_test::LE32(0x00020000)},
    };
    EXPECT_EQ(lprb_test::Fields(pkt), want);
    // Each field costs an id byte and a length byte besides its value, after the 8-byte header.
    std::size_t total = 8;
    for (const Field &f : want) total += 2 + f.value.size();
    EXPECT_EQ(static_cast<std::size_t>(n), total);
}

// A continuation id in the list is neither an error nor a field, so a list of nothing else still
// succeeds with 8 bytes.
TEST(PacketWrite, OnlyContinuationIdGivesTheHeaderAlone) {
    auto rec = lprb_test::NewRecord();
    Send s(rec.get());
    s.Ids({0x72, 0x72});
    int32_t n = 0;
    EXPECT_EQ(lprb_test::WritePacket(nullptr, s.send, &n), lprb_test::Header());
    EXPECT_EQ(n, 8);
}

// The first piece carries the id 0x2a and the following ones 0x72. The lengths sit on the edges:
// an empty text still gives one empty field, 255 and 510 give no empty piece at the end, and 1539
// is the longest text that leaves room for a NUL in the 1540-byte member.
TEST(PacketWrite, LongTextTravelsInPiecesOf255) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {600, {255, 255, 90}},
        {0, {0}},
        {1, {1}},
        {255, {255}},
        {256, {255, 1}},
        {510, {255, 255}},
        {1539, {255, 255, 255, 255, 255, 255, 9}},
    };
    auto rec = lprb_test::NewRecord();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::memset(rec->szField1A, 0, sizeof rec->szField1A);
        // 255 is not a multiple of 26, so neighbouring pieces start with different letters and a
        // swapped or repeated piece would change the joined text.
        for (std::size_t i = 0; i < c.length; ++i)
            rec->szField1A[i] = static_cast<char>('a' + i % 26);
        Send s(rec.get());
        s.Ids({0x2a});
        int32_t n = 0;
        const Bytes pkt = lprb_test::WritePacket(nullptr, s.send, &n);
        const auto fields = lprb_test::Fields(pkt);
        ASSERT_EQ(fields.size(), c.pieces.size());
        std::string joined;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].id, i == 0 ? 0x2au : 0x72u);
            EXPECT_EQ(fields[i].value.size(), c.pieces[i]);
            joined.append(fields[i].value.begin(), fields[i].value.end());
        }
        EXPECT_EQ(joined, std::string(rec->szField1A));
        // For 600 characters this is 8 + 600 + 2 * 3 = 614 bytes.
        EXPECT_EQ(static_cast<std::size_t>(n), 8 + c.length + 2 * c.pieces.size());
    }
    // A member without any NUL is taken whole, all 1540 bytes.
    std::memset(rec->szField1A, 'k', sizeof rec->szField1A);
    Send s(rec.get());
    s.Ids({0x2a});
    int32_t n = 0;
    lprb_test::WritePacket(nullptr, s.send, &n);
    // 1540 is 6 * 255 + 10, hence seven pieces with two bytes of overhead each.
    EXPECT_EQ(n, 8 + 1540 + 2 * 7);
}

// An id missing from the dictionary gives two messages, one from the lookup and one from the
// writer. The ids 0x4b and 0x4c are known but cannot be written, and 0xbc has no element to send
// while the count is 0, so these give only the second message.
TEST(PacketWrite, FailuresNameTheId) {
    auto rec = lprb_test::NewRecord();
    rec->ulArrayCount = 0;
    struct Case {
        std::vector<uint32_t> ids;
        std::vector<std::string> messages;
    } cases[] = {
        {{0x01, 0x02}, {"unknown PKT-ID: [0x2]\n", "fail to write [0x2]!\n"}},
        {{0x1c}, {"unknown PKT-ID: [0x1C]\n", "fail to write [0x1C]!\n"}},
        {{0x1000}, {"unknown PKT-ID: [0x1000]\n", "fail to write [0x1000]!\n"}},
        {{0x4b}, {"fail to write [0x4B]!\n"}},
        {{0x10, 0x4c}, {"fail to write [0x4C]!\n"}},
        {{0xbc}, {"fail to write [0xBC]!\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.messages.back());
        Send s(rec.get());
        // The ids are stored directly because LPRBSendPktIDAdd would refuse or skip a value such
        // as 0x1000, and the writer has to face it here.
        for (uint32_t id : c.ids) s.send.rgPktID[s.send.nPktID++] = id;
        OutBuffer out(16);
        LogCapture cap;
        EXPECT_EQ(LPRBPacketWrite(cap.log(), out.pp(), out.pcb(), &s.send), 0);
        const auto texts = cap.texts(LPRB_LOG_ERR);
        ASSERT_EQ(texts.size(), c.messages.size()) << cap.dump();
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_TRUE(IsPacketMessage(texts[i], c.messages[i])) << texts[i];
        EXPECT_TRUE(cap.texts(LPRB_LOG_DEBUG).empty());
        EXPECT_EQ(out.size(), 16);
        // This holds even when an earlier field was fine: in the first case the header and 0x01
        // take 14 bytes and would fit into the 16, yet no part of them may reach the caller's
        // buffer.
        EXPECT_EQ(out.bytes(16), Bytes(16, 0xee));
    }
}

// The sizes 19, 20 and 21 surround the packet's 8 + 6 + 6 = 20 bytes. A buffer that is too small
// grows to exactly the packet size, and one that is large enough keeps its reported size.
TEST(PacketWrite, ResizesTheBufferOnlyWhenThePacketDoesNotFit) {
    auto rec = lprb_test::NewRecord();
    rec->ulPktType = 1;
    Send s(rec.get());
    s.Ids({0x01, 0xa4});  // 20 bytes
    struct Case {
        int32_t size;
        int32_t sizeAfter;
    } cases[] = {{4, 20}, {0, 20}, {19, 20}, {20, 20}, {21, 21}, {8192, 8192}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        OutBuffer out(c.size);
        EXPECT_EQ(LPRBPacketWrite(nullptr, out.pp(), out.pcb(), &s.send), 20);
        EXPECT_EQ(out.size(), c.sizeAfter);
        // The first 14 bytes of stLPRBBroadCastV11 match the header followed by field 0x01 with
        // the value 1, so only 0xa4 has to be added.
        Bytes want(stLPRBBroadCastV11, stLPRBBroadCastV11 + 14);
        lprb_test::AddField(want, 0xa4, lprb_test::LE32(0));
        EXPECT_EQ(out.bytes(20), want);
        if (c.sizeAfter > 20) {
            EXPECT_EQ(out.bytes(c.sizeAfter)[20], 0xee);  // left as it was
        }
    }
}

TEST(PacketWrite, LeavesDescriptorAndRecordUnchanged) {
    auto rec = lprb_test::NewRecord();
    std::memset(rec.get(), 'r', sizeof *rec);
    // The fill leaves no NUL anywhere, so the members being sent get one by hand to bound their
    // texts, and the array count is set to a small value in place of the fill pattern.
    rec->szField1A[700] = 0;
    rec->szField11[20] = 0;
    rec->ulArrayCount = 3;
    for (auto &e : rec->rgszFieldBC) e[10] = 0;
    Send s(rec.get());
    s.Ids({0x2a, 0x11, 0x10, 0xbc, 0x72});
    const auto recBefore = *rec;
    const LPRB_SEND sendBefore = s.send;
    int32_t n = 0;
    lprb_test::WritePacket(nullptr, s.send, &n);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::memcmp(rec.get(), &recBefore, sizeof recBefore), 0);
    EXPECT_EQ(std::memcmp(&s.send, &sendBefore, sizeof sendBefore), 0);
}

// Walks up to the packet limit from below, then past it. Send::Ids appends to the list, so the 31
// fields placed first stay in front of those added later.
TEST(PacketWrite, FailsOnTheFirstFieldBeyond8192Bytes) {
    auto rec = lprb_test::NewRecord();
    std::memset(rec->szField2C, 'c', 255);
    Send s(rec.get());
    // 8 + 31 * 257 = 7975; the 32nd field of 257 bytes does not fit.
    for (int i = 0; i < 31; ++i) s.send.rgPktID[s.send.nPktID++] = 0x2c;
    int32_t n = 0;
    lprb_test::WritePacket(nullptr, s.send, &n);
    EXPECT_EQ(n, 8 + 31 * 257);
    // Room for 217 more bytes: a 6-byte integer still fits, then 0x2c fails.
    s.Ids({0x01, 0x2c, 0x10});
    LogCapture cap;
    OutBuffer out(16);
    // After the integer 217 - 6 = 211 bytes remain, fewer than the 257 that 0x2c needs. The writer
    // stops there, so 0x10 is not tried although it would fit, and only one message appears.
    EXPECT_EQ(LPRBPacketWrite(cap.log(), out.pp(), out.pcb(), &s.send), 0);
    ASSERT_EQ(cap.texts(LPRB_LOG_ERR).size(), 1u) << cap.dump();
    EXPECT_TRUE(IsPacketMessage(cap.texts(LPRB_LOG_ERR)[0], "fail to write [0x2C]!\n"));
    EXPECT_EQ(out.size(), 16);

    // A 8192-byte packet exactly is built.
    s.send.nPktID = 31;
    std::memset(rec->szField2D, 'd', 215);  // 7975 + 217 = 8192
    s.Ids({0x2d});
    lprb_test::WritePacket(nullptr, s.send, &n);
    EXPECT_EQ(n, 8192);
    // The continuation id needs no space and passes even in a full packet; the error comes from
    // the 0x01 behind it.
    s.Ids({0x72, 0x01});
    cap.clear();
    // With no space left at all the integer writer refuses its argument.
    EXPECT_EQ(LPRBPacketWrite(cap.log(), out.pp(), out.pcb(), &s.send), 0);
    const auto texts = cap.texts(LPRB_LOG_ERR);
    ASSERT_EQ(texts.size(), 2u) << cap.dump();
    EXPECT_TRUE(IsArgMessage(texts[0], "packet", "0 < cbPKTOutput")) << texts[0];
    EXPECT_TRUE(IsPacketMessage(texts[1], "fail to write [0x1]!\n")) << texts[1];
}

// The first piece brings the packet to 7718 + 257 = 7975 bytes, and the second needs 257 where 217
// are left. This failure is reported without an id, unlike that of a field which does not fit at
// all, and the piece already written must not reach the caller's buffer.
TEST(PacketWrite, LongTextPieceThatDoesNotFitFails) {
    auto rec = lprb_test::NewRecord();
    std::memset(rec->szField2C, 'c', 255);
    std::memset(rec->szField1A, 'a', 600);
    Send s(rec.get());
    for (int i = 0; i < 30; ++i) s.send.rgPktID[s.send.nPktID++] = 0x2c;
    s.Ids({0x2a});  // 8 + 30 * 257 = 7718: the first piece fits, the second does not
    LogCapture cap;
    OutBuffer out(16);
    EXPECT_EQ(LPRBPacketWrite(cap.log(), out.pp(), out.pcb(), &s.send), 0);
    ASSERT_EQ(cap.texts(LPRB_LOG_ERR).size(), 1u) << cap.dump();
    EXPECT_TRUE(IsPacketMessage(cap.texts(LPRB_LOG_ERR)[0], "fail to write!\n"));
    EXPECT_EQ(out.bytes(16), Bytes(16, 0xee));
}

// Repeats failing calls without a log context, where the return values must stay the same.
TEST(PacketWrite, NullContextIsSilentWithTheSameResults) {
    auto rec = lprb_test::NewRecord();
    Send s(rec.get());
    s.Ids({0x02});
    OutBuffer out(16);
    EXPECT_EQ(LPRBPacketWrite(nullptr, out.pp(), out.pcb(), &s.send), 0);
    EXPECT_EQ(LPRBPacketWrite(nullptr, nullptr, out.pcb(), &s.send), 0);
    EXPECT_EQ(LPRBSendPktIDSet(nullptr, &s.send, 0x02, "x", 1), -1);
    // Only the debug entry is set and the error entry stays null. The failing write must cope with
    // the missing error function and must not pass its errors to the debug one instead.
    LPRB_LOG debugOnly{};
    debugOnly.rgpfnLogFunc[LPRB_LOG_DEBUG] = [](const char *) -> int32_t {
        ADD_FAILURE() << "debug sink called";
        return 0;
    };
    EXPECT_EQ(LPRBPacketWrite(&debugOnly, out.pp(), out.pcb(), &s.send), 0);
}

}  // namespace
