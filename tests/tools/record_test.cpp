// The JSON form of a host record and its member table.
#include "record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using lprb_tools::kMembers;
using lprb_tools::Member;
using lprb_tools::MemberKind;
using lprb_tools::RecordError;
using json = nlohmann::json;

// Members are reached by the byte offset in the table, so the loops below can fill a record
// without naming its members. Integers are copied in with memcpy, which asks nothing of the
// alignment at that address.
char *At(LPRB_NASINFO &rec, const Member &m) { return reinterpret_cast<char *>(&rec) + m.offset; }

// Every member set to a value of its own, texts and arrays filled to capacity.
LPRB_NASINFO FullRecord() {
    // The record starts all zero, so whatever the loop leaves unwritten after a text is a NUL and
    // the text ends there.
    LPRB_NASINFO rec{};
    uint32_t i = 0;
    for (const Member &m : kMembers) {
        ++i;
        switch (m.kind) {
            case MemberKind::kText: {
                uint32_t cap = lprb_tools::TextCapacity(m);
                // The characters run from '!' (33) to 'z' (122) and then wrap, so none is a NUL
                // that would end the text early. The range includes the quote and the backslash,
                // which JSON has to escape. The start moves with i: the first member, with i = 1,
                // begins at '"', the second at '#'.
                for (uint32_t k = 0; k < cap; ++k)
                    At(rec, m)[k] = static_cast<char>('!' + (i + k) % 90);
                break;
            }
            case MemberKind::kU32: {
                // The top bit is set, so a value that passed through a signed 32-bit integer on
                // its way would come back changed. The first member would get 0xF0000001.
                uint32_t v = 0xF0000000u + i;
                std::memcpy(At(rec, m), &v, sizeof v);
                break;
            }
            case MemberKind::kU64: {
                // Above the signed 64-bit range and too fine for a double, so the JSON form has to
                // carry it as an unsigned integer.
                uint64_t v = 0xF000000000000000ull + i;
                std::memcpy(At(rec, m), &v, sizeof v);
                break;
            }
            // Services are bits and not bytes; they are set by id after the loop.
            case MemberKind::kServices:
                break;
            case MemberKind::kArray:
                // snprintf cuts each text at the element size and ends it with a NUL. The index
                // stands in front of the zero padding as well, so the elements still differ after
                // the cut: an eleven-character name with index 0 makes 11 + 1 + 1 + 1 + 54 = 68
                // characters.
                for (uint32_t e = 0; e < LPRB_ARRAY_ELEMS; ++e)
                    std::snprintf(At(rec, m) + e * LPRB_ARRAY_ELEM_SIZE, LPRB_ARRAY_ELEM_SIZE,
                                  "%s-%u-%054u", std::string(m.name).c_str(), e, e);
                break;
            case MemberKind::kReserved:
                break;
        }
    }
    // This must come after the loop, which gives the count an arbitrary large value like any other
    // integer. A count above 32 is refused on reading, and a smaller one would leave array
    // elements out of the JSON.
    rec.ulArrayCount = LPRB_ARRAY_ELEMS;
    // The ids sit at the edges of the two 64-bit words: 0 and 63 in the first, 64 and 127 in the
    // second, with 9 in between.
    for (uint32_t id : {0u, 9u, 63u, 64u, 127u}) LPRBNasinfoServSuppSet(nullptr, &rec, id);
    for (uint32_t id : {1u, 65u}) LPRBNasinfoServRunSet(nullptr, &rec, id);
    return rec;
}

// The library's dictionary and the tool's table agree on every member.
TEST(ToolsRecord, MemberTableMatchesFieldDictionary) {
    // First direction: each dictionary row is looked up in the tool's table by its field id, and
    // the row's type decides what has to agree.
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        SCOPED_TRACE(testing::Message() << "field 0x" << std::hex << row.ulPktID);
        const Member *m = lprb_tools::MemberOfField(row.ulPktID);
        // Such an id is in the dictionary but has no place in the record, so the lookup must find
        // nothing.
        if (row.ulType == FIELD_NONE) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        switch (row.ulType) {
            case FIELD_STRING:
                EXPECT_EQ(m->kind, MemberKind::kText);
                EXPECT_EQ(row.ulOffset, m->offset);
                EXPECT_EQ(row.ulSize, m->size);
                break;
            case FIELD_INTEGER:
                // A services member spans more than one field, each carrying one 64-bit word. The
                // row's offset and size are therefore not those of the member, and only the width
                // is compared.
                if (m->kind == MemberKind::kServices) {
                    EXPECT_EQ(row.ulSize, 8u);
                } else {
                    EXPECT_TRUE(m->kind == MemberKind::kU32 || m->kind == MemberKind::kU64);
                    EXPECT_EQ(row.ulOffset, m->offset);
                    EXPECT_EQ(row.ulSize, m->size);
                }
                break;
            // The row gives the size of one element, so it is compared with the element size and
            // not with m->size.
            case FIELD_ARRAY:
                EXPECT_EQ(m->kind, MemberKind::kArray);
                EXPECT_EQ(row.ulOffset, m->offset);
                EXPECT_EQ(row.ulSize, static_cast<uint32_t>(LPRB_ARRAY_ELEM_SIZE));
                break;
        }
    }
    // And each member's own field reaches it (services: word 0).
    for (const Member &m : kMembers) {
        if (m.kind == MemberKind::kReserved) continue;
        // Pointers are compared, so the lookup has to return this very entry. If two members had
        // the same id, one of them would fail here.
        EXPECT_EQ(lprb_tools::MemberOfField(m.id), &m) << m.name;
    }
}

