#include "record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "fields.h"
#include "io.h"
#include "json_text.h"
#include "safe_text.h"

namespace lprb_tools {

namespace {

using ordered_json = nlohmann::ordered_json;

// The id kMembers gives szField1A. TextCapacity and CheckSendable exempt it from the ordinary text
// limits.
constexpr uint32_t kLongTextId = 0x2a;
// Limit for a text sent in a single field, which may be lower than what the record member itself
// can hold.
constexpr uint32_t kMaxFieldText = PKT_MAX_STRING_LEN;
// 1 MiB (1,048,576 bytes), the limit handed to ReadInput.
constexpr size_t kMaxRecordFile = 1 << 20;

// Gives only the start of the member. Pair it with TextView and the member's width, because the
// bytes need not contain a NUL.
const char *TextOf(const LPRB_NASINFO &rec, const Member &m) {
    return reinterpret_cast<const char *>(&rec) + m.offset;
}

// The scan stops at cap, so a text that fills its whole width without a NUL is still read within
// bounds. The view points into the record and is valid only as long as the record is.
std::string_view TextView(const char *p, size_t cap) { return {p, strnlen(p, cap)}; }

uint32_t U32Of(const LPRB_NASINFO &rec, const Member &m) {
    uint32_t v;
    // Copying the bytes avoids reading through a cast pointer, so no alignment or aliasing
    // assumption is made.
    std::memcpy(&v, reinterpret_cast<const char *>(&rec) + m.offset, sizeof v);
    return v;
}
uint64_t U64Of(const LPRB_NASINFO &rec, const Member &m) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const char *>(&rec) + m.offset, sizeof v);
    return v;
}

// Tells the two service bitmaps apart by offset. Any other member yields false and would be
// handled as rgullServRun, so callers must have checked for kServices first.
bool IsSupp(const Member &m) { return m.offset == offsetof(LPRB_NASINFO, rgullServSupp); }

int32_t ServiceGet(const LPRB_NASINFO &rec, const Member &m, uint32_t id) {
    return IsSupp(m) ? LPRBNasinfoServSuppGet(nullptr, &rec, id)
                     : LPRBNasinfoServRunGet(nullptr, &rec, id);
}

// Probes each possible id in turn, so the list comes out ascending and without duplicates. A
// result other than 1 counts as not set.
std::vector<uint32_t> ServicesOf(const LPRB_NASINFO &rec, const Member &m) {
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id < LPRB_SERVICE_MAX; ++id)
        if (ServiceGet(rec, m, id) == 1) ids.push_back(id);
    return ids;
}

// A received count may exceed the array: 40 is treated as 32 here, which keeps the loops over
// elements inside the member.
uint32_t ArrayCount(const LPRB_NASINFO &rec) {
    return std::min<uint32_t>(rec.ulArrayCount, LPRB_ARRAY_ELEMS);
}

// Elements lie back to back at a fixed width: with 64-byte elements, number 3 starts 192 bytes
// into the member. The index must be below LPRB_ARRAY_ELEMS.
std::string_view ArrayElem(const LPRB_NASINFO &rec, const Member &m, uint32_t i) {
    return TextView(TextOf(rec, m) + i * LPRB_ARRAY_ELEM_SIZE, LPRB_ARRAY_ELEM_SIZE);
}

// Text stored beyond the count is ignored, so with ulArrayCount 0 an array is empty whatever its
// bytes hold.
bool ArrayHasText(const LPRB_NASINFO &rec, const Member &m) {
    for (uint32_t i = 0; i < ArrayCount(rec); ++i)
        if (!ArrayElem(rec, m, i).empty()) return true;
    return false;
}

// Texts are written losslessly (TextToJson), so nothing is replaced here
// but what a caller put into a JSON value itself.
std::string Dump(const ordered_json &j) { return DumpJson(j); }

constexpr char kBytesKey[] = "bytes";

// A text as JSON: a string when it is valid UTF-8; otherwise, so that no
// byte is lost or replaced, {"bytes": S} where each character of S, U+0000
// to U+00FF, stands for the one byte of that value.
ordered_json TextToJson(std::string_view text) {
    if (IsUtf8(text)) return std::string(text);
    std::string latin1;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            latin1 += c;
        } else {
            // Bytes from 0x80 up become a two-byte UTF-8 sequence: 0xE9 gives 0xC3 (0xC0 | 3) and
            // 0xA9 (0x80 | 0x29). TextFromJson reverses this.
            latin1 += static_cast<char>(0xc0 | (b >> 6));
            latin1 += static_cast<char>(0x80 | (b & 0x3f));
        }
    }
    ordered_json o = ordered_json::object();
    o[kBytesKey] = std::move(latin1);
    return o;
}

