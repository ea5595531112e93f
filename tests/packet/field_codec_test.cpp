// The six field codecs: exact bytes, results, refusals and their messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "log_capture.h"
#include "packet_test_util.h"

namespace {

using lprb_test::Bytes;
using lprb_test::IsArgMessage;
using lprb_test::LogCapture;

// Checks that exactly one level-1 message was logged and that it is the
// refused-argument message of `condition`.
void ExpectRefused(const LogCapture &cap, const std::string &condition) {
    // ASSERT_EQ must come before the indexing below: with no message logged, messages()[0] would
    // read past the end. A failure here returns from this helper only, so the calling loop goes on
    // to its next row.
    ASSERT_EQ(cap.messages().size(), 1u) << cap.dump();
    EXPECT_EQ(cap.messages()[0].level, LPRB_LOG_ERR);
    EXPECT_TRUE(IsArgMessage(cap.messages()[0].text, "packet", condition)) << cap.dump();
}

// ---------------------------------------------------------------- integers

TEST(WriteInteger, EncodesLeastSignificantByteFirstOrKeepsStoredBytes) {
    const uint32_t one = 1;
    // The four bytes differ, so a swapped order cannot pass unseen: stored low byte first,
    // 0x11223344 becomes 44 33 22 11. The 64-bit value below is chosen in the same way.
    const uint32_t v32 = 0x11223344;
    const uint64_t v64 = 0x0102030405060708ull;
    struct Case {
        const char *name;
        uint32_t id;
        const void *value;
        uint32_t width;
        int32_t endian;
        Bytes want;
    } cases[] = {
        {"one, little", 0x01, &one, 4, LPRBPKT_LITTLE_ENDIAN, {0x01, 0x04, 0x01, 0x00, 0x00, 0x00}},
        {"32-bit, little", 0x10, &v32, 4, LPRBPKT_LITTLE_ENDIAN, {0x10, 4, 0x44, 0x33, 0x22, 0x11}},
        {"64-bit, little",
         0xa5,
         &v64,
         8,
         LPRBPKT_LITTLE_ENDIAN,
         {0xa5, 8, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        // The buffer is larger than the field and filled with 0xee, so a write past the end shows.
        // For width 4 the result is 1 id byte + 1 length byte + 4 = 6, and out[6] must still hold
        // 0xee.
        Bytes out(16, 0xee);
        EXPECT_EQ(LPRBPacketWriteInteger(cap.log(), out.data(), 16, c.id, c.value, c.width,
                                         c.endian, nullptr),
                  static_cast<int32_t>(c.width + 2));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.width + 2), c.want);
        EXPECT_EQ(out[c.width + 2], 0xee);
        EXPECT_TRUE(cap.messages().empty());
    }
    // Kept bytes are the member's bytes as this host stores them (on a
    // big-endian host the reverse of the little-endian form).
    for (const auto &[value, width] :
         std::vector<std::pair<const void *, uint32_t>>{{&one, 4}, {&v32, 4}, {&v64, 8}}) {
        // These values pass through with LPRBPKT_KEEP_ENDIAN, so the wanted bytes are taken from
        // memory with memcmp rather than written out as constants. This keeps the check valid on
        // hosts of either byte order.
        Bytes out(16, 0xee);
        ASSERT_EQ(LPRBPacketWriteInteger(nullptr, out.data(), 16, 0x12, value, width,
                                         LPRBPKT_KEEP_ENDIAN, nullptr),
                  static_cast<int32_t>(width + 2));
        EXPECT_EQ(out[1], width);
        EXPECT_EQ(std::memcmp(out.data() + 2, value, width), 0);
    }
}

// A field needs width + 2 bytes, and a shortfall is returned as space minus need: 5 - 6 = -1, and
// 3 - 10 = -7. When space equals need the result turns into the positive size written, as with 6
// for width 4 and 10 for width 8.
TEST(WriteInteger, ShortSpaceGivesTheMissingBytesAndWritesNothing) {
    // The 4-byte rows pass the address of this 8-byte value too. That is enough here, since the
    // test looks at the result and the untouched buffer, not at the encoded value.
    const uint64_t v = 5;
    struct Case {
        int32_t space;
        uint32_t width;
        int32_t want;
    } cases[] = {{5, 4, -1}, {1, 4, -5}, {6, 4, 6}, {9, 8, -1}, {3, 8, -7}, {10, 8, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.space << "/" << c.width);
        Bytes out(16, 0xee);
        EXPECT_EQ(LPRBPacketWriteInteger(nullptr, out.data(), c.space, 0x10, &v, c.width,
                                         LPRBPKT_LITTLE_ENDIAN, nullptr),
                  c.want);
        if (c.want < 0) {
            // The whole buffer is compared, so an id or length byte written before the space check
            // would fail the test even though the result is right.
            EXPECT_EQ(out, Bytes(16, 0xee));
        }
    }
}

// The rows fix the order of the checks by breaking later arguments as well. With {buf, 0, 0,
// nullptr, 0, 9} the space, id, value, width and byte order are all bad, yet the space must be the
// one reported. Moving a check inside the writer therefore changes which message is logged.
TEST(WriteInteger, RefusesArgumentsInOrder) {
    const uint32_t v = 1;
    unsigned char buf[16];
    struct Case {
        unsigned char *out;
        int32_t space;
        uint32_t id;
        const void *value;
        uint32_t width;
        int32_t endian;
        const char *condition;
    } cases[] = {
        {nullptr, 0, 0, nullptr, 0, 9, "((void *)0) != szPKTOutput"},
        {buf, 0, 0, nullptr, 0, 9, "0 < cbPKTOutput"},
        {buf, -1, 1, &v, 4, 0, "0 < cbPKTOutput"},
        {buf, 16, 0, nullptr, 0, 9, "PKT_ID_MIN < PktId"},
        {buf, 16, 256, nullptr, 0, 9, "PKT_ID_MAX > PktId"},
        {buf, 16, 1, nullptr, 0, 9, "((void *)0) != pulFieldInput"},
        {buf, 16, 1, &v, 2, 9,
         "(sizeof(u_int32_t) == cbFieldInput || sizeof(u_int64_t) == cbFieldInput)"},
        {buf, 16, 1, &v, 4, LPRBPKT_HOST_ENDIAN,
         "(LPRBPKT_LITTLE_ENDIAN == dstEndian || LPRBPKT_KEEP_ENDIAN == dstEndian)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        LogCapture cap;
        // The rows share buf, so it is refilled before each call; otherwise a write made by one
        // row would be blamed on the rows after it.
        std::memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(LPRBPacketWriteInteger(cap.log(), c.out, c.space, c.id, c.value, c.width,
                                         c.endian, nullptr),
                  0);
        ExpectRefused(cap, c.condition);
        EXPECT_EQ(Bytes(buf, buf + 16), Bytes(16, 0xee));
    }
}

// The reader starts at the length byte, so a success returns 1 + length: 5 for a 4-byte value and
// 9 for an 8-byte one. A length of 0 returns 1 and leaves the member as it was. A length that does
// not match the member width, or that runs past the available bytes, returns 0.
TEST(ReadInteger, DecodesStoresAndRejects) {
    struct Case {
        const char *name;
        Bytes input;  // from the length byte
        // This is passed on its own and need not equal input.size(). In the row with 4 available
        // bytes the length byte already claims 4 more, so 5 are needed and the value is rejected
        // although the vector does hold them.
        int32_t avail;
        uint32_t width;
        int32_t endian;
        int32_t want;
        uint64_t stored;  // host value expected in the member
    } cases[] = {
        {"32-bit little", {4, 0x44, 0x33, 0x22, 0x11}, 5, 4, LPRBPKT_HOST_ENDIAN, 5, 0x11223344},
        {"64-bit little",
         {8, 8, 7, 6, 5, 4, 3, 2, 1},
         9,
         8,
         LPRBPKT_HOST_ENDIAN,
         9,
         0x0102030405060708ull},
        {"length 0 leaves the member", {0}, 1, 4, LPRBPKT_HOST_ENDIAN, 1, 0xdeadbeef},
        {"4 bytes into an 8-byte member",
         {4, 1, 2, 3, 4},
         5,
         8,
         LPRBPKT_HOST_ENDIAN,
         0,
         0xdeadbeef},
        {"8 bytes into a 4-byte member",
         {8, 1, 2, 3, 4, 5, 6, 7, 8},
         9,
         4,
         LPRBPKT_HOST_ENDIAN,
         0,
         0xdeadbeef},
        {"value runs past the packet", {4, 1, 2, 3, 4}, 4, 4, LPRBPKT_HOST_ENDIAN, 0, 0xdeadbeef},
        {"more bytes than the value", {4, 1, 0, 0, 0, 9, 9}, 7, 4, LPRBPKT_HOST_ENDIAN, 5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        // Both members start with the same marker, which is also the wanted value in the rows that
        // must store nothing. The 64-bit one holds it zero-extended, so one stored column serves
        // both widths.
        uint64_t member = 0xdeadbeef;
        uint32_t member32 = 0xdeadbeef;
        void *out = c.width == 8 ? static_cast<void *>(&member) : static_cast<void *>(&member32);
        EXPECT_EQ(
            LPRBPacketReadInteger(cap.log(), c.input.data(), c.avail, out, c.width, c.endian, 0),
            c.want);
        EXPECT_EQ(c.width == 8 ? member : member32, c.stored);
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();
    }
}

TEST(ReadInteger, KeepCopiesTheBytesUnchanged) {
    const Bytes input = {4, 0x01, 0x02, 0x03, 0x04};
    uint32_t member = 0;
    EXPECT_EQ(LPRBPacketReadInteger(nullptr, input.data(), 5, &member, 4, LPRBPKT_KEEP_ENDIAN, 0),
              5);
    EXPECT_EQ(std::memcmp(&member, input.data() + 1, 4), 0);
}

// The reader refuses LPRBPKT_LITTLE_ENDIAN and takes LPRBPKT_HOST_ENDIAN, the reverse of the
// writer: the byte order argument names the destination, which is the packet when writing and the
// host member when reading. The rows again leave later arguments bad to fix the order of the
// checks.
TEST(ReadInteger, RefusesArgumentsInOrder) {
    const unsigned char in[] = {4, 1, 2, 3, 4};
    uint32_t out = 0;
    struct Case {
        const unsigned char *input;
        int32_t avail;
        void *output;
        uint32_t width;
        int32_t endian;
        const char *condition;
    } cases[] = {
        {nullptr, 0, nullptr, 0, 9, "((void *)0) != szPKTInput"},
        {in, 0, nullptr, 0, 9, "0 < cbPKTInput"},
        {in, 5, nullptr, 0, 9, "((void *)0) != puFieldOutput"},
        {in, 5, &out, 5, 9,
         "(sizeof(u_int32_t) == cbFieldOutput || sizeof(u_int64_t) == cbFieldOutput)"},
        {in, 5, &out, 4, LPRBPKT_LITTLE_ENDIAN,
         "(LPRBPKT_HOST_ENDIAN == dstEndian || LPRBPKT_KEEP_ENDIAN == dstEndian)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        LogCapture cap;
        EXPECT_EQ(
            LPRBPacketReadInteger(cap.log(), c.input, c.avail, c.output, c.width, c.endian, 0), 0);
        ExpectRefused(cap, c.condition);
        // One variable serves the whole table. The input holds the value bytes 1, 2, 3, 4, which
        // are non-zero in either order, so a store by a refused call would show here.
        EXPECT_EQ(out, 0u);
    }
}

TEST(IntegerCodecs, EightByteValueRoundTrips) {
    // The set covers zero, all bits set, the top bit alone, which a cut to 32 bits would lose, and
    // a value with eight different bytes, which reveals any swap.
    const uint64_t values[] = {0, 1, 0x8000000000000000ull, 0xfedcba9876543210ull, ~0ull};
    for (uint64_t v : values) {
        unsigned char buf[10];
        ASSERT_EQ(
            LPRBPacketWriteInteger(nullptr, buf, 10, 0xa5, &v, 8, LPRBPKT_LITTLE_ENDIAN, nullptr),
            10);
        EXPECT_EQ(buf[1], 8);
        // The wanted byte i is computed by shifting, so it does not depend on the host: for
        // 0xfedcba9876543210, byte 0 is 0x10 and byte 7 is 0xfe.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[2 + i], static_cast<unsigned char>(v >> (8 * i)));
        uint64_t back = 0;
        // The writer emits the id byte but the reader expects to start behind it, hence buf + 1
        // and 9 available bytes out of the 10 written.
        EXPECT_EQ(LPRBPacketReadInteger(nullptr, buf + 1, 9, &back, 8, LPRBPKT_HOST_ENDIAN, 0), 9);
        EXPECT_EQ(back, v);
    }
}

// ---------------------------------------------------------------- texts

TEST(WriteString, WritesTheTextWithoutTerminator) {
    // 255 is the largest length the single length byte can hold. The 300-character text is used
    // with a bound of 255, to show that a long text is cut at the bound and accepted.
    const std::string t255(255, 'x');
    const std::string t300(300, 'y');
    struct Case {
        const char *name;
        const char *text;
        // The bound limits how many characters are taken: "abcdefgh" with bound 3 sends "abc",
        // giving 2 + 3 = 5 bytes. A text shorter than the bound ends at its NUL.
        uint32_t bound;
        int32_t space;
        // Missing space is reported as for integers: "ab" needs 4 bytes, so 0 bytes of space give
        // -4, and "abc" needs 5, so 4 bytes give -1. Space 0 is a valid input here, not a refused
        // argument.
        int32_t want;
        std::size_t chars;  // characters written
    } cases[] = {
        {"short text", "abc", 36, 100, 5, 3},
        {"empty text gives length 0", "", 36, 100, 2, 0},
        {"255 characters", t255.c_str(), 1540, 300, 257, 255},
        {"bounded by the member width", "abcdefgh", 3, 100, 5, 3},
        {"width 0 means up to the NUL", "abcd", 0, 100, 6, 4},
        {"exact space", "ab", 36, 4, 4, 2},
        {"two characters, no space", "ab", 36, 0, -4, 0},
        {"one byte short", "abc", 36, 4, -1, 0},
        {"255 within a longer member bound", t300.c_str(), 255, 300, 257, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        Bytes out(300, 0xee);
        // The 7 stands where the integer writer takes its byte order. Text has none, so this value
        // must be accepted without a message.
        EXPECT_EQ(LPRBPacketWriteString(cap.log(), out.data(), c.space, 0x11, c.text, c.bound, 7,
                                        nullptr),
                  c.want);
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();
        if (c.want > 0) {
            EXPECT_EQ(out[0], 0x11);
            EXPECT_EQ(out[1], c.chars);
            EXPECT_EQ(std::string(out.begin() + 2, out.begin() + 2 + c.chars),
                      std::string(c.text, c.chars));
            // This guard byte also proves that no NUL was written after the text. In the largest
            // rows it is out[257], which is why the buffer is longer than the 257 bytes used.
            EXPECT_EQ(out[2 + c.chars], 0xee);
        } else {
            EXPECT_EQ(out, Bytes(300, 0xee));
        }
    }
}

// The order of checks differs from the integer writer: the text comes before the output pointer,
// and the space is checked after the id. The condition is 0 <= instead of 0 <, so only negative
// space is refused.
TEST(WriteString, RefusesArgumentsInOrder) {
    unsigned char buf[300];
    // One character more than a length byte can express. It is refused with a bound of 1540 and
    // with bound 0, because in both cases the measured length is 256 and nothing cuts it down.
    const std::string t256(256, 'z');
    struct Case {
        const char *text;
        unsigned char *out;
        uint32_t id;
        int32_t space;
        uint32_t bound;
        const char *condition;
    } cases[] = {
        {nullptr, nullptr, 0, -1, 0, "((void *)0) != szFieldInput"},
        {"a", nullptr, 0, -1, 0, "((void *)0) != szPKTOutput"},
        {"a", buf, 0, -1, 0, "PKT_ID_MIN < PktId"},
        {"a", buf, 256, -1, 0, "PKT_ID_MAX > PktId"},
        {"a", buf, 1, -1, 0, "0 <= cbPKTOutput"},
        {t256.c_str(), buf, 1, 300, 1540, "255 >= cbFieldInput"},
        {t256.c_str(), buf, 1, 300, 0, "255 >= cbFieldInput"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        LogCapture cap;
        std::memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(
            LPRBPacketWriteString(cap.log(), c.out, c.space, c.id, c.text, c.bound, 0, nullptr), 0);
        ExpectRefused(cap, c.condition);
        EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(sizeof buf, 0xee));
    }
}

// The terminator is not in the packet but must fit in the member, so the longest accepted text is
// capacity - 1: 35 characters fit into 36 bytes, 36 do not. A rejected text leaves the member
// alone instead of being cut.
TEST(ReadString, StoresTheTextWithATerminatorWhenItFits) {
    struct Case {
        const char *name;
        Bytes input;
        int32_t avail;
        uint32_t capacity;
        int32_t want;
        std::string stored;
    } cases[] = {
        {"35 characters into 36 bytes", Bytes(1, 35), 36, 36, 36, std::string(35, 'q')},
        {"36 characters into 36 bytes", Bytes(1, 36), 37, 36, 0, "keep"},
        {"length 0 keeps the member", {0}, 1, 36, 1, "keep"},
        {"value runs past the packet", {5, 'a', 'b', 'c', 'd', 'e'}, 5, 36, 0, "keep"},
        {"NUL at the third position", {5, 'a', 'b', 0, 'd', 'e'}, 6, 36, 6, "ab"},
        {"3 characters into 4 bytes", {3, 'x', 'y', 'z'}, 4, 4, 4, "xyz"},
        {"4 characters into 4 bytes", {4, 'w', 'x', 'y', 'z'}, 5, 4, 0, "kee"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows give only a length byte, and the text is built here: a byte of 35 grows to 36
        // bytes, 35 of them 'q'. The row with length 0 also has one byte but falls below 35 and
        // stays as it is. The loop variable is non-const for this reason.
        if (c.input.size() == 1 && c.input[0] >= 35) c.input.resize(1 + c.input[0], 'q');
        LogCapture cap;
        char member[64];
        // With 'Z' behind the marker text, a NUL found after 35 stored characters must have been
        // written by the reader.
        std::memset(member, 'Z', sizeof member);
        // The shorter marker is used with capacity 4 so that its text and NUL lie within the four
        // bytes the reader may touch.
        std::strcpy(member, c.capacity == 4 ? "kee" : "keep");
        EXPECT_EQ(
            LPRBPacketReadString(cap.log(), c.input.data(), c.avail, member, c.capacity, 7, 0),
            c.want);
        // The comparison stops at the first NUL. In the row with a NUL inside the value it shows
        // that "ab" is seen, while the result of 6 shows that the whole value was consumed.
        EXPECT_EQ(std::string(member), c.stored);
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();
    }
}

TEST(ReadString, RefusesArgumentsInOrder) {
    const unsigned char in[] = {1, 'a'};
    char out[8] = "keep";
    struct Case {
        const unsigned char *input;
        int32_t avail;
        void *output;
        const char *condition;
    } cases[] = {
        {nullptr, 0, nullptr, "(((void *)0) != szPKTInput)"},
        {in, 0, nullptr, "((void *)0) != szFieldOutput"},
        {in, 0, out, "0 < cbPKTInput"},
        {in, -5, out, "0 < cbPKTInput"},
    };
    // Both readers share a signature and must refuse the same arguments in the same order and
    // words, so one table drives them. Unlike the integer reader, they check the output pointer
    // before the available size.
    for (auto reader : {&LPRBPacketReadString, &LPRBPacketReadArray}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.condition);
            LogCapture cap;
            EXPECT_EQ(reader(cap.log(), c.input, c.avail, c.output, 8, 0, 0), 0);
            ExpectRefused(cap, c.condition);
            EXPECT_STREQ(out, "keep");
        }
    }
}

// ---------------------------------------------------------------- arrays

TEST(ReadArray, StoresIntoTheIndexedElementOnly) {
    auto rec = lprb_test::NewRecord();
    const Bytes in = {3, 'a', 'b', 'c'};
    struct Case {
        // Valid indexes run from 0 to 31. Index 32, a far larger one and a negative one return 0
        // and must not touch the record.
        int32_t index;
        int32_t want;
    } cases[] = {{0, 4}, {2, 4}, {31, 4}, {32, 0}, {1000, 0}, {-1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        std::memset(rec.get(), 0, sizeof *rec);
        EXPECT_EQ(LPRBPacketReadArray(nullptr, in.data(), 4, rec->rgszFieldBC, 64,
                                      LPRBPKT_HOST_ENDIAN, c.index),
                  c.want);
        LPRB_NASINFO expected{};
        if (c.want > 0) std::strcpy(expected.rgszFieldBC[c.index], "abc");
        // Comparing the whole record, not just the element, catches a store into a neighbouring
        // element or another member.
        EXPECT_EQ(std::memcmp(rec.get(), &expected, sizeof expected), 0);
    }
}

TEST(WriteArray, SendsCountedNonEmptyElementsInOrder) {
    auto rec = lprb_test::NewRecord();
    // A count of 3 covers elements 0 to 2. Element 1 is empty and is skipped, element 3 lies
    // beyond the count, so two fields of 3 bytes each are sent, 6 in all.
    rec->ulArrayCount = 3;
    std::strcpy(rec->rgszFieldBC[0], "a");
    std::strcpy(rec->rgszFieldBC[2], "c");
    std::strcpy(rec->rgszFieldBC[3], "not counted");
    LogCapture cap;
    Bytes out(64, 0xee);
    EXPECT_EQ(LPRBPacketWriteArray(cap.log(), out.data(), 64, 0xbc, rec->rgszFieldBC, 64,
                                   LPRBPKT_LITTLE_ENDIAN, rec.get()),
              6);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0xbc, 1, 'a', 0xbc, 1, 'c', 0xee}));
    EXPECT_TRUE(cap.messages().empty()) << cap.dump();

    // Read back in arrival order, the second text lands in element 1.
    auto back = lprb_test::NewRecord();
    // The offsets step over the id bytes: the first length byte is at 1 with 5 bytes left, the
    // second at 4 with 2 left. The gap at element 1 is not sent, so element positions do not
    // survive a round trip.
    EXPECT_EQ(LPRBPacketReadArray(nullptr, out.data() + 1, 5, back->rgszFieldBC, 64, 1, 0), 2);
    EXPECT_EQ(LPRBPacketReadArray(nullptr, out.data() + 4, 2, back->rgszFieldBC, 64, 1, 1), 2);
    EXPECT_STREQ(back->rgszFieldBC[0], "a");
    EXPECT_STREQ(back->rgszFieldBC[1], "c");
}

TEST(WriteArray, CountsAndSpace) {
    auto rec = lprb_test::NewRecord();
    // Each text has 3 characters and makes a 5-byte field, which gives the wanted sizes: 2
    // elements make 10 bytes and 32 make 160.
    for (int i = 0; i < 32; ++i) std::snprintf(rec->rgszFieldBD[i], 64, "e%02d", i);
    std::strcpy(rec->rgszFieldBE[0], "next member");  // would show up if element 32 were read
    struct Case {
        const char *name;
        // The count is unsigned and capped at the 32 elements of the array. The row of all ones
        // would be -1 if it were taken as signed, and would then send nothing.
        uint32_t count;
        int32_t space;
        int32_t want;
    } cases[] = {
        {"count 0", 0, 1000, 0},
        {"count 2", 2, 1000, 10},
        {"count 32", 32, 1000, 160},
        {"count above 32 stops at element 31", 40, 1000, 160},
        {"count of all ones", 0xffffffffu, 1000, 160},
        {"space for one element", 2, 7, 2 - 5},
        {"no space at all", 2, 0, -5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec->ulArrayCount = c.count;
        Bytes out(1000, 0xee);
        EXPECT_EQ(LPRBPacketWriteArray(nullptr, out.data(), c.space, 0xbd, rec->rgszFieldBD, 64,
                                       LPRBPKT_KEEP_ENDIAN, rec.get()),
                  c.want);
        // Fields parses a complete packet, so the written bytes are placed behind a header first.
        // The parsed list is only checked where the writer returned a positive size.
        const auto written = lprb_test::Fields([&] {
            Bytes pkt = lprb_test::Header();
            pkt.insert(pkt.end(), out.begin(), out.begin() + (c.want > 0 ? c.want : c.space));
            return pkt;
        }());
        if (c.want > 0) {
            ASSERT_EQ(written.size(), static_cast<std::size_t>(c.want / 5));
            for (std::size_t i = 0; i < written.size(); ++i) {
                EXPECT_EQ(written[i].id, 0xbdu);
                EXPECT_EQ(written[i].value, lprb_test::Text(rec->rgszFieldBD[i]));
            }
        }
    }
    // Short of space after the first element: that element stays written.
    rec->ulArrayCount = 2;
    // The first field takes 5 of the 7 bytes, the second needs 5 and finds 2, hence -3. Unlike the
    // integer and text writers, a negative result here can leave earlier elements in the buffer;
    // the 0xee at index 5 shows that the second one was not begun.
    Bytes out(8, 0xee);
    EXPECT_EQ(
        LPRBPacketWriteArray(nullptr, out.data(), 7, 0xbd, rec->rgszFieldBD, 64, 0, rec.get()), -3);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0xbd, 3, 'e', '0', '0', 0xee}));
}