TEST(ToolsRecord, EveryMemberSurvivesJson) {
    LPRB_NASINFO rec = FullRecord();
    auto j = lprb_tools::RecordToJson(rec);
    // FullRecord leaves none of the other members empty, and only empty ones are omitted, so the
    // count is exact.
    EXPECT_EQ(j.size(), kMembers.size() - 2);  // all but the two reserved members
    EXPECT_EQ(j["rgullServSupp"], nlohmann::ordered_json::parse("[0,9,63,64,127]"));
    EXPECT_EQ(j["rgszFieldBC"].size(), 32u);
    LPRB_NASINFO back{};
    // The JSON goes through its text form, so escaping and the printing of large integers are part
    // of the round trip.
    lprb_tools::RecordFromJson(json::parse(j.dump()), back);
    // A byte compare works because both records started zeroed; it also catches stray bytes
    // written after a text's end.
    EXPECT_EQ(std::memcmp(&rec, &back, sizeof rec), 0);
}

TEST(ToolsRecord, EmptyMembersAreLeftOut) {
    LPRB_NASINFO rec{};
    EXPECT_EQ(lprb_tools::RecordToJson(rec).dump(), "{}");
    rec.ulArrayCount = 2;  // counted, but every counted element empty
    // Index 2 is the third element, just past a count of 2, so it must not appear.
    std::strcpy(rec.rgszFieldBC[2], "beyond the count");
    EXPECT_EQ(lprb_tools::RecordToJson(rec).dump(), R"({"ulArrayCount":2})");
    // One counted element with text brings the whole counted list out. The empty element 0 is
    // written as "" so that "b" keeps index 1.
    std::strcpy(rec.rgszFieldBC[1], "b");
    EXPECT_EQ(lprb_tools::RecordToJson(rec).dump(), R"({"ulArrayCount":2,"rgszFieldBC":["","b"]})");
}

// The JSON gives no ulArrayCount, so it is taken from the lists: three elements against one makes
// 3, and the shorter array keeps empty elements at the end.
TEST(ToolsRecord, ArrayCountFollowsTheLongestList) {
    LPRB_NASINFO rec{};
    lprb_tools::RecordFromJson(json::parse(R"({"rgszFieldBD":["a","b","c"],"rgszFieldBF":["x"]})"),
                               rec);
    EXPECT_EQ(rec.ulArrayCount, 3u);
    EXPECT_STREQ(rec.rgszFieldBD[2], "c");
    EXPECT_STREQ(rec.rgszFieldBF[0], "x");
}