// The bytes of a JSON text: a string as its UTF-8, or {"bytes": S} as above.
std::string TextFromJson(const nlohmann::json &v, const std::string &what) {
    if (v.is_string()) return v.get<std::string>();
    // Exactly one key is required, so an object with anything beside "bytes" is refused rather
    // than partly read.
    if (!v.is_object() || v.size() != 1 || !v.contains(kBytesKey) || !v[kBytesKey].is_string())
        throw RecordError(fmt::format("{}: expected a string or {{\"bytes\": string}}, got {}",
                                      what, v.type_name()));
    const auto &s = v[kBytesKey].get_ref<const std::string &>();
    std::string bytes;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            bytes += s[i];
        } else if ((b == 0xc2 || b == 0xc3) && i + 1 < s.size()) {
            // U+0080 to U+00FF have lead byte 0xC2 or 0xC3, whose low two bits are the top bits of
            // the value: C3 A9 gives (3 << 6) | 0x29 = 0xE9. The increment consumes the second
            // byte; a lead byte at the very end falls through to the error.
            bytes +=
                static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3f));
        } else {
            throw RecordError(fmt::format(
                "{}: \"bytes\" holds only characters U+0000 to U+00FF, one per byte", what));
        }
    }
    return bytes;
}

}  // namespace

// Gives other files access to the decoder above, which has internal linkage.
std::string TextBytes(const nlohmann::json &v, const std::string &what) {
    return TextFromJson(v, what);
}

// Reserved members are skipped, so a JSON key naming one is reported as unknown. The pointer
// refers to the static table and needs no release.
const Member *FindMember(std::string_view name) {
    for (const Member &m : kMembers)
        if (m.name == name && m.kind != MemberKind::kReserved) return &m;
    return nullptr;
}

const Member *FindMemberOrPlain(std::string_view name) {
    const std::string n(name);
    const int32_t i = n.find('\0') == std::string::npos ? LPRBMemberFind(n.c_str()) : -1;
    if (i < 0 || static_cast<size_t>(i) >= kMembers.size()) return nullptr;
    const Member &m = kMembers[static_cast<size_t>(i)];
    return m.kind == MemberKind::kReserved ? nullptr : &m;
}

std::string MemberNamesText() {
    std::string plain;
    std::string names;
    for (int32_t i = 0; i < LPRB_MEMBER_COUNT; ++i) {
        const LPRB_MEMBER *m = LPRBMemberAt(i);
        if (m->ulKind == LPRB_MEMBER_RESERVED) continue;
        if (m->szPlain != nullptr) plain += std::string(plain.empty() ? "" : ", ") + m->szPlain;
        names += std::string(names.empty() ? "" : ", ") + m->szName;
    }
    return plain + ", " + names;
}

const Member *MemberOfField(uint32_t id) {
    const LPRB_FIELD_ATTR *row = FindField(id);
    if (row == nullptr || row->ulType == FIELD_NONE) return nullptr;
    // Matches by offset range, not by id, because several ids may reach one member, and a row may
    // point inside a member rather than at its start.
    for (const Member &m : kMembers)
        if (row->ulOffset >= m.offset && row->ulOffset < m.offset + m.size &&
            m.kind != MemberKind::kReserved)
            return &m;
    return nullptr;
}

uint32_t TextCapacity(const Member &m) {
    if (m.id == kLongTextId) return LPRB_LONGTEXT_MAX;
    // One byte is kept for the terminating NUL, so a 64-byte member takes 63 bytes of text.
    return m.size - 1;
}

// A zero integer and a missing one are the same thing here. That survives a round trip because
// RecordFromJson starts from an all-zero record.
bool IsEmpty(const LPRB_NASINFO &rec, const Member &m) {
    switch (m.kind) {
        case MemberKind::kText:
            return TextOf(rec, m)[0] == '\0';
        case MemberKind::kU32:
            return U32Of(rec, m) == 0;
        case MemberKind::kU64:
            return U64Of(rec, m) == 0;
        case MemberKind::kServices:
            return ServicesOf(rec, m).empty();
        case MemberKind::kArray:
            return !ArrayHasText(rec, m);
        case MemberKind::kReserved:
            return true;
    }
    return true;
}