TEST(WriteArray, AllCountedElementsEmptyGivesZero) {
    auto rec = lprb_test::NewRecord();
    rec->ulArrayCount = 5;
    // Index 5 is the first one outside a count of 5, so its text must not be sent. The result 0 is
    // also what a refused argument gives, so the number alone does not separate the two.
    std::strcpy(rec->rgszFieldBF[5], "beyond the count");
    unsigned char out[64];
    EXPECT_EQ(LPRBPacketWriteArray(nullptr, out, 64, 0xbf, rec->rgszFieldBF, 64, 0, rec.get()), 0);
}

TEST(WriteArray, IdWithoutCountMappingFailsWithTwoMessages) {
    auto rec = lprb_test::NewRecord();
    rec->ulArrayCount = 1;
    // These ids pass the range check and fail only at the count lookup: the count field itself, a
    // text field, and the id just after the last array. This failure returns -1, not the 0 of a
    // refused argument.
    for (uint32_t id : {0xbbu, 0x11u, 0xc0u}) {
        SCOPED_TRACE(id);
        LogCapture cap;
        unsigned char out[64];
        EXPECT_EQ(LPRBPacketWriteArray(cap.log(), out, 64, id, rec->rgszFieldBC, 64, 0, rec.get()),
                  -1);
        const auto texts = cap.texts(LPRB_LOG_ERR);
        ASSERT_EQ(texts.size(), 2u) << cap.dump();
        char want[128];
        // The id is printed in upper case, so 0xbb must appear as [0xBB]. Only the start and end
        // of each message are compared, which leaves the part between them open.
        std::snprintf(want, sizeof want,
                      " unknown FIELD_ARRAY PKT-ID in grgFieldArrayCountMap: [0x%X]\n", id);
        EXPECT_TRUE(texts[0].starts_with("packet:")) << texts[0];
        EXPECT_TRUE(texts[0].ends_with(want)) << texts[0];
        EXPECT_TRUE(texts[1].starts_with("packet:")) << texts[1];
        EXPECT_TRUE(texts[1].ends_with(" Failed to get Array Count Offset.\n")) << texts[1];
    }
}

