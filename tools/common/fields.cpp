/*
 * Explains a packet's fields by walking the id, length, value framing after the header in two
 * ways. WalkPacket trusts the length bytes and stops at the first field that does not fit.
 * WalkAsReader calls the library's field parsers on a throwaway record, so it goes on after a
 * refused value and can land on different ids than WalkPacket. Both look ids up through FindField
 * or leave them raw, and the text helpers turn ids into names, lists and back.
 */
#include "fields.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "errors.h"
#include "record.h"

namespace lprb_tools {

// Scans the table in order, so the first row with the id wins. The pointer refers to the table
// itself and needs no freeing.
const LPRB_FIELD_ATTR *FindField(uint32_t id) {
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs)
        if (row.ulPktID == id) return &row;
    return nullptr;
}

PacketLayout WalkPacket(std::span<const uint8_t> packet) {
    PacketLayout layout;
    // A packet holding just the header counts as having no valid header, because the test is <=
    // rather than <.
    if (packet.size() <= LPRBHeaderSize ||
        std::memcmp(packet.data(), stLPRBHeader, LPRBHeaderSize) != 0)
        return layout;
    layout.headerOk = true;
    size_t off = LPRBHeaderSize;
    while (off < packet.size()) {
        if (off + 1 >= packet.size()) {  // an id byte with no length byte
            layout.truncated = true;
            break;
        }
        // Recorded before the length is checked, so a field whose value is cut off still appears
        // in ids, while a lone id byte does not.
        layout.ids.push_back(packet[off]);
        size_t next = off + 2 + packet[off + 1];
        if (next > packet.size()) {
            layout.truncated = true;
            break;
        }
        off = next;
    }
    return layout;
}

namespace {

// Room the reader joins the long text's pieces in (its characters and a NUL).
constexpr uint32_t kLongTextRoom = LPRB_LONGTEXT_MAX + 1;
// Handled apart from the table rows because its pieces are appended to one text instead of each
// filling a member.
constexpr uint32_t kLongTextId = 0x72;

// Why a reader refused a value, by the reader's rules (field codecs).
std::string NotStoredWhy(const LPRB_FIELD_ATTR &row, uint32_t length, size_t after, int32_t index) {
    // Comes first because a value cut off by the packet's end is refused whatever the type; the
    // later tests assume all its bytes are present.
    if (after < length)
        return fmt::format("its value of {} bytes runs past the end of the packet ({} left)",
                           length, after);
    if (row.ulType == FIELD_INTEGER)
        return fmt::format("{} bytes, the member is {} bytes wide", length, row.ulSize);
    if (row.ulType == FIELD_ARRAY && index >= LPRB_ARRAY_ELEMS)
        return fmt::format("element {}, the array holds {}", index, LPRB_ARRAY_ELEMS);
    return fmt::format("{} bytes do not fit the {}-byte member", length, row.ulSize);
}

}  // namespace