ordered_json MemberToJson(const LPRB_NASINFO &rec, const Member &m) {
    // Null means "leave it out" to RecordToJson. For arrays this test also guarantees that the
    // trimming loop below stops at a non-empty element.
    if (IsEmpty(rec, m)) return nullptr;
    switch (m.kind) {
        case MemberKind::kText:
            return TextToJson(TextView(TextOf(rec, m), m.size));
        case MemberKind::kU32:
            // A count above 32 (a packet may carry one) counts all 32
            // elements: shown as 32, which a record file may hold.
            if (m.offset == offsetof(LPRB_NASINFO, ulArrayCount))
                return std::min<uint32_t>(U32Of(rec, m), LPRB_ARRAY_ELEMS);
            return U32Of(rec, m);
        case MemberKind::kU64:
            return U64Of(rec, m);
        case MemberKind::kServices:
            return ServicesOf(rec, m);
        case MemberKind::kArray: {
            // Counted elements up to the last non-empty one: ulArrayCount
            // keeps the count, and empty elements travel as nothing.
            uint32_t n = ArrayCount(rec);
            while (n > 0 && ArrayElem(rec, m, n - 1).empty()) --n;
            // With five counted elements "a", "", "b", "", "" the trimming leaves 3, and the list
            // is ["a", "", "b"]: the inner empty element keeps "b" at index 2.
            ordered_json list = ordered_json::array();
            for (uint32_t i = 0; i < n; ++i) list.push_back(TextToJson(ArrayElem(rec, m, i)));
            return list;
        }
        case MemberKind::kReserved:
            break;
    }
    return nullptr;
}

// Builds a table cell. Texts and array elements are handled before the JSON route, so they appear
// without quotes or JSON escapes; an empty member gives an empty cell.
std::string MemberToText(const LPRB_NASINFO &rec, const Member &m) {
    if (IsEmpty(rec, m)) return "";
    // Texts as they are (a table escapes what a terminal must not see).
    if (m.kind == MemberKind::kText) return std::string(TextView(TextOf(rec, m), m.size));
    if (m.kind == MemberKind::kArray) {
        uint32_t n = ArrayCount(rec);
        while (n > 0 && ArrayElem(rec, m, n - 1).empty()) --n;
        std::string out;
        for (uint32_t i = 0; i < n; ++i) {
            // Tests the index, not whether out is empty: an empty first element must still leave
            // its comma, so "" and "b" give ",b".
            if (i != 0) out += ',';
            out += ArrayElem(rec, m, i);
        }
        return out;
    }
    // Only integers and service lists get this far, and their JSON form is already plain text.
    ordered_json v = MemberToJson(rec, m);
    if (v.is_array()) {
        std::string out;
        for (const auto &e : v) {
            if (!out.empty()) out += ',';
            out += Dump(e);
        }
        return out;
    }
    return Dump(v);
}

ordered_json RecordToJson(const LPRB_NASINFO &rec) {
    // The library's form, read back into a JSON value; DumpJson writes it
    // with the same escapes.
    std::string text(4096, '\0');
    int32_t n = LPRBRecordToJson(&rec, text.data(), text.size());
    if (n >= 0 && static_cast<size_t>(n) >= text.size()) {
        text.resize(static_cast<size_t>(n) + 1);
        n = LPRBRecordToJson(&rec, text.data(), text.size());
    }
    if (n < 0) throw RecordError(fmt::format("the record has no JSON form: {}", LPRBErrorText(n)));
    text.resize(static_cast<size_t>(n));
    return ordered_json::parse(text);
}

std::string RecordJsonText(const LPRB_NASINFO &rec) { return DumpJson(RecordToJson(rec)); }

namespace {

// The library's reader: on refusal its one-line reason.
void ReadWithLibrary(std::string_view text, LPRB_NASINFO &rec, const std::string *name) {
    auto out = std::make_unique<LPRB_NASINFO>();
    char why[256] = "";
    const int32_t rc = LPRBRecordFromJson(text.data(), text.size(), out.get(), why, sizeof why);
    if (rc < 0) {
        const std::string reason = rc == LPRB_E_JSON ? why : LPRBErrorText(rc);
        throw RecordError(name != nullptr ? fmt::format("{}: {}", *name, reason) : reason);
    }
    rec = *out;
}

}  // namespace