std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ToolsRecord, RefusedJsonNamesTheMember) {
    const std::string longText(36, 'x');
    std::string tooMany = R"({"rgszFieldBE":[)";
    // 33 elements are one more than an array holds. Only the first goes in without a comma.
    for (int i = 0; i < 33; ++i) tooMany += i == 0 ? R"("a")" : R"(,"a")";
    tooMany += "]}";
    struct Case {
        std::string json;
        // A part of the message that must be present: in most cases the member's name and the
        // reason. Rewording the rest of a message does not break the test.
        std::string needle;
    } cases[] = {
        {R"([1,2])", "JSON object"},
        {R"({"szFieldXX":"a"})", "unknown member \"szFieldXX\""},
        {R"({"rgbReserved":"a"})", "unknown member \"rgbReserved\""},
        {R"({"szField11":5})", "szField11: expected a string"},
        {R"({"szField11":")" + longText + R"("})", "szField11: text of 36 bytes"},
        {R"({"szField5C":"abcd"})", "szField5C: text of 4 bytes, the member holds at most 3"},
        {R"({"szField11":"a\u0000b"})", "szField11: a text may not contain a NUL"},
        {R"({"ulPktType":-1})", "ulPktType: -1 is negative"},
        {R"({"ulPktType":4294967296})", "ulPktType: 4294967296 does not fit 32 bits"},
        {R"({"ulPktType":1.5})", "ulPktType: expected an integer"},
        {R"({"ulPktType":"1"})", "ulPktType: expected an integer"},
        {R"({"rgullServSupp":[128]})", "rgullServSupp: service id 128"},
        {R"({"rgullServRun":5})", "rgullServRun: expected a list"},
        {R"({"rgszFieldBC":[1]})", "rgszFieldBC[0]: expected a string"},
        {R"({"rgszFieldBC":[")" + std::string(64, 'e') + R"("]})", "rgszFieldBC: text of 64"},
        {tooMany, "rgszFieldBE: 33 elements"},
        {R"({"ulArrayCount":1,"rgszFieldBC":["a","b"]})", "ulArrayCount is 1 but an array lists 2"},
        {R"({"ulArrayCount":40})", "ulArrayCount is 40, the arrays hold at most 32 elements"},
        // 18 two-byte characters: 36 bytes, one more than the member holds.
        {R"({"szField11":")" + Repeat("\u00e9", 18) + R"("})",
         "szField11: text of 36 bytes, the member holds at most 35"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // Each case gets a new record, so nothing stored before an earlier refusal can affect the
        // next one.
        LPRB_NASINFO rec{};
        try {
            lprb_tools::RecordFromJson(json::parse(c.json), rec);
            ADD_FAILURE() << "accepted";
        } catch (const RecordError &e) {
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        }
    }
}

// A key given twice is refused by name (at any depth), not silently replaced.
TEST(ToolsRecord, DuplicateKeysAreRefused) {
    struct Case {
        std::string text;
        std::string needle;
    } cases[] = {
        {R"({"szField11":"a","szField11":"b"})", "rec.json: duplicate key \"szField11\""},
        {R"({"ulPktType":2,"szField19":"x","ulPktType":3})", "duplicate key \"ulPktType\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LPRB_NASINFO rec{};
        try {
            // The check needs the text itself: a parsed JSON object holds one value per key, so
            // the duplicate would already be lost. The second argument names the source at the
            // start of the message.
            lprb_tools::RecordFromText(c.text, "rec.json", rec);
            ADD_FAILURE() << "accepted";
        } catch (const RecordError &e) {
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        }
    }
    LPRB_NASINFO rec{};
    // Equal values under different keys are no duplicates.
    lprb_tools::RecordFromText(R"({"szField11":"a","szField19":"a"})", "rec.json", rec);
    EXPECT_STREQ(rec.szField19, "a");
}

TEST(ToolsRecord, SendIdsCoverTheNonEmptyMembers) {
    LPRB_NASINFO rec{};
    lprb_tools::RecordFromJson(json::parse(R"({"ulPktType":2,"szField11":"n","szMacAddr":"m",
        "rgullServRun":[3],"rgszFieldBC":["a"],"szField1A":"long"})"),
                               rec);
    using V = std::vector<uint32_t>;
    // Fields 0x01 and 0xa4 lead the list, and 0xa4 is there although ulFieldA4 is zero. szField1A
    // goes out as 0x2a, the field that can carry a long text in pieces. The array brings its
    // count, 0xbb, along.
    EXPECT_EQ(lprb_tools::SendIdsFor(rec, true),
              (V{0x01, 0xa4, 0x11, 0x2a, 0x7c, 0xb8, 0xb9, 0xbb, 0xbc}));
    // For this record the flag decides only whether 0x7c is listed.
    EXPECT_EQ(lprb_tools::SendIdsFor(rec, false),
              (V{0x01, 0xa4, 0x11, 0x2a, 0xb8, 0xb9, 0xbb, 0xbc}));
    // A network-settings record sends the twins its type requires.
    rec.ulPktType = 3;
    // With type 3, 0x11 gives way to 0x20, 0x21 and 0x29; the other ids stay as they were.
    EXPECT_EQ(lprb_tools::SendIdsFor(rec, false),
              (V{0x01, 0xa4, 0x20, 0x21, 0x29, 0x2a, 0xb8, 0xb9, 0xbb, 0xbc}));
}

TEST(ToolsRecord, TextsLongerThanAFieldAreNotSendable) {
    LPRB_NASINFO rec{};
    // A field states its length in one byte, so it carries at most 255 bytes and these 300 do not
    // fit into one.
    std::memset(rec.szField2C, 'c', 300);
    std::memset(rec.szField1A, 'a', 300);
    EXPECT_NO_THROW(lprb_tools::CheckSendable(rec, {0x2a}));  // sent in pieces
    EXPECT_THROW(lprb_tools::CheckSendable(rec, {0x1a}), RecordError);
    EXPECT_THROW(lprb_tools::CheckSendable(rec, {0x2c}), RecordError);
    EXPECT_THROW(lprb_tools::CheckSendable(rec, {0x02}), RecordError);  // not in the dictionary
    EXPECT_THROW(lprb_tools::CheckSendable(rec, {0x4b}), RecordError);  // carries nothing
    EXPECT_THROW(lprb_tools::CheckSendable(rec, {0xbc}), RecordError);  // nothing counted
}

// What the library writes from the JSON form, it reads back to the same form.
TEST(ToolsRecord, PacketRoundTripThroughTheLibrary) {
    // The values are picked to show damage: 600 bytes need at least three pieces (255 + 255 + 90),
    // 305419896 is 0x12345678 with four different bytes, and 18446744073709551615 is the largest
    // 64-bit value.
    const std::string text = R"({"szField11":"store-01","szField19":"198.18.1.1",
        "szField1A":")" + std::string(600, 'L') +
                             R"(","szField73":"v1","ulField12":305419896,
        "ulField1B":7,"ulPktType":2,"ulFieldA4":131072,"ullFieldA5":18446744073709551615,
        "rgullServSupp":[0,64,127],"rgullServRun":[5],"ulArrayCount":3,
        "rgszFieldBC":["a","b","c"],"rgszFieldBF":["z","y","x"],"szFieldC0":"c0"})";
    LPRB_NASINFO rec{};
    lprb_tools::RecordFromJson(json::parse(text), rec);
    std::vector<uint32_t> ids = lprb_tools::SendIdsFor(rec, true);
    LPRB_SEND send{};
    send.pnasInfo = &rec;
    // A refused id ends the test here, since the comparison at the end would only show a missing
    // member and not the cause.
    for (uint32_t id : ids) ASSERT_EQ(LPRBSendPktIDAdd(nullptr, &send, id, 0u), 1);
    // The writer gets the address of the pointer and of the size, so the buffer comes from malloc,
    // and buf is used as the call leaves it, for reading and for free.
    auto *buf = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
    int32_t cb = LPRB_PKT_MAX;
    int32_t len = LPRBPacketWrite(nullptr, &buf, &cb, &send);
    ASSERT_GT(len, 0);
    LPRB_NASINFO back{};
    EXPECT_GT(LPRBPacketRead(nullptr, buf, len, &back), 0);
    std::free(buf);
    EXPECT_EQ(lprb_tools::RecordToJson(back), lprb_tools::RecordToJson(rec));
}