ReaderWalk WalkAsReader(std::span<const uint8_t> packet) {
    ReaderWalk walk;
    if (packet.size() <= LPRBHeaderSize ||
        std::memcmp(packet.data(), stLPRBHeader, LPRBHeaderSize) != 0)
        return walk;
    auto scratch = std::make_unique<LPRB_NASINFO>();
    // The long text is measured with strnlen below, so the record must start out as zeros for the
    // first piece to land at offset 0.
    std::memset(scratch.get(), 0, sizeof *scratch);
    const uint8_t *fields = packet.data() + LPRBHeaderSize;
    const size_t area = packet.size() - LPRBHeaderSize;
    size_t off = 0;
    uint32_t arrayId = 0;
    int32_t index = 0;
    // The reader gives up after 65 fields; so does the walk.
    while (off < area && walk.steps.size() <= 64) {
        ReaderStep step;
        step.offset = LPRBHeaderSize + off;
        step.id = fields[off];
        if (off + 1 == area) {
            step.what = ReaderStep::What::kLoneId;
            walk.steps.push_back(std::move(step));
            break;
        }
        step.length = fields[off + 1];
        const uint8_t *lengthByte = fields + off + 1;
        // Counts from the length byte, as the parsers are handed a pointer to it; after leaves
        // that byte out. With 10 bytes in the area and off 0, remaining is 9 and after is 8.
        const auto remaining = static_cast<int32_t>(area - off - 1);
        const size_t after = area - off - 2;  // value bytes the packet still holds
        const LPRB_FIELD_ATTR *row = FindField(step.id);
        int32_t r = 0;
        if (row != nullptr && row->ulType <= FIELD_ARRAY) {
            // The element index follows repeats of one array id. A scalar field or another array
            // id restarts it at 0, but a skipped id or a long text piece does not, so array,
            // unknown, array gives elements 0 and 1.
            if (row->ulType != FIELD_ARRAY) {
                arrayId = 0;
                index = 0;
            } else if (step.id == arrayId) {
                ++index;
            } else {
                arrayId = step.id;
                index = 0;
            }
            const int32_t endian =
                row->ulEndian == LPRBPKT_KEEP_ENDIAN ? LPRBPKT_KEEP_ENDIAN : LPRBPKT_HOST_ENDIAN;
            r = grgfieldParsers[row->ulType].pfnRead(
                nullptr, lengthByte, remaining,
                reinterpret_cast<char *>(scratch.get()) + row->ulOffset, row->ulSize, endian,
                index);
            // Collected before the result is examined, so a field whose value was refused still
            // contributes its bits. Only the low 16 bits count.
            walk.require |= row->ulRequire & 0xffffu;
            if (r == 0) {
                step.what = ReaderStep::What::kNotStored;
                step.pastEnd = after < step.length;
                step.why = NotStoredWhy(*row, step.length, after, index);
            } else {
                step.what = step.length == 0 ? ReaderStep::What::kEmpty : ReaderStep::What::kStored;
            }
            // r covers the length byte and the value, so 5 moves off by 6. A refusal gives 0 and
            // moves off by 1, onto the length byte.
            off += 1 + static_cast<size_t>(r);
        } else if (step.id == kLongTextId) {
            char *text = scratch->szField1A;
            // Finds the end of the pieces joined so far; the new one is written there, with the
            // room reduced by the same amount.
            const auto n = static_cast<uint32_t>(strnlen(text, LPRB_LONGTEXT_MAX));
            r = LPRBPacketReadString(nullptr, lengthByte, remaining, text + n, kLongTextRoom - n,
                                     LPRBPKT_HOST_ENDIAN, 0);
            step.what = ReaderStep::What::kPiece;
            if (r == 0) {
                step.what = ReaderStep::What::kNotStored;
                step.why =
                    after < step.length
                        ? fmt::format(
                              "its value of {} bytes runs past the end of the packet ({} "
                              "left)",
                              step.length, after)
                        : fmt::format("the long text would pass {} characters", LPRB_LONGTEXT_MAX);
            }
            off += 1 + static_cast<size_t>(r);
        } else {
            step.what = ReaderStep::What::kSkipped;
            // If the value would pass the end, only the id and length bytes are skipped and the
            // value bytes are read as further fields. With 5 bytes left and length 9, off moves by
            // 2, not 11.
            off += 2 + step.length <= area - off ? 2 + step.length : 2;
        }
        walk.steps.push_back(std::move(step));
    }
    return walk;
}

// Looks for the member whose byte range contains the row's offset, so a row pointing inside a
// larger member gets that member's name.
std::string FieldName(uint32_t id) {
    const LPRB_FIELD_ATTR *row = FindField(id);
    if (row != nullptr && row->ulType <= FIELD_ARRAY)
        for (const Member &m : kMembers)
            if (m.offset <= row->ulOffset && row->ulOffset < m.offset + m.size)
                return fmt::format("0x{:02x} ({})", id, m.name);
    if (id == kLongTextId) return fmt::format("0x{:02x} (a piece of szField1A)", id);
    return fmt::format("0x{:02x}", id);
}

// Only adjacent repeats of an array id merge: for array id A, A A 0x01 A becomes A 0x01 A. Repeats
// of other ids are kept, since each needs its own entry.
std::vector<uint32_t> SendListOf(const std::vector<uint32_t> &ids) {
    std::vector<uint32_t> list;
    for (uint32_t id : ids) {
        const LPRB_FIELD_ATTR *row = FindField(id);
        bool array = row != nullptr && row->ulType == FIELD_ARRAY;
        if (array && !list.empty() && list.back() == id) continue;
        list.push_back(id);
    }
    return list;
}

std::string IdsText(const std::vector<uint32_t> &ids) {
    std::string out;
    for (uint32_t id : ids) {
        if (!out.empty()) out += ' ';
        out += fmt::format("0x{:02x}", id);
    }
    return out;
}

uint32_t ParseFieldId(const std::string &text) {
    const char *s = text.c_str();
    int base = 10;
    // The base is fixed here rather than left to strtoul, so a leading zero does not mean octal:
    // "010" is 10 and "0x10" is 16.
    if (text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, base);
    // strtoul accepts a sign and stops quietly at the first bad character, so both are tested
    // here; errno catches overflow. "0x" alone is read as decimal and fails on the x.
    if (*s == '\0' || *s == '-' || *s == '+' || *end != '\0' || errno != 0 || v == 0 ||
        v >= PKT_ID_MAX)
        throw UsageError(
            fmt::format("\"{}\" is not a field id (1 to 255, decimal or 0x hex)", text));
    return static_cast<uint32_t>(v);
}

}  // namespace lprb_tools