void RecordFromJson(const nlohmann::json &j, LPRB_NASINFO &rec) {
    std::memset(&rec, 0, sizeof rec);
    ReadWithLibrary(j.dump(), rec, nullptr);
}

void RecordFromText(std::string_view text, const std::string &name, LPRB_NASINFO &rec) {
    ReadWithLibrary(text, rec, &name);
}

void RecordFromFile(const std::string &path, LPRB_NASINFO &rec) {
    // Affects messages only; ReadInput still receives "-".
    const std::string name = path == "-" ? "stdin" : path;
    RecordFromText(ReadInput(path, kMaxRecordFile), name, rec);
}

std::vector<uint32_t> SendIdsFor(const LPRB_NASINFO &rec, bool withMac) {
    // For packet type 3, ids 0x20, 0x21 and 0x29 follow the two leading ones even when their
    // values are empty, and 0x10, 0x11 and 0x19 are kept out of the rest.
    const bool netsetting = rec.ulPktType == 3;
    std::vector<uint32_t> ids = {0x01, 0xa4};
    if (netsetting) ids.insert(ids.end(), {0x20, 0x21, 0x29});
    std::vector<uint32_t> rest;
    for (const Member &m : kMembers) {
        // The two leading ids are already in the list, even if their values are zero, so they are
        // skipped here to avoid sending them twice.
        if (m.kind == MemberKind::kReserved || m.id == 0x01 || m.id == 0xa4) continue;
        if (!withMac && m.id == 0x7c) continue;
        if (netsetting && (m.id == 0x10 || m.id == 0x11 || m.id == 0x19)) continue;
        if (IsEmpty(rec, m)) continue;
        rest.push_back(m.id);
        // A service bitmap takes two consecutive ids: 0xb0 brings 0xb1 and 0xb8 brings 0xb9. Both
        // go in as soon as one service is set in either half.
        if (m.kind == MemberKind::kServices) rest.push_back(m.id + 1);
    }
    // kMembers follows record layout, not id order, so the ids are sorted. The leading ids stay
    // outside the sort and keep their place.
    std::sort(rest.begin(), rest.end());
    ids.insert(ids.end(), rest.begin(), rest.end());
    return ids;
}

// Run this before WritePacket when the ids come from a caller: it names the member and the reason,
// where WritePacket can only return nullopt.
void CheckSendable(const LPRB_NASINFO &rec, const std::vector<uint32_t> &ids) {
    for (uint32_t id : ids) {
        if (id == 0x72) continue;  // a continuation piece: the writer adds none by itself
        const LPRB_FIELD_ATTR *row = FindField(id);
        if (row == nullptr)
            throw RecordError(fmt::format("field 0x{:02x} is not in the field dictionary", id));
        if (row->ulType == FIELD_NONE)
            throw RecordError(
                fmt::format("field 0x{:02x} carries no value and cannot be sent", id));
        const Member *m = MemberOfField(id);
        // The library knows the field but it reaches no listed member, so there is no value to
        // measure.
        if (m == nullptr) continue;
        // The long text is exempt only under its own id. If another id reaches the same member,
        // the single-field limit applies and the message points to 0x2a.
        if (row->ulType == FIELD_STRING && id != kLongTextId) {
            size_t len = TextView(TextOf(rec, *m), m->size).size();
            if (len > kMaxFieldText)
                throw RecordError(fmt::format(
                    "{}: text of {} bytes, field 0x{:02x} carries at most {}{}", m->name, len, id,
                    kMaxFieldText, m->id == kLongTextId ? " (field 0x2a sends it in pieces)" : ""));
        }
        // SendIdsFor leaves empty arrays out, so this concerns ids chosen in some other way.
        if (row->ulType == FIELD_ARRAY && !ArrayHasText(rec, *m))
            throw RecordError(
                fmt::format("{}: field 0x{:02x} needs a non-empty element among the "
                            "ulArrayCount ({}) counted ones",
                            m->name, id, rec.ulArrayCount));
    }
}