// Texts that are not UTF-8 keep every byte in the JSON form.
TEST(ToolsRecord, TextsThatAreNotUtf8HaveALosslessForm) {
    struct Case {
        std::string text;
        // Valid UTF-8 stays a string. Otherwise each byte becomes the character of the same
        // number: 0xff is U+00FF, which is c3 bf in UTF-8.
        json form;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x9ba"
    // would be read as one escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 stays a string
        {"\xff\x9b"
         "a",
         json{{"bytes",
               "\xc3\xbf\xc2\x9b"
               "a"}}},
        {"caf\xe9", json{{"bytes", "caf\xc3\xa9"}}},        // Latin-1 é: not "café"
        {"\xc0\xaf", json{{"bytes", "\xc3\x80\xc2\xaf"}}},  // an overlong form
    };
    for (const Case &c : cases) {
        LPRB_NASINFO rec{};
        std::memcpy(rec.szField11, c.text.data(), c.text.size());
        // Element 1 is used so that the empty element 0 has to keep its place in the list.
        std::memcpy(rec.rgszFieldBC[1], c.text.data(), c.text.size());
        rec.ulArrayCount = 2;
        const json j = json::parse(lprb_tools::RecordToJson(rec).dump());
        EXPECT_EQ(j.at("szField11"), c.form) << c.text;
        EXPECT_EQ(j.at("rgszFieldBC"), json::array({"", c.form})) << c.text;
        LPRB_NASINFO back{};
        lprb_tools::RecordFromJson(j, back);
        EXPECT_EQ(0, std::memcmp(&rec, &back, sizeof rec)) << c.text;
    }
    // The object form is read for any text; only U+0000 to U+00FF are bytes.
    LPRB_NASINFO rec{};
    lprb_tools::RecordFromJson(json::parse(R"({"szField11": {"bytes": "ok"}})"), rec);
    EXPECT_STREQ(rec.szField11, "ok");
    // In turn: a character above U+00FF, a value that is no string, an unknown key, an extra key,
    // and the first fault again inside an array.
    for (const char *bad :
         {R"({"szField11": {"bytes": "\u0100"}})", R"({"szField11": {"bytes": 1}})",
          R"({"szField11": {"text": "a"}})", R"({"szField11": {"bytes": "a", "more": 1}})",
          R"({"rgszFieldBC": [{"bytes": "\u20ac"}]})"}) {
        EXPECT_THROW(lprb_tools::RecordFromJson(json::parse(bad), rec), RecordError) << bad;
    }
}

