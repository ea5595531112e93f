// The JSON form of a host record, driven by one table of its members.
//
// Members appear under their names in lanprobe.h: integers as numbers;
// texts as strings, or as {"bytes": S} when they are not valid UTF-8 (each
// character of S, U+0000 to U+00FF, one byte of that value: nothing is
// lost); the two service bitmaps as lists of service ids; the four text
// arrays as lists of their counted elements up to the last non-empty one
// (an empty one before it keeps its place). Empty members (0, "", no
// service, no counted text) are left out, and an ulArrayCount above 32
// shows as 32 (all the elements there are), so a record read back from its
// own JSON is the same record, and a decoded packet written again with
// WritePacket decodes to the same JSON.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "lanprobe.h"

namespace lprb_tools {

enum class MemberKind : uint8_t {
    kText,      // NUL-terminated char array
    kU32,       // uint32_t
    kU64,       // uint64_t
    kServices,  // uint64_t[2], one bit per service id
    kArray,     // char[LPRB_ARRAY_ELEMS][LPRB_ARRAY_ELEM_SIZE], counted by ulArrayCount
    kReserved,  // carried by no field; never in JSON
};

struct Member {
    std::string_view name;
    uint32_t offset;
    uint32_t size;  // whole member
    MemberKind kind;
    uint32_t id;  // the field id that sends it (0: none)
};

constexpr uint32_t AlignOf(MemberKind kind) {
    switch (kind) {
        case MemberKind::kText:
        case MemberKind::kArray:
            return 1;
        case MemberKind::kU32:
            return alignof(uint32_t);
        case MemberKind::kU64:
        case MemberKind::kServices:
            return alignof(uint64_t);
        case MemberKind::kReserved:
            return 1;
    }
    return 1;
}

#define LPRB_TOOLS_MEMBER(m, kind, id) \
    Member { #m, offsetof(LPRB_NASINFO, m), sizeof(LPRB_NASINFO::m), MemberKind::kind, id }

// Every member of LPRB_NASINFO, in record order.
inline constexpr std::array kMembers = {
    LPRB_TOOLS_MEMBER(rgbReserved, kReserved, 0),
    LPRB_TOOLS_MEMBER(szField11, kText, 0x11),
    LPRB_TOOLS_MEMBER(szField19, kText, 0x19),
    LPRB_TOOLS_MEMBER(szMacAddr, kText, 0x7c),
    LPRB_TOOLS_MEMBER(szField1A, kText, 0x2a),
    LPRB_TOOLS_MEMBER(szField50, kText, 0x50),
    LPRB_TOOLS_MEMBER(szField51, kText, 0x51),
    LPRB_TOOLS_MEMBER(szField52, kText, 0x52),
    LPRB_TOOLS_MEMBER(szField53, kText, 0x53),
    LPRB_TOOLS_MEMBER(szField56, kText, 0x56),
    LPRB_TOOLS_MEMBER(szField57, kText, 0x57),
    LPRB_TOOLS_MEMBER(szField58, kText, 0x58),
    LPRB_TOOLS_MEMBER(szField59, kText, 0x59),
    LPRB_TOOLS_MEMBER(szField5A, kText, 0x5a),
    LPRB_TOOLS_MEMBER(szField5B, kText, 0x5b),
    LPRB_TOOLS_MEMBER(szField5C, kText, 0x5c),
    LPRB_TOOLS_MEMBER(szField5D, kText, 0x5d),
    LPRB_TOOLS_MEMBER(szField70, kText, 0x70),
    LPRB_TOOLS_MEMBER(szField73, kText, 0x73),
    LPRB_TOOLS_MEMBER(szFieldA2, kText, 0xa2),
    LPRB_TOOLS_MEMBER(szFieldA1, kText, 0xa1),
    LPRB_TOOLS_MEMBER(szField17, kText, 0x17),
    LPRB_TOOLS_MEMBER(szField2D, kText, 0x2d),
    LPRB_TOOLS_MEMBER(szField2E, kText, 0x2e),
    LPRB_TOOLS_MEMBER(szField2F, kText, 0x2f),
    LPRB_TOOLS_MEMBER(szField2C, kText, 0x2c),
    LPRB_TOOLS_MEMBER(szField31, kText, 0x31),
    LPRB_TOOLS_MEMBER(szField32, kText, 0x32),
    LPRB_TOOLS_MEMBER(szField34, kText, 0x34),
    LPRB_TOOLS_MEMBER(szField35, kText, 0x35),
    LPRB_TOOLS_MEMBER(szField36, kText, 0x36),
    LPRB_TOOLS_MEMBER(szField37, kText, 0x37),
    LPRB_TOOLS_MEMBER(szField39, kText, 0x39),
    LPRB_TOOLS_MEMBER(szField43, kText, 0x43),
    LPRB_TOOLS_MEMBER(szField44, kText, 0x44),
    LPRB_TOOLS_MEMBER(szField45, kText, 0x45),
    LPRB_TOOLS_MEMBER(szField4A, kText, 0x4a),
    LPRB_TOOLS_MEMBER(szField77, kText, 0x77),
    LPRB_TOOLS_MEMBER(szField7E, kText, 0x7e),
    LPRB_TOOLS_MEMBER(szField78, kText, 0x78),
    LPRB_TOOLS_MEMBER(szField7F, kText, 0x7f),
    LPRB_TOOLS_MEMBER(ulField54, kU32, 0x54),
    LPRB_TOOLS_MEMBER(ulField55, kU32, 0x55),
    LPRB_TOOLS_MEMBER(ulField10, kU32, 0x10),
    LPRB_TOOLS_MEMBER(ulField12, kU32, 0x12),
    LPRB_TOOLS_MEMBER(ulField13, kU32, 0x13),
    LPRB_TOOLS_MEMBER(ulField14, kU32, 0x14),
    LPRB_TOOLS_MEMBER(ulField15, kU32, 0x15),
    LPRB_TOOLS_MEMBER(ulField16, kU32, 0x16),
    LPRB_TOOLS_MEMBER(ulField30, kU32, 0x30),
    LPRB_TOOLS_MEMBER(ulField18, kU32, 0x18),
    LPRB_TOOLS_MEMBER(ulField1B, kU32, 0x1b),
    LPRB_TOOLS_MEMBER(ulField1F, kU32, 0x1f),
    LPRB_TOOLS_MEMBER(ulField1E, kU32, 0x1e),
    LPRB_TOOLS_MEMBER(ulField75, kU32, 0x75),
    LPRB_TOOLS_MEMBER(ulField76, kU32, 0x76),
    LPRB_TOOLS_MEMBER(ulReserved, kReserved, 0),
    LPRB_TOOLS_MEMBER(ulFieldA7, kU32, 0xa7),
    LPRB_TOOLS_MEMBER(ulField48, kU32, 0x48),
    LPRB_TOOLS_MEMBER(ulField49, kU32, 0x49),
    LPRB_TOOLS_MEMBER(ulField7D, kU32, 0x7d),
    LPRB_TOOLS_MEMBER(ulField71, kU32, 0x71),
    LPRB_TOOLS_MEMBER(ulFieldA4, kU32, 0xa4),
    LPRB_TOOLS_MEMBER(ulFieldA0, kU32, 0xa0),
    LPRB_TOOLS_MEMBER(ulFieldA3, kU32, 0xa3),
    LPRB_TOOLS_MEMBER(ulPktType, kU32, 0x01),
    LPRB_TOOLS_MEMBER(ulFieldA6, kU32, 0xa6),
    LPRB_TOOLS_MEMBER(ulField33, kU32, 0x33),
    LPRB_TOOLS_MEMBER(ulField38, kU32, 0x38),
    LPRB_TOOLS_MEMBER(ulField40, kU32, 0x40),
    LPRB_TOOLS_MEMBER(ulField41, kU32, 0x41),
    LPRB_TOOLS_MEMBER(ulField42, kU32, 0x42),
    LPRB_TOOLS_MEMBER(ulField47, kU32, 0x47),
    LPRB_TOOLS_MEMBER(ulField46, kU32, 0x46),
    LPRB_TOOLS_MEMBER(ulField60, kU32, 0x60),
    LPRB_TOOLS_MEMBER(ulField74, kU32, 0x74),
    LPRB_TOOLS_MEMBER(ullFieldA5, kU64, 0xa5),
    LPRB_TOOLS_MEMBER(ulField79, kU32, 0x79),
    LPRB_TOOLS_MEMBER(ulField7A, kU32, 0x7a),
    LPRB_TOOLS_MEMBER(ulField80, kU32, 0x80),
    LPRB_TOOLS_MEMBER(ulField7B, kU32, 0x7b),
    LPRB_TOOLS_MEMBER(rgullServSupp, kServices, 0xb0),
    LPRB_TOOLS_MEMBER(rgullServRun, kServices, 0xb8),
    LPRB_TOOLS_MEMBER(ulField4D, kU32, 0x4d),
    LPRB_TOOLS_MEMBER(ulFieldBA, kU32, 0xba),
    LPRB_TOOLS_MEMBER(ulArrayCount, kU32, 0xbb),
    LPRB_TOOLS_MEMBER(rgszFieldBC, kArray, 0xbc),
    LPRB_TOOLS_MEMBER(rgszFieldBD, kArray, 0xbd),
    LPRB_TOOLS_MEMBER(rgszFieldBE, kArray, 0xbe),
    LPRB_TOOLS_MEMBER(rgszFieldBF, kArray, 0xbf),
    LPRB_TOOLS_MEMBER(szFieldC0, kText, 0xc0),
    LPRB_TOOLS_MEMBER(ulField90, kU32, 0x90),
};

#undef LPRB_TOOLS_MEMBER

namespace detail {

constexpr uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Each member starts where the previous one ends (plus the padding its
// alignment demands) and the last one ends the record: nothing is missing,
// duplicated or out of order.
constexpr bool MembersTileRecord() {
    uint32_t end = 0;
    for (const Member &m : kMembers) {
        if (m.offset != AlignUp(end, AlignOf(m.kind))) return false;
        end = m.offset + m.size;
    }
    return AlignUp(end, alignof(LPRB_NASINFO)) == sizeof(LPRB_NASINFO);
}

constexpr bool SizesMatchKinds() {
    for (const Member &m : kMembers) {
        switch (m.kind) {
            case MemberKind::kText:
                if (m.size < 2) return false;
                break;
            case MemberKind::kU32:
                if (m.size != 4) return false;
                break;
            case MemberKind::kU64:
                if (m.size != 8) return false;
                break;
            case MemberKind::kServices:
                if (m.size != 16) return false;
                break;
            case MemberKind::kArray:
                if (m.size != LPRB_ARRAY_ELEMS * LPRB_ARRAY_ELEM_SIZE) return false;
                break;
            case MemberKind::kReserved:
                if (m.id != 0) return false;
                break;
        }
        if (m.kind != MemberKind::kReserved && (m.id == 0 || m.id > 255)) return false;
    }
    return true;
}

constexpr bool NamesAndIdsUnique() {
    for (size_t i = 0; i < kMembers.size(); ++i)
        for (size_t j = i + 1; j < kMembers.size(); ++j)
            if (kMembers[i].name == kMembers[j].name ||
                (kMembers[i].id != 0 && kMembers[i].id == kMembers[j].id))
                return false;
    return true;
}

}  // namespace detail

static_assert(detail::MembersTileRecord(), "kMembers must list every LPRB_NASINFO member in order");
static_assert(detail::SizesMatchKinds(), "a member's size does not match its kind");
static_assert(detail::NamesAndIdsUnique(), "member names and field ids must be unique");
static_assert(kMembers.size() == 92, "LPRB_NASINFO has 92 members");

// A record or its JSON is not acceptable; the text says which member and why.
class RecordError : public ToolError {
public:
    using ToolError::ToolError;
};

// A reserved key beside the members: where a scan heard the record (its
// sender's address and arrival interface). Readers accept and ignore it, so
// a host of `scan --json` is a record `respond --record` and `encode` take.
inline constexpr std::string_view kSourceKey = "source";

// The member of that name, or null.
const Member *FindMember(std::string_view name);
// The member of that name or plain name ("name", "address", "model",
// "firmware", ...: the library's LPRBMemberFind), or null.
const Member *FindMemberOrPlain(std::string_view name);
// The names FindMemberOrPlain takes, plain names first, comma separated.
std::string MemberNamesText();
// The member a dictionary row of the library reaches (by offset), or null.
const Member *MemberOfField(uint32_t id);

// Longest text a member can hold (the long text: what arrives whole).
uint32_t TextCapacity(const Member &m);

bool IsEmpty(const LPRB_NASINFO &rec, const Member &m);

// The JSON form of one member value (for tables); null when empty.
nlohmann::ordered_json MemberToJson(const LPRB_NASINFO &rec, const Member &m);
// One line of text for a table cell.
std::string MemberToText(const LPRB_NASINFO &rec, const Member &m);

// The library's JSON form (LPRBRecordToJson) as a JSON value.
nlohmann::ordered_json RecordToJson(const LPRB_NASINFO &rec);
// The same as compact text, escaped for terminals (DumpJson).
std::string RecordJsonText(const LPRB_NASINFO &rec);
// The bytes of a text member's JSON: a string, or {"bytes": S} (one
// character U+0000-U+00FF per byte). Throws RecordError naming `what`.
std::string TextBytes(const nlohmann::json &v, const std::string &what);
// The library's reader (LPRBRecordFromJson). Throws RecordError with its
// reason. The record is cleared first.
void RecordFromJson(const nlohmann::json &j, LPRB_NASINFO &rec);
// Reads a JSON record from its text; name (the file) starts every message.
// Throws RecordError, also for text that is not JSON.
void RecordFromText(std::string_view text, const std::string &name, LPRB_NASINFO &rec);
// Reads a JSON record from a file ("-" = standard input). Throws RecordError.
void RecordFromFile(const std::string &path, LPRB_NASINFO &rec);

// The field ids that carry every non-empty member of the record, the two
// fields every packet needs (0x01, 0xa4) first. With withMac false the
// hardware address field is left out (the client adds its own).
std::vector<uint32_t> SendIdsFor(const LPRB_NASINFO &rec, bool withMac);

// Throws RecordError when a member cannot travel under the given ids (a text
// longer than a field carries).
void CheckSendable(const LPRB_NASINFO &rec, const std::vector<uint32_t> &ids);

// The packet of the record with the given ids, as the library's packet
// writer builds it, except that an array whose counted elements hold an
// empty one before a non-empty one is written element by element, the empty
// ones as fields of length 0: the reader then numbers every element where it
// was (the library's writer leaves empty elements out, and those after them
// close up). nullopt when the library's writer fails (it says why on `log`)
// or the packet would exceed LPRB_PKT_MAX.
std::optional<std::vector<uint8_t>> WritePacket(const LPRB_NASINFO &rec,
                                                const std::vector<uint32_t> &ids,
                                                const LPRB_LOG *log);

}  // namespace lprb_tools