TEST(WriteArray, RefusesArgumentsInOrder) {
    auto rec = lprb_test::NewRecord();
    rec->ulArrayCount = 1;
    std::strcpy(rec->rgszFieldBC[0], "x");
    unsigned char buf[64];
    const char *elems = rec->rgszFieldBC[0];
    struct Case {
        const void *input;
        unsigned char *out;
        uint32_t id;
        int32_t space;
        int32_t endian;
        const LPRB_NASINFO *rec;
        // Every row passes 255, which breaks the last check. It is reported only in the final row,
        // where all the other arguments are valid, so the width must be tested after the record
        // pointer.
        uint32_t width;
        const char *condition;
    } cases[] = {
        {nullptr, nullptr, 0, -1, 9, nullptr, 255, "((void *)0) != szFieldInput"},
        {elems, nullptr, 0, -1, 9, nullptr, 255, "((void *)0) != szPKTOutput"},
        {elems, buf, 0, -1, 9, nullptr, 255, "PKT_ID_MIN < PktId"},
        {elems, buf, 256, -1, 9, nullptr, 255, "PKT_ID_MAX > PktId"},
        {elems, buf, 0xbc, -1, 9, nullptr, 255, "0 <= cbPKTOutput"},
        {elems, buf, 0xbc, 64, LPRBPKT_HOST_ENDIAN, nullptr, 255,
         "(LPRBPKT_LITTLE_ENDIAN == dstEndian ||LPRBPKT_KEEP_ENDIAN == dstEndian)"},
        {elems, buf, 0xbc, 64, 0, nullptr, 255, "((void *)0) != pNASInfo"},
        {elems, buf, 0xbc, 64, 0, rec.get(), 255, "PKT_MAX_STRING_LEN > cbFieldInput"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        LogCapture cap;
        std::memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(LPRBPacketWriteArray(cap.log(), c.out, c.space, c.id, c.input, c.width, c.endian,
                                       c.rec),
                  0);
        ExpectRefused(cap, c.condition);
        EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(sizeof buf, 0xee));
    }
    // Width 254 is accepted.
    EXPECT_EQ(LPRBPacketWriteArray(nullptr, buf, 64, 0xbc, elems, 254, 0, rec.get()), 3);
}