// decode -> encode -> decode: every packet the reader takes comes back as
// the same record, empty array elements and bytes that are not UTF-8 included.
TEST(ToolsRecord, DecodeEncodeDecodeGivesTheSameRecord) {
    // One field as it lies in a packet: the id, the length in one byte, then the value, which may
    // therefore be at most 255 bytes long.
    auto field = [](uint8_t id, const std::string &v) {
        std::string f;
        f += static_cast<char>(id);
        f += static_cast<char>(v.size());
        return f + v;
    };
    // The lengths are given because the values contain NULs. Integers are least significant byte
    // first, so these are type 2 and 0x00020000.
    const std::string base =
        field(0x01, std::string("\x02\0\0\0", 4)) + field(0xa4, std::string("\0\0\x02\0", 4));
    const std::string count3 = field(0xbb, std::string("\x03\0\0\0", 4));
    // Each packet counts three elements but some carry only two or one; the rest stay empty and
    // must still come back that way.
    const std::string packets[] = {
        // ["", "b"]: an empty element before a non-empty one keeps its place.
        base + count3 + field(0xbc, "") + field(0xbc, "b"),
        base + count3 + field(0xbd, "a") + field(0xbd, "") + field(0xbd, "c") + field(0xbe, "") +
            field(0xbe, "") + field(0xbe, "z"),
        // Texts that are not UTF-8, in a text member and an array.
        base + field(0x11, "\xff\x9b[2J") + count3 + field(0xbf, "\xe9t\xe9"),
        base + field(0x11, "store-01") + count3 + field(0xbc, "a") + field(0xbc, "b"),
    };
    for (const std::string &p : packets) {
        const std::string pkt =
            std::string(reinterpret_cast<const char *>(stLPRBHeader), LPRBHeaderSize) + p;
        const auto *bytes = reinterpret_cast<const unsigned char *>(pkt.data());
        LPRB_NASINFO first{};
        ASSERT_GT(LPRBPacketRead(nullptr, bytes, static_cast<int32_t>(pkt.size()), &first), 0);
        const std::string text = lprb_tools::RecordToJson(first).dump();
        LPRB_NASINFO rec{};
        lprb_tools::RecordFromJson(json::parse(text), rec);
        const std::optional<std::vector<uint8_t>> again =
            lprb_tools::WritePacket(rec, lprb_tools::SendIdsFor(rec, true), nullptr);
        // This must hold before again is dereferenced below.
        ASSERT_TRUE(again) << text;
        LPRB_NASINFO second{};
        ASSERT_GT(
            LPRBPacketRead(nullptr, again->data(), static_cast<int32_t>(again->size()), &second), 0)
            << text;
        // The first decoding is the reference: the second must give the same JSON text, character
        // for character.
        EXPECT_EQ(lprb_tools::RecordToJson(second).dump(), text);
    }
}

}  // namespace

namespace {

// The tools' member table is the library's (LPRBMemberAt), row for row, so
// that a member the library names by index is the tools' member too.
TEST(ToolsRecord, MemberTableIsTheLibrarys) {
    ASSERT_EQ(kMembers.size(), static_cast<size_t>(LPRB_MEMBER_COUNT));
    for (size_t i = 0; i < kMembers.size(); ++i) {
        const LPRB_MEMBER *m = LPRBMemberAt(static_cast<int32_t>(i));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(kMembers[i].name, m->szName);
        EXPECT_EQ(kMembers[i].offset, m->ulOffset);
        EXPECT_EQ(kMembers[i].id, m->ulPktID);
    }
    EXPECT_EQ(lprb_tools::FindMemberOrPlain("name"), lprb_tools::FindMember("szField11"));
    EXPECT_EQ(lprb_tools::FindMemberOrPlain("rgbReserved"), nullptr);
}

}  // namespace