namespace {

// Owns a packet buffer; LPRBPacketWrite may replace it with realloc.
struct PacketBuffer {
    unsigned char *p = nullptr;
    PacketBuffer() = default;
    // Copying is disabled because two owners would free the same block.
    PacketBuffer(const PacketBuffer &) = delete;
    PacketBuffer &operator=(const PacketBuffer &) = delete;
    ~PacketBuffer() { std::free(p); }
};

// The member of an array id whose counted elements have a gap, or null.
const Member *GappedArray(const LPRB_NASINFO &rec, uint32_t id) {
    const Member *m = MemberOfField(id);
    // Requires the array's own id, so another id that merely reaches into the member is left to
    // the library's writer.
    if (m == nullptr || m->kind != MemberKind::kArray || m->id != id) return nullptr;
    bool sawEmpty = false;
    for (uint32_t i = 0; i < ArrayCount(rec); ++i) {
        const bool empty = ArrayElem(rec, *m, i).empty();
        // A gap needs text after an empty element: "a", "", "b" has one and so does "", "b", but
        // "a", "" does not, since trailing empties are dropped anyway.
        if (!empty && sawEmpty) return m;
        sawEmpty |= empty;
    }
    return nullptr;
}

// The library's packet of `ids` (header included), or nullopt.
std::optional<std::vector<uint8_t>> LibraryPacket(const LPRB_NASINFO &rec,
                                                  const std::vector<uint32_t> &ids,
                                                  const LPRB_LOG *log) {
    // The send structure keeps a pointer to this copy, so it must live until the writer returns.
    // The caller's record stays out of the writer's reach.
    auto copy = std::make_unique<LPRB_NASINFO>(rec);
    auto send = std::make_unique<LPRB_SEND>();
    send->pnasInfo = copy.get();
    for (uint32_t id : ids)
        if (LPRBSendPktIDAdd(log, send.get(), id, 0u) != 1) return std::nullopt;
    PacketBuffer buf;
    buf.p = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
    if (buf.p == nullptr) return std::nullopt;
    int32_t cb = LPRB_PKT_MAX;
    // Buffer and size are passed by address because the writer may move the block. The result must
    // therefore be read through buf.p afterwards, and the destructor frees whichever block is
    // current.
    const int32_t len = LPRBPacketWrite(log, &buf.p, &cb, send.get());
    if (len <= 0) return std::nullopt;
    return std::vector<uint8_t>(buf.p, buf.p + len);
}

}  // namespace

std::optional<std::vector<uint8_t>> WritePacket(const LPRB_NASINFO &rec,
                                                const std::vector<uint32_t> &ids,
                                                const LPRB_LOG *log) {
    if (std::none_of(ids.begin(), ids.end(),
                     [&](uint32_t id) { return GappedArray(rec, id) != nullptr; }))
        return LibraryPacket(rec, ids, log);
    // Runs of other ids through the library's writer, the gapped arrays
    // between them by hand, in the order of `ids`.
    std::vector<uint8_t> out(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    std::vector<uint32_t> run;
    auto flush = [&]() -> bool {
        // Nothing pending counts as success, so a packet that starts with a gapped array, or has
        // two in a row, does not ask the library for an empty packet.
        if (run.empty()) return true;
        std::optional<std::vector<uint8_t>> part = LibraryPacket(rec, run, log);
        if (!part) return false;
        // Each library packet brings its own header. It is cut off because out already starts with
        // one.
        out.insert(out.end(), part->begin() + LPRBHeaderSize, part->end());
        run.clear();
        return true;
    };
    for (uint32_t id : ids) {
        const Member *m = GappedArray(rec, id);
        if (m == nullptr) {
            run.push_back(id);
            continue;
        }
        // The pending ids must be written first, or this array would move ahead of fields that
        // precede it in ids.
        if (!flush()) return std::nullopt;
        uint32_t n = ArrayCount(rec);
        while (n > 0 && ArrayElem(rec, *m, n - 1).empty()) --n;
        // Each element is id, length, bytes. For id 0xbc, "a", "", "b" becomes bc 01 61 bc 00 bc
        // 01 62, where the zero-length field holds the place of the empty element.
        for (uint32_t i = 0; i < n; ++i) {
            const std::string_view e = ArrayElem(rec, *m, i);
            out.push_back(static_cast<uint8_t>(id));
            out.push_back(static_cast<uint8_t>(e.size()));  // below the 64-byte element width
            out.insert(out.end(), e.begin(), e.end());
        }
    }
    // Writes the ids left after the last gapped array. The size is tested on the assembled packet,
    // since parts that fit one by one can be too long together.
    if (!flush() || out.size() > LPRB_PKT_MAX) return std::nullopt;
    return out;
}

}  // namespace lprb_tools