// ---------------------------------------------------------------- silence

int32_t g_calls = 0;
// This sits in the debug slot alone. The calls below produce error messages, so any count above 0
// means that a message went to the wrong level's sink.
int32_t CountingSink(const char *) { return ++g_calls; }

TEST(FieldCodecs, NullContextOrUnsetSinkIsSilentWithTheSameResults) {
    auto rec = lprb_test::NewRecord();
    LPRB_LOG debugOnly{};
    debugOnly.rgpfnLogFunc[LPRB_LOG_DEBUG] = &CountingSink;
    for (const LPRB_LOG *log :
         {static_cast<const LPRB_LOG *>(nullptr), static_cast<const LPRB_LOG *>(&debugOnly)}) {
        g_calls = 0;
        // The buffer can stay unset: the one call that takes it as input passes 0 available bytes
        // and is refused before reading it.
        unsigned char buf[8];
        EXPECT_EQ(LPRBPacketWriteInteger(log, buf, 0, 1, nullptr, 4, 0, nullptr), 0);
        EXPECT_EQ(LPRBPacketReadInteger(log, nullptr, 1, buf, 4, 1, 0), 0);
        EXPECT_EQ(LPRBPacketWriteString(log, buf, 8, 0, "a", 2, 0, nullptr), 0);
        EXPECT_EQ(LPRBPacketReadString(log, buf, 0, buf, 8, 0, 0), 0);
        EXPECT_EQ(LPRBPacketWriteArray(log, buf, 8, 0xbb, rec->rgszFieldBC, 64, 0, rec.get()), -1);
        EXPECT_EQ(g_calls, 0);
    }
}

}  // namespace
