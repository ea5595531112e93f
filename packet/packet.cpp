// Packet codec: the field dictionary, the per-kind field codecs, the send
// list, the packet writer and the packet reader.
//
// The writer and the reader never name a member of LPRB_NASINFO: every field
// id is looked up in grgfieldAttribs and its member handed to the codec of its
// kind through grgfieldParsers. Integers are composed byte by byte, so the wire
// format does not depend on the host's byte order.
#include <array>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lanprobe.h"
#include "log_internal.h"
#include "packet_internal.h"
#include "reader_path.h"

namespace {

constexpr char kLogSource[] = "packet";

constexpr uint32_t kIdLongText = 0x2a;         // the long text, sent in pieces
constexpr uint32_t kIdContinuation = 0x72;     // a further piece of the long text
constexpr uint32_t kLongTextPiece = 255;       // characters per piece
constexpr uint32_t kLongTextCapacity = 1536;   // room the pieces are joined in (1535 + NUL)
constexpr int32_t kMaxFields = 64;             // fields the reader accepts per packet
constexpr uint32_t kRequireBasic = 0x3;        // 0x01 and 0xa4
constexpr uint32_t kRequireNetSetting = 0x1f;  // plus 0x20, 0x21 and 0x29
constexpr uint32_t kPktTypeNetSetting = 3;

template <typename T>
constexpr uint32_t U32(T v) {
    return static_cast<uint32_t>(v);
}

}  // namespace

// One dictionary row per kind; width and offset come from the member itself.
#define LPRB_ROW(id, kind, off, size, endian, require) \
    { id, kind, U32(off), U32(size), endian, require }
#define LPRB_STR(id, m, req) \
    LPRB_ROW(id, FIELD_STRING, offsetof(LPRB_NASINFO, m), sizeof(LPRB_NASINFO::m), 0, req)
#define LPRB_INT(id, m, endian, req) \
    LPRB_ROW(id, FIELD_INTEGER, offsetof(LPRB_NASINFO, m), sizeof(LPRB_NASINFO::m), endian, req)
#define LPRB_WORD(id, m, word)                                                         \
    LPRB_ROW(id, FIELD_INTEGER, offsetof(LPRB_NASINFO, m) + (word) * sizeof(uint64_t), \
             sizeof(uint64_t), 0, 0)
#define LPRB_ARR(id, m) \
    LPRB_ROW(id, FIELD_ARRAY, offsetof(LPRB_NASINFO, m), sizeof(LPRB_NASINFO::m[0]), 0, 0)
#define LPRB_NONE(id) LPRB_ROW(id, FIELD_NONE, 0, 0, 0, 0)

extern "C" {

constexpr unsigned char stLPRBHeader[8] = {0x12, 0x34, 0x56, 0x78, 'D', 'U', 'V', 'O'};
constexpr uint32_t LPRBHeaderSize = sizeof stLPRBHeader;

constexpr unsigned char stLPRBBroadCast[10] = {0x12, 0x34, 0x56, 0x78, 'D',
                                               'U',  'V',  'O',  0x00, 0x00};
constexpr uint32_t LPRBBroadCastSize = sizeof stLPRBBroadCast;

constexpr unsigned char stLPRBBroadCastV11[20] = {0x12, 0x34, 0x56, 0x78, 'D',  'U',  'V',
                                                  'O',  0x01, 0x04, 0x01, 0x00, 0x00, 0x00,
                                                  0xa4, 0x04, 0x00, 0x00, 0x02, 0x00};
constexpr uint32_t LPRBBroadCastSizeV11 = sizeof stLPRBBroadCastV11;

constexpr unsigned char stLPRBBroadCastZRA20[20] = {0x12, 0x34, 0x56, 0x78, 'D',  'U',  'V',
                                                    'O',  0x01, 0x04, 0x01, 0x00, 0x00, 0x00,
                                                    0xa4, 0x04, 0x00, 0x00, 0x02, 0x01};
constexpr uint32_t LPRBBroadCastSizeZRA20 = sizeof stLPRBBroadCastZRA20;

constexpr LPRB_FIELD_ATTR grgfieldAttribs[LPRB_FIELD_ATTR_COUNT] = {
    LPRB_INT(0x01, ulPktType, 0, 0x1),
    LPRB_INT(0x10, ulField10, 0, 0),
    LPRB_STR(0x11, szField11, 0),
    LPRB_INT(0x12, ulField12, 2, 0),
    LPRB_INT(0x13, ulField13, 2, 0),
    LPRB_INT(0x14, ulField14, 2, 0),
    LPRB_INT(0x15, ulField15, 2, 0),
    LPRB_INT(0x16, ulField16, 2, 0),
    LPRB_STR(0x17, szField17, 0),
    LPRB_INT(0x18, ulField18, 0, 0),
    LPRB_STR(0x19, szField19, 0),
    LPRB_STR(0x1a, szField1A, 0),
    LPRB_INT(0x1b, ulField1B, 0, 0),
    LPRB_INT(0x1e, ulField1E, 2, 0),
    LPRB_INT(0x1f, ulField1F, 0, 0),
    LPRB_INT(0x20, ulField10, 0, 0x4),
    LPRB_STR(0x21, szField11, 0x8),
    LPRB_INT(0x22, ulField12, 2, 0),
    LPRB_INT(0x23, ulField13, 2, 0),
    LPRB_INT(0x24, ulField14, 2, 0),
    LPRB_INT(0x25, ulField15, 2, 0),
    LPRB_INT(0x26, ulField16, 2, 0),
    LPRB_STR(0x27, szField17, 0),
    LPRB_STR(0x29, szField19, 0x10),
    LPRB_STR(0x2a, szField1A, 0),
    LPRB_INT(0x2b, ulField1B, 2, 0),
    LPRB_STR(0x2c, szField2C, 0),
    LPRB_STR(0x2d, szField2D, 0),
    LPRB_STR(0x2e, szField2E, 0),
    LPRB_STR(0x2f, szField2F, 0),
    LPRB_INT(0x30, ulField30, 2, 0),
    LPRB_STR(0x31, szField31, 0),
    LPRB_STR(0x32, szField32, 0),
    LPRB_INT(0x33, ulField33, 0, 0),
    LPRB_STR(0x34, szField34, 0),
    LPRB_STR(0x35, szField35, 0),
    LPRB_STR(0x36, szField36, 0),
    LPRB_STR(0x37, szField37, 0),
    LPRB_INT(0x38, ulField38, 0, 0),
    LPRB_STR(0x39, szField39, 0),
    LPRB_INT(0x40, ulField40, 0, 0),
    LPRB_INT(0x41, ulField41, 0, 0),
    LPRB_INT(0x42, ulField42, 0, 0),
    LPRB_STR(0x43, szField43, 0),
    LPRB_STR(0x44, szField44, 0),
    LPRB_STR(0x45, szField45, 0),
    LPRB_INT(0x46, ulField46, 0, 0),
    LPRB_INT(0x47, ulField47, 0, 0),
    LPRB_INT(0x48, ulField48, 0, 0),
    LPRB_INT(0x49, ulField49, 0, 0),
    LPRB_STR(0x4a, szField4A, 0),
    LPRB_NONE(0x4b),
    LPRB_NONE(0x4c),
    LPRB_INT(0x4d, ulField4D, 0, 0),
    LPRB_STR(0x50, szField50, 0),
    LPRB_STR(0x51, szField51, 0),
    LPRB_STR(0x52, szField52, 0),
    LPRB_STR(0x53, szField53, 0),
    LPRB_INT(0x54, ulField54, 0, 0),
    LPRB_INT(0x55, ulField55, 0, 0),
    LPRB_STR(0x56, szField56, 0),
    LPRB_STR(0x57, szField57, 0),
    LPRB_STR(0x58, szField58, 0),
    LPRB_STR(0x59, szField59, 0),
    LPRB_STR(0x5a, szField5A, 0),
    LPRB_STR(0x5b, szField5B, 0),
    LPRB_STR(0x5c, szField5C, 0),
    LPRB_STR(0x5d, szField5D, 0),
    LPRB_INT(0x60, ulField60, 0, 0),
    LPRB_STR(0x70, szField70, 0),
    LPRB_INT(0x71, ulField71, 0, 0),
    LPRB_NONE(0x72),
    LPRB_STR(0x73, szField73, 0),
    LPRB_INT(0x74, ulField74, 0, 0),
    LPRB_INT(0x75, ulField75, 0, 0),
    LPRB_INT(0x76, ulField76, 0, 0),
    LPRB_STR(0x77, szField77, 0),
    LPRB_STR(0x78, szField78, 0),
    LPRB_INT(0x79, ulField79, 0, 0),
    LPRB_INT(0x7a, ulField7A, 0, 0),
    LPRB_INT(0x7b, ulField7B, 0, 0),
    LPRB_STR(0x7c, szMacAddr, 0),
    LPRB_INT(0x7d, ulField7D, 0, 0),
    LPRB_STR(0x7e, szField7E, 0),
    LPRB_STR(0x7f, szField7F, 0),
    LPRB_INT(0x80, ulField80, 0, 0),
    LPRB_INT(0x90, ulField90, 0, 0),
    LPRB_INT(0xa0, ulFieldA0, 0, 0),
    LPRB_STR(0xa1, szFieldA1, 0),
    LPRB_STR(0xa2, szFieldA2, 0),
    LPRB_INT(0xa3, ulFieldA3, 0, 0),
    LPRB_INT(0xa4, ulFieldA4, 0, 0x2),
    LPRB_INT(0xa5, ullFieldA5, 0, 0),
    LPRB_INT(0xa6, ulFieldA6, 0, 0),
    LPRB_INT(0xa7, ulFieldA7, 0, 0),
    LPRB_WORD(0xb0, rgullServSupp, 0),
    LPRB_WORD(0xb1, rgullServSupp, 1),
    LPRB_WORD(0xb8, rgullServRun, 0),
    LPRB_WORD(0xb9, rgullServRun, 1),
    LPRB_INT(0xba, ulFieldBA, 0, 0),
    LPRB_INT(0xbb, ulArrayCount, 0, 0),
    LPRB_ARR(0xbc, rgszFieldBC),
    LPRB_ARR(0xbd, rgszFieldBD),
    LPRB_ARR(0xbe, rgszFieldBE),
    LPRB_ARR(0xbf, rgszFieldBF),
    LPRB_STR(0xc0, szFieldC0, 0),
};

constexpr LPRB_FIELD_PARSER grgfieldParsers[LPRB_FIELD_PARSER_COUNT] = {
    {FIELD_STRING, LPRBPacketReadString, LPRBPacketWriteString},
    {FIELD_INTEGER, LPRBPacketReadInteger, LPRBPacketWriteInteger},
    {FIELD_ARRAY, LPRBPacketReadArray, LPRBPacketWriteArray},
};

constexpr LPRB_ARRAY_COUNT grgFieldArrayCountMap[LPRB_ARRAY_COUNT_COUNT] = {
    {0xbc, 0xbb},
    {0xbd, 0xbb},
    {0xbe, 0xbb},
    {0xbf, 0xbb},
};

}  // extern "C"

#undef LPRB_ROW
#undef LPRB_STR
#undef LPRB_INT
#undef LPRB_WORD
#undef LPRB_ARR
#undef LPRB_NONE

namespace {

// Both lookups are bsearch over tables sorted by id; the build refuses a
// table that is out of order, since bsearch would then miss rows silently.
template <typename Row, std::size_t N>
constexpr bool StrictlyAscending(const Row (&rows)[N], uint32_t Row::*key) {
    for (std::size_t i = 1; i < N; ++i)
        if (!(rows[i - 1].*key < rows[i].*key)) return false;
    return true;
}

template <typename Row, std::size_t N>
constexpr bool IdsInRange(const Row (&rows)[N], uint32_t Row::*key) {
    for (const Row &row : rows)
        if (!(PKT_ID_MIN < row.*key && PKT_ID_MAX > row.*key)) return false;
    return true;
}

constexpr bool KindsMatchParsers() {
    for (std::size_t i = 0; i < LPRB_FIELD_PARSER_COUNT; ++i)
        if (grgfieldParsers[i].ulType != i) return false;
    return true;
}

constexpr bool RowsWellFormed() {
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        if (row.ulType > FIELD_NONE) return false;
        if (row.ulType == FIELD_NONE && (row.ulOffset != 0 || row.ulSize != 0)) return false;
        if (row.ulType == FIELD_INTEGER && row.ulSize != 4 && row.ulSize != 8) return false;
        if (row.ulType == FIELD_ARRAY && row.ulSize >= PKT_MAX_STRING_LEN) return false;
        if (row.ulType != FIELD_NONE && row.ulOffset + row.ulSize > sizeof(LPRB_NASINFO))
            return false;
        if (row.ulEndian != LPRBPKT_LITTLE_ENDIAN && row.ulEndian != LPRBPKT_KEEP_ENDIAN)
            return false;
    }
    return true;
}

static_assert(sizeof grgfieldAttribs / sizeof grgfieldAttribs[0] == 106,
              "the field dictionary has 106 rows");
static_assert(StrictlyAscending(grgfieldAttribs, &LPRB_FIELD_ATTR::ulPktID),
              "dictionary rows must be in strictly ascending id order");
static_assert(IdsInRange(grgfieldAttribs, &LPRB_FIELD_ATTR::ulPktID), "ids are 1..255");
static_assert(RowsWellFormed(), "dictionary row with an impossible kind, width or offset");
static_assert(StrictlyAscending(grgFieldArrayCountMap, &LPRB_ARRAY_COUNT::ulArrayPktID),
              "array count rows must be in strictly ascending id order");
static_assert(KindsMatchParsers(), "grgfieldParsers is indexed by kind");
static_assert(sizeof(LPRB_NASINFO::rgszFieldBC) / sizeof(LPRB_NASINFO::rgszFieldBC[0]) ==
                  LPRB_ARRAY_ELEMS,
              "arrays hold 32 elements");
static_assert(sizeof(LPRB_NASINFO::szField1A) >= kLongTextCapacity,
              "the long text is joined inside its member");
static_assert(LPRB_LONGTEXT_MAX + 1 == kLongTextCapacity);
constexpr uint32_t kLongTextOffset = offsetof(LPRB_NASINFO, szField1A);

// The reader keeps the long text's length as it goes, which holds only while
// no row but 0x1a and 0x2a reaches into the long text's member.
constexpr bool OnlyItsIdsReachTheLongText() {
    constexpr uint32_t end = kLongTextOffset + sizeof(LPRB_NASINFO::szField1A);
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        if (row.ulType == FIELD_NONE) continue;
        const uint32_t storage =
            row.ulType == FIELD_ARRAY ? row.ulSize * LPRB_ARRAY_ELEMS : row.ulSize;
        const bool overlaps = row.ulOffset < end && row.ulOffset + storage > kLongTextOffset;
        const bool own = (row.ulPktID == 0x1a || row.ulPktID == kIdLongText) &&
                         row.ulType == FIELD_STRING && row.ulOffset == kLongTextOffset;
        if (overlaps != own) return false;
    }
    return true;
}
static_assert(OnlyItsIdsReachTheLongText(), "only 0x1a and 0x2a may write the long text");

// Every lookup by id goes through one 256-entry index built from the
// dictionary at compile time: the row's position plus one, 0 for an id the
// dictionary lacks. The exported rows and their order stay as they are; the
// index answers exactly what a binary search over them would.
template <typename Row, std::size_t N>
constexpr std::array<uint8_t, PKT_ID_MAX> IndexById(const Row (&rows)[N], uint32_t Row::*key) {
    static_assert(N < 255, "row positions fit a byte");
    std::array<uint8_t, PKT_ID_MAX> index{};
    for (std::size_t i = 0; i < N; ++i) index[rows[i].*key] = static_cast<uint8_t>(i + 1);
    return index;
}

constexpr auto kAttrIndex = IndexById(grgfieldAttribs, &LPRB_FIELD_ATTR::ulPktID);
constexpr auto kArrayCountIndex = IndexById(grgFieldArrayCountMap, &LPRB_ARRAY_COUNT::ulArrayPktID);

// What the reader needs of a row, eight bytes per id: the member's place and
// width, the kind (kNoRow for an id the dictionary lacks, kLongTextKind for
// the texts stored in the long text), whether the stored bytes are kept, and
// the require bits.
constexpr uint8_t kNoRow = 0xff;
constexpr uint8_t kLongTextKind = 0xfe;
struct FieldSlot {
    uint16_t offset;
    uint16_t size;
    uint8_t kind;
    uint8_t keep;
    uint16_t require;
};
static_assert(sizeof(FieldSlot) == 8);
static_assert(sizeof(LPRB_NASINFO) <= UINT16_MAX, "member offsets fit 16 bits");

constexpr std::array<FieldSlot, PKT_ID_MAX> MakeSlots() {
    std::array<FieldSlot, PKT_ID_MAX> slots{};
    for (FieldSlot &s : slots) s = FieldSlot{0, 0, kNoRow, 0, 0};
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs)
        slots[row.ulPktID] =
            FieldSlot{static_cast<uint16_t>(row.ulOffset), static_cast<uint16_t>(row.ulSize),
                      row.ulType == FIELD_STRING && row.ulOffset == kLongTextOffset
                          ? kLongTextKind
                          : static_cast<uint8_t>(row.ulType),
                      static_cast<uint8_t>(row.ulEndian == LPRBPKT_KEEP_ENDIAN),
                      static_cast<uint16_t>(row.ulRequire & 0xffffu)};
    return slots;
}
constexpr auto kSlots = MakeSlots();

// The index and the slots agree with the rows for every id, found or not.
constexpr bool IndexMatchesRows() {
    for (uint32_t id = 0; id < PKT_ID_MAX; ++id) {
        const LPRB_FIELD_ATTR *found = nullptr;
        for (const LPRB_FIELD_ATTR &row : grgfieldAttribs)
            if (row.ulPktID == id) found = &row;
        const uint8_t at = kAttrIndex[id];
        if ((found == nullptr) != (at == 0)) return false;
        if (found == nullptr) {
            if (kSlots[id].kind != kNoRow) return false;
            continue;
        }
        if (&grgfieldAttribs[at - 1] != found) return false;
        const FieldSlot &s = kSlots[id];
        const bool longText = found->ulType == FIELD_STRING && found->ulOffset == kLongTextOffset;
        if (s.offset != found->ulOffset || s.size != found->ulSize ||
            s.kind != (longText ? kLongTextKind : found->ulType) ||
            s.keep != (found->ulEndian == LPRBPKT_KEEP_ENDIAN) ||
            s.require != (found->ulRequire & 0xffffu))
            return false;
    }
    for (uint32_t id = 0; id < PKT_ID_MAX; ++id) {
        const uint8_t at = kArrayCountIndex[id];
        bool found = false;
        for (const LPRB_ARRAY_COUNT &row : grgFieldArrayCountMap) found |= row.ulArrayPktID == id;
        if (found != (at != 0)) return false;
        if (at != 0 && grgFieldArrayCountMap[at - 1].ulArrayPktID != id) return false;
    }
    return true;
}
static_assert(IndexMatchesRows(), "the id index must answer as the dictionary rows do");

// The dictionary row of an id, or null.
const LPRB_FIELD_ATTR *FindFieldAttr(uint32_t id) noexcept {
    if (id >= PKT_ID_MAX) return nullptr;
    const uint8_t at = kAttrIndex[id];
    return at != 0 ? &grgfieldAttribs[at - 1] : nullptr;
}

// The count row of an array id, or null.
const LPRB_ARRAY_COUNT *FindArrayCount(uint32_t id) noexcept {
    if (id >= PKT_ID_MAX) return nullptr;
    const uint8_t at = kArrayCountIndex[id];
    return at != 0 ? &grgFieldArrayCountMap[at - 1] : nullptr;
}

// Host-order integer of `width` bytes at `p` (4 or 8), through memcpy so that
// the member need not be aligned.
uint64_t LoadHost(const void *p, uint32_t width) {
    if (width == sizeof(uint32_t)) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Length of a NUL-terminated text, looking at no more than `max` bytes.
uint32_t BoundedLength(const void *p, std::size_t max) {
    const void *nul = std::memchr(p, 0, max);
    return U32(nul != nullptr ? static_cast<const char *>(nul) - static_cast<const char *>(p)
                              : static_cast<std::ptrdiff_t>(max));
}

// The member of a row inside a host record.
const unsigned char *MemberOf(const LPRB_NASINFO *rec, const LPRB_FIELD_ATTR &row) {
    return reinterpret_cast<const unsigned char *>(rec) + row.ulOffset;
}
unsigned char *MemberOf(LPRB_NASINFO *rec, const LPRB_FIELD_ATTR &row) {
    return reinterpret_cast<unsigned char *>(rec) + row.ulOffset;
}

// Bytes of storage behind a row's member: arrays hold all their elements.
uint32_t StorageOf(const LPRB_FIELD_ATTR &row) {
    return row.ulType == FIELD_ARRAY ? row.ulSize * LPRB_ARRAY_ELEMS : row.ulSize;
}

// Fixed-size pieces of memory, loaded and stored through memcpy so that no
// alignment is assumed.
template <typename T>
inline T Load(const unsigned char *p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void Store(char *p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// True when one of the bytes of w is 0, whatever the byte order.
constexpr bool HasZeroByte(uint64_t w) noexcept {
    return ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL) != 0;
}
constexpr bool HasZeroByte(uint32_t w) noexcept {
    return ((w - 0x01010101U) & ~w & 0x80808080U) != 0;
}
static_assert(HasZeroByte(uint64_t{0x4142430044454647}) &&
              !HasZeroByte(uint64_t{0x0101010101010101}));
static_assert(HasZeroByte(uint32_t{0x41004243}) && !HasZeroByte(uint32_t{0xffffffff}));

// 16 bytes at a time: SSE2 where the target has it (the x86-64 baseline),
// two words elsewhere and on the portable path.
struct ChunkWords {
    uint64_t a, b;
    static ChunkWords LoadFrom(const unsigned char *p) noexcept {
        return {Load<uint64_t>(p), Load<uint64_t>(p + 8)};
    }
    bool HasZero() const noexcept { return HasZeroByte(a) || HasZeroByte(b); }
    static bool EitherHasZero(const ChunkWords &x, const ChunkWords &y) noexcept {
        return x.HasZero() || y.HasZero();
    }
    static ChunkWords Zero() noexcept { return {0, 0}; }
    void StoreTo(void *p) const noexcept {
        Store(static_cast<char *>(p), a);
        Store(static_cast<char *>(p) + 8, b);
    }
};
#if defined(__SSE2__)
struct ChunkSse2 {
    __m128i v;
    static ChunkSse2 LoadFrom(const unsigned char *p) noexcept {
        return {_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))};
    }
    bool HasZero() const noexcept {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0;
    }
    static bool EitherHasZero(const ChunkSse2 &x, const ChunkSse2 &y) noexcept {
        const __m128i zero = _mm_setzero_si128();
        return _mm_movemask_epi8(
                   _mm_or_si128(_mm_cmpeq_epi8(x.v, zero), _mm_cmpeq_epi8(y.v, zero))) != 0;
    }
    static ChunkSse2 Zero() noexcept { return {_mm_setzero_si128()}; }
    void StoreTo(void *p) const noexcept { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
};
using Chunk16 = ChunkSse2;
#else
using Chunk16 = ChunkWords;
#endif

// Copies the value's characters up to its first NUL, at most len of them,
// then a NUL: exactly what a bounded length, a copy and a terminator give.
// Values without a NUL (nearly all) go in whole pieces, the last of which
// may overlap the one before and rewrite some characters with themselves;
// a piece holding a NUL is finished character by character. Reads only
// src[0..len), writes only dst[0..n]; returns n.
template <class Chunk>
inline uint32_t CopyText(char *dst, const unsigned char *src, uint32_t len) noexcept {
    uint32_t n = 0;
    if (len >= 16) {
        const Chunk head = Chunk::LoadFrom(src);
        const Chunk tail = Chunk::LoadFrom(src + len - 16);
        if (len <= 32) {
            if (Chunk::EitherHasZero(head, tail)) goto by_character;
            head.StoreTo(dst);
            tail.StoreTo(dst + len - 16);
            dst[len] = '\0';
            return len;
        }
        for (; n + 16 <= len; n += 16) {
            const Chunk c = Chunk::LoadFrom(src + n);
            if (c.HasZero()) goto by_character;
            c.StoreTo(dst + n);
        }
        if (n < len) {
            if (tail.HasZero()) goto by_character;
            tail.StoreTo(dst + len - 16);
        }
        dst[len] = '\0';
        return len;
    }
    if (len >= 8) {
        const auto head = Load<uint64_t>(src);
        const auto tail = Load<uint64_t>(src + len - 8);
        if (HasZeroByte(head) || HasZeroByte(tail)) goto by_character;
        Store(dst, head);
        Store(dst + len - 8, tail);
        dst[len] = '\0';
        return len;
    }
    if (len >= 4) {
        const auto head = Load<uint32_t>(src);
        const auto tail = Load<uint32_t>(src + len - 4);
        if (HasZeroByte(head) || HasZeroByte(tail)) goto by_character;
        Store(dst, head);
        Store(dst + len - 4, tail);
        dst[len] = '\0';
        return len;
    }
by_character:
    for (; n < len && src[n] != 0; ++n) dst[n] = static_cast<char>(src[n]);
    dst[n] = '\0';
    return n;
}

// Text value at a length byte whose checks the caller has made: `remaining`
// counts the bytes from the length byte to the end of the packet. Element
// indexes outside the 32 elements of an array member are not stored.
template <class Chunk>
inline int32_t ReadTextValue(const unsigned char *lengthByte, uint32_t remaining,
                             void *szFieldOutput, uint32_t cbFieldOutput, int32_t index) noexcept {
    const uint32_t len = lengthByte[0];
    if (remaining <= len) return 0;  // the value would run past the packet
    if (len == 0) return 1;
    if (len >= cbFieldOutput) return 0;  // no room for the text and its NUL
    if (index < 0 || index >= LPRB_ARRAY_ELEMS) return 0;
    char *dst = static_cast<char *>(szFieldOutput) +
                static_cast<std::size_t>(index) * static_cast<std::size_t>(cbFieldOutput);
    CopyText<Chunk>(dst, lengthByte + 1, len);
    return static_cast<int32_t>(len) + 1;
}

// An integer value of width 4 or 8 (the length byte matched the member),
// stored in host order from the little-endian wire, or as the bytes stand
// when `keep`. Fixed-size copies: a copy of a run-time width costs more than
// the field.
inline void StoreInteger(unsigned char *dst, const unsigned char *value, uint32_t width,
                         bool keep) noexcept {
    constexpr bool kSwap = std::endian::native == std::endian::big;
    if (width == sizeof(uint32_t)) {
        uint32_t v = Load<uint32_t>(value);
        if (kSwap && !keep) v = __builtin_bswap32(v);
        std::memcpy(dst, &v, sizeof v);
    } else {
        uint64_t v = Load<uint64_t>(value);
        if (kSwap && !keep) v = __builtin_bswap64(v);
        std::memcpy(dst, &v, sizeof v);
    }
}

// Integer value of width 4 or 8 at a length byte, stored in host order from
// the little-endian wire, or as the bytes stand when `keep`.
inline int32_t ReadIntegerValue(const unsigned char *lengthByte, uint32_t remaining,
                                void *puFieldOutput, uint32_t cbFieldOutput, bool keep) noexcept {
    const uint32_t len = lengthByte[0];
    if (remaining <= len) return 0;
    if (len == 0) return 1;
    if (len != cbFieldOutput) return 0;
    StoreInteger(static_cast<unsigned char *>(puFieldOutput), lengthByte + 1, len, keep);
    return static_cast<int32_t>(len) + 1;
}
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "integers are stored little- or big-endian");

std::atomic<lprb::packet::ReaderPath> gReaderPath{lprb::packet::ReaderPath::kBest};

// The path the reader runs: the one set, or for kBest the fastest this CPU
// has.
lprb::packet::ReaderPath Resolved() noexcept {
    using lprb::packet::ReaderPath;
    const ReaderPath p = gReaderPath.load(std::memory_order_relaxed);
    if (p != ReaderPath::kBest) return p;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return ReaderPath::kAvx2;
#endif
#if defined(__SSE2__)
    return ReaderPath::kSse2;
#else
    return ReaderPath::kPortable;
#endif
}
bool Portable() noexcept { return Resolved() == lprb::packet::ReaderPath::kPortable; }

// Clears a whole host record. The record is far larger than anything a
// packet fills, so clearing is most of a small packet's decoding: where the
// CPU has AVX2 it is done in 32-byte stores, which on current x86 CPUs beat
// the C library's string-instruction clear at this size.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void ClearRecordAvx2(LPRB_NASINFO *rec) noexcept {
    static_assert(sizeof(LPRB_NASINFO) >= 128);
    auto *p = reinterpret_cast<unsigned char *>(rec);
    constexpr std::size_t n = sizeof(LPRB_NASINFO);
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i + 32), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i + 64), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i + 96), zero);
    }
    for (; i + 32 <= n; i += 32) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i), zero);
    if (i < n) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + n - 32), zero);
}
#endif

void ClearRecord(LPRB_NASINFO *rec) noexcept {
#if defined(__x86_64__)
    if (Resolved() == lprb::packet::ReaderPath::kAvx2) {
        ClearRecordAvx2(rec);
        return;
    }
#endif
    std::memset(rec, 0, sizeof *rec);
}

// The reader's complaint about an id it skips, kept out of its loop.
[[gnu::cold, gnu::noinline]] void LogUnknownId(const LPRB_LOG *log, uint32_t id,
                                               int32_t offset) noexcept {
    LPRB_DBG(log, "unknown id: [0x%02X] at offset (%d)\n", static_cast<unsigned int>(id),
             static_cast<int>(offset));
}

// Text and array-element reader; the two exported readers share it.
int32_t ReadText(const LPRB_LOG *log, const unsigned char *szPKTInput, int32_t cbPKTInput,
                 void *szFieldOutput, uint32_t cbFieldOutput, int32_t index) {
    LPRB_CHECK(log, ((void *)0) != szPKTInput, "(((void *)0) != szPKTInput)", 0);
    LPRB_CHECK(log, ((void *)0) != szFieldOutput, "((void *)0) != szFieldOutput", 0);
    LPRB_CHECK(log, 0 < cbPKTInput, "0 < cbPKTInput", 0);
    if (Portable())
        return ReadTextValue<ChunkWords>(szPKTInput, U32(cbPKTInput), szFieldOutput, cbFieldOutput,
                                         index);
    return ReadTextValue<Chunk16>(szPKTInput, U32(cbPKTInput), szFieldOutput, cbFieldOutput, index);
}

// Decodes a packet into a record that is all zero. With kTrack, every part
// of the record written is noted in *w (spans of at most a value's length,
// never beyond the member), so that clearing them makes the record all zero
// again.
//
// Each field is an id byte, a length byte and the value. A field the reader
// takes moves on past its value; one it refuses moves on by the id byte
// alone, or by both bytes when the length is 0, so the next id may be read
// inside a refused value. The loop keeps only the position on its chain from
// one field to the next (load the length byte, add); the row lookup and the
// checks run beside it.
template <bool kTrack, class Chunk>
int32_t DecodeIntoZeroed(const LPRB_LOG *log, const unsigned char *szPKTInput, int32_t cbPKTInput,
                         LPRB_NASINFO *pnasinfoOutput, lprb::packet::Written *w) noexcept {
    const auto note = [w](uint32_t offset, uint32_t length) noexcept {
        if constexpr (kTrack) {
            if (w->nSpans < lprb::packet::Written::kMaxSpans)
                w->spans[w->nSpans++] = {static_cast<uint16_t>(offset),
                                         static_cast<uint16_t>(length)};
            else
                w->whole = true;
        } else {
            (void)w, (void)offset, (void)length;
        }
    };
    if (U32(cbPKTInput) <= LPRBHeaderSize) return 0;
    if (std::memcmp(szPKTInput, stLPRBHeader, LPRBHeaderSize) != 0) return 0;

    const unsigned char *const fields = szPKTInput + LPRBHeaderSize;
    const unsigned char *const end = szPKTInput + cbPKTInput;
    const unsigned char *p = fields;
    uint32_t require = 0;
    uint32_t arrayId = 0;
    uint32_t index = 0;
    int32_t count = 0;
    uint32_t longTextLength = 0;  // characters in szField1A

    auto *record = reinterpret_cast<unsigned char *>(pnasinfoOutput);
    while (end - p >= 2) {  // an id byte with no length byte ends the fields
        const uint32_t id = p[0];
        const uint32_t len = p[1];
        const bool fits = len <= U32(end - p - 2);  // the value ends inside the packet
        const FieldSlot &slot = kSlots[id];
        if (slot.kind == FIELD_INTEGER) {
            index = 0;
            arrayId = 0;
            require |= slot.require;
            if (len == slot.size && fits) [[likely]] {
                StoreInteger(record + slot.offset, p + 2, len, slot.keep != 0);
                note(slot.offset, len);
                p += len + 2;
            } else {
                p += len == 0 ? 2 : 1;
            }
        } else if (slot.kind <= FIELD_ARRAY) {
            // Consecutive fields of one array id number its elements; any
            // other text or integer field ends the run. Elements past the
            // 32 of the member are not stored.
            const bool isArray = slot.kind == FIELD_ARRAY;
            index = isArray && id == arrayId ? index + 1 : 0;
            arrayId = isArray ? id : 0;
            require |= slot.require;
            if (len - 1 < slot.size - 1u && fits && index < LPRB_ARRAY_ELEMS) [[likely]] {
                // 0 < len < size: room for the text and its NUL.
                const uint32_t at = slot.offset + index * slot.size;
                CopyText<Chunk>(reinterpret_cast<char *>(record + at), p + 2, len);
                note(at, len + 1);
                p += len + 2;
            } else {
                p += len == 0 ? 2 : 1;
            }
        } else if (slot.kind == kLongTextKind) {
            // A text like the others, whose stored length the pieces after it
            // start from.
            index = 0;
            arrayId = 0;
            require |= slot.require;
            if (len - 1 < slot.size - 1u && fits) {
                longTextLength = CopyText<Chunk>(pnasinfoOutput->szField1A, p + 2, len);
                note(U32(kLongTextOffset), len + 1);
                p += len + 2;
            } else {
                p += len == 0 ? 2 : 1;
            }
        } else if (id == kIdContinuation) {
            // The piece is appended to the long text, whose length is known:
            // the record started empty and only 0x1a, 0x2a and 0x72 change it.
            const uint32_t n = longTextLength;
            if (len - 1 < kLongTextCapacity - n - 1 && fits) {
                longTextLength = n + CopyText<Chunk>(pnasinfoOutput->szField1A + n, p + 2, len);
                note(U32(kLongTextOffset) + n, len + 1);
                p += len + 2;
            } else {
                p += len == 0 ? 2 : 1;
            }
        } else {
            LogUnknownId(log, id, static_cast<int32_t>(p - fields));
            p += fits ? len + 2 : 2;
        }
        if (++count > kMaxFields) [[unlikely]] {
            LPRB_DBG(log, "Maybe some virus try to hack me\n");
            return 0;
        }
    }

    if (pnasinfoOutput->szFieldC0[0] == '\0') {
        const uint32_t n =
            BoundedLength(pnasinfoOutput->szField73, sizeof pnasinfoOutput->szField73 - 1);
        std::memcpy(pnasinfoOutput->szFieldC0, pnasinfoOutput->szField73, n);
        pnasinfoOutput->szFieldC0[n] = '\0';
        note(U32(offsetof(LPRB_NASINFO, szFieldC0)), n + 1);
    }
    if ((require & kRequireBasic) != kRequireBasic) {
        LPRB_DBG(log, "Basic is not satifsfied\n");
        return 0;
    }
    if (pnasinfoOutput->ulPktType == kPktTypeNetSetting &&
        (require & kRequireNetSetting) != kRequireNetSetting) {
        LPRB_ERR(log, "not enough fields for netsetting 0x%X\n",
                 static_cast<unsigned int>(require));
        return 0;
    }
    return static_cast<int32_t>(p - fields);
}

template <class Chunk>
int32_t ReadReusingOn(const LPRB_LOG *log, const unsigned char *szPKTInput, int32_t cbPKTInput,
                      LPRB_NASINFO *pnasinfoOutput, lprb::packet::Written *pWritten) noexcept {
    if (pWritten->whole) {
        ClearRecord(pnasinfoOutput);
    } else {
        // In 16-byte stores, the last of which may pass the span's end, never
        // the record's: every byte of the record is either zero already or in
        // a span, so zeros anywhere in it are right.
        auto *record = reinterpret_cast<unsigned char *>(pnasinfoOutput);
        constexpr uint32_t kLastStore = sizeof(LPRB_NASINFO) - 16;
        const Chunk zero = Chunk::Zero();
        for (uint32_t i = 0; i < pWritten->nSpans; ++i) {
            const uint32_t end = pWritten->spans[i].offset + pWritten->spans[i].length;
            for (uint32_t at = pWritten->spans[i].offset; at < end; at += 16)
                zero.StoreTo(record + (at < kLastStore ? at : kLastStore));
        }
    }
    pWritten->nSpans = 0;
    pWritten->whole = false;
    return DecodeIntoZeroed<true, Chunk>(log, szPKTInput, cbPKTInput, pnasinfoOutput, pWritten);
}

}  // namespace

namespace lprb::packet {

int32_t ReadReusing(const LPRB_LOG *log, const unsigned char *szPKTInput, int32_t cbPKTInput,
                    LPRB_NASINFO *pnasinfoOutput, Written *pWritten) noexcept {
    if (Portable())
        return ReadReusingOn<ChunkWords>(log, szPKTInput, cbPKTInput, pnasinfoOutput, pWritten);
    return ReadReusingOn<Chunk16>(log, szPKTInput, cbPKTInput, pnasinfoOutput, pWritten);
}

bool ReaderPathAvailable(ReaderPath path) noexcept {
    switch (path) {
        case ReaderPath::kBest:
        case ReaderPath::kPortable:
            return true;
        case ReaderPath::kSse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case ReaderPath::kAvx2:
#if defined(__x86_64__)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

bool SetReaderPath(ReaderPath path) noexcept {
    if (!ReaderPathAvailable(path)) return false;
    gReaderPath.store(path, std::memory_order_relaxed);
    return true;
}

}  // namespace lprb::packet

extern "C" {

LPRB_API int32_t LPRBPacketWriteInteger(const LPRB_LOG *log, unsigned char *szPKTOutput,
                                        int32_t cbPKTOutput, uint32_t PktId,
                                        const void *pulFieldInput, uint32_t cbFieldInput,
                                        int32_t dstEndian, const LPRB_NASINFO *pNASInfo) {
    (void)pNASInfo;
    LPRB_CHECK(log, ((void *)0) != szPKTOutput, "((void *)0) != szPKTOutput", 0);
    LPRB_CHECK(log, 0 < cbPKTOutput, "0 < cbPKTOutput", 0);
    LPRB_CHECK(log, PKT_ID_MIN < PktId, "PKT_ID_MIN < PktId", 0);
    LPRB_CHECK(log, PKT_ID_MAX > PktId, "PKT_ID_MAX > PktId", 0);
    LPRB_CHECK(log, ((void *)0) != pulFieldInput, "((void *)0) != pulFieldInput", 0);
    LPRB_CHECK(log, (sizeof(uint32_t) == cbFieldInput || sizeof(uint64_t) == cbFieldInput),
               "(sizeof(u_int32_t) == cbFieldInput || sizeof(u_int64_t) == cbFieldInput)", 0);
    LPRB_CHECK(log, (LPRBPKT_LITTLE_ENDIAN == dstEndian || LPRBPKT_KEEP_ENDIAN == dstEndian),
               "(LPRBPKT_LITTLE_ENDIAN == dstEndian || LPRBPKT_KEEP_ENDIAN == dstEndian)", 0);
    const int32_t width = static_cast<int32_t>(cbFieldInput);
    if (cbPKTOutput < width + 2) return cbPKTOutput - 2 - width;
    szPKTOutput[0] = static_cast<unsigned char>(PktId);
    szPKTOutput[1] = static_cast<unsigned char>(cbFieldInput);
    if (dstEndian == LPRBPKT_KEEP_ENDIAN) {
        std::memcpy(szPKTOutput + 2, pulFieldInput, cbFieldInput);
    } else {
        const uint64_t v = LoadHost(pulFieldInput, cbFieldInput);
        for (uint32_t i = 0; i < cbFieldInput; ++i)
            szPKTOutput[2 + i] = static_cast<unsigned char>(v >> (8 * i));
    }
    return width + 2;
}

LPRB_API int32_t LPRBPacketReadInteger(const LPRB_LOG *log, const unsigned char *szPKTInput,
                                       int32_t cbPKTInput, void *puFieldOutput,
                                       uint32_t cbFieldOutput, int32_t dstEndian, int32_t index) {
    (void)index;
    LPRB_CHECK(log, ((void *)0) != szPKTInput, "((void *)0) != szPKTInput", 0);
    LPRB_CHECK(log, 0 < cbPKTInput, "0 < cbPKTInput", 0);
    LPRB_CHECK(log, ((void *)0) != puFieldOutput, "((void *)0) != puFieldOutput", 0);
    LPRB_CHECK(log, (sizeof(uint32_t) == cbFieldOutput || sizeof(uint64_t) == cbFieldOutput),
               "(sizeof(u_int32_t) == cbFieldOutput || sizeof(u_int64_t) == cbFieldOutput)", 0);
    LPRB_CHECK(log, (LPRBPKT_HOST_ENDIAN == dstEndian || LPRBPKT_KEEP_ENDIAN == dstEndian),
               "(LPRBPKT_HOST_ENDIAN == dstEndian || LPRBPKT_KEEP_ENDIAN == dstEndian)", 0);
    return ReadIntegerValue(szPKTInput, U32(cbPKTInput), puFieldOutput, cbFieldOutput,
                            dstEndian == LPRBPKT_KEEP_ENDIAN);
}

LPRB_API int32_t LPRBPacketWriteString(const LPRB_LOG *log, unsigned char *szPKTOutput,
                                       int32_t cbPKTOutput, uint32_t PktId,
                                       const void *szFieldInput, uint32_t cbFieldInput,
                                       int32_t dstEndian, const LPRB_NASINFO *pNASInfo) {
    (void)dstEndian;
    (void)pNASInfo;
    LPRB_CHECK(log, ((void *)0) != szFieldInput, "((void *)0) != szFieldInput", 0);
    LPRB_CHECK(log, ((void *)0) != szPKTOutput, "((void *)0) != szPKTOutput", 0);
    LPRB_CHECK(log, PKT_ID_MIN < PktId, "PKT_ID_MIN < PktId", 0);
    LPRB_CHECK(log, PKT_ID_MAX > PktId, "PKT_ID_MAX > PktId", 0);
    LPRB_CHECK(log, 0 <= cbPKTOutput, "0 <= cbPKTOutput", 0);
    // Deciding "longer than 255" needs 256 bytes at most; never look further
    // than the member's width either.
    constexpr uint32_t kLook = PKT_MAX_STRING_LEN + 1;
    const uint32_t len = BoundedLength(
        szFieldInput, cbFieldInput > 0 && cbFieldInput < kLook ? cbFieldInput : kLook);
    LPRB_CHECK(log, PKT_MAX_STRING_LEN >= len, "255 >= cbFieldInput", 0);
    const int32_t need = static_cast<int32_t>(len) + 2;
    if (cbPKTOutput < need) return cbPKTOutput - need;
    szPKTOutput[0] = static_cast<unsigned char>(PktId);
    szPKTOutput[1] = static_cast<unsigned char>(len);
    std::memcpy(szPKTOutput + 2, szFieldInput, len);
    return need;
}

LPRB_API int32_t LPRBPacketReadString(const LPRB_LOG *log, const unsigned char *szPKTInput,
                                      int32_t cbPKTInput, void *szFieldOutput,
                                      uint32_t cbFieldOutput, int32_t dstEndian, int32_t index) {
    (void)dstEndian;
    return ReadText(log, szPKTInput, cbPKTInput, szFieldOutput, cbFieldOutput, index);
}

LPRB_API int32_t LPRBPacketReadArray(const LPRB_LOG *log, const unsigned char *szPKTInput,
                                     int32_t cbPKTInput, void *szFieldOutput,
                                     uint32_t cbFieldOutput, int32_t dstEndian, int32_t index) {
    (void)dstEndian;
    return ReadText(log, szPKTInput, cbPKTInput, szFieldOutput, cbFieldOutput, index);
}

LPRB_API int32_t LPRBPacketWriteArray(const LPRB_LOG *log, unsigned char *szPKTOutput,
                                      int32_t cbPKTOutput, uint32_t PktId, const void *szFieldInput,
                                      uint32_t cbFieldInput, int32_t dstEndian,
                                      const LPRB_NASINFO *pNASInfo) {
    LPRB_CHECK(log, ((void *)0) != szFieldInput, "((void *)0) != szFieldInput", 0);
    LPRB_CHECK(log, ((void *)0) != szPKTOutput, "((void *)0) != szPKTOutput", 0);
    LPRB_CHECK(log, PKT_ID_MIN < PktId, "PKT_ID_MIN < PktId", 0);
    LPRB_CHECK(log, PKT_ID_MAX > PktId, "PKT_ID_MAX > PktId", 0);
    LPRB_CHECK(log, 0 <= cbPKTOutput, "0 <= cbPKTOutput", 0);
    LPRB_CHECK(log, (LPRBPKT_LITTLE_ENDIAN == dstEndian || LPRBPKT_KEEP_ENDIAN == dstEndian),
               "(LPRBPKT_LITTLE_ENDIAN == dstEndian ||LPRBPKT_KEEP_ENDIAN == dstEndian)", 0);
    LPRB_CHECK(log, ((void *)0) != pNASInfo, "((void *)0) != pNASInfo", 0);
    LPRB_CHECK(log, PKT_MAX_STRING_LEN > cbFieldInput, "PKT_MAX_STRING_LEN > cbFieldInput", 0);

    const LPRB_ARRAY_COUNT *map = FindArrayCount(PktId);
    if (map == nullptr) {
        LPRB_ERR(log, "unknown FIELD_ARRAY PKT-ID in grgFieldArrayCountMap: [0x%X]\n",
                 static_cast<unsigned int>(PktId));
        LPRB_ERR(log, "Failed to get Array Count Offset.\n");
        return -1;
    }
    const LPRB_FIELD_ATTR *countRow = FindFieldAttr(map->ulCountPktID);
    if (countRow == nullptr) {
        LPRB_ERR(log, "unknown PKT-ID: [0x%X]\n", static_cast<unsigned int>(PktId));
        LPRB_ERR(log, "Failed to get Array Count Offset.\n");
        return -1;
    }
    uint32_t count;
    std::memcpy(&count, MemberOf(pNASInfo, *countRow), sizeof count);
    if (count > LPRB_ARRAY_ELEMS) count = LPRB_ARRAY_ELEMS;  // never past the member

    const auto *elements = static_cast<const unsigned char *>(szFieldInput);
    int32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char *element = elements + static_cast<std::size_t>(i) * cbFieldInput;
        const uint32_t len = BoundedLength(element, cbFieldInput);
        if (len == 0) continue;
        const int32_t left = cbPKTOutput - total;
        const int32_t need = static_cast<int32_t>(len) + 2;
        if (left < need) return left - need;
        szPKTOutput[total] = static_cast<unsigned char>(PktId);
        szPKTOutput[total + 1] = static_cast<unsigned char>(len);
        std::memcpy(szPKTOutput + total + 2, element, len);
        total += need;
    }
    return total;
}

LPRB_API int32_t LPRBSendPktIDSet(const LPRB_LOG *log, LPRB_SEND *plprbSend, uint32_t pktID,
                                  const void *value, uint32_t cbValue) {
    LPRB_CHECK(log, ((void *)0) != plprbSend, "((void *)0) != plprbSend", -1);
    LPRB_CHECK(log, PKT_ID_MIN < pktID, "PKT_ID_MIN < pktID", -1);
    LPRB_CHECK(log, PKT_ID_MAX > pktID, "PKT_ID_MAX > pktID", -1);
    const LPRB_FIELD_ATTR *row = FindFieldAttr(pktID);
    if (row == nullptr) {
        LPRB_ERR(log, "unknown PKT-ID: [0x%X]\n", static_cast<unsigned int>(pktID));
        return -1;
    }
    LPRB_CHECK(log, ((void *)0) != plprbSend->pnasInfo, "((void *)0) != plprbSend->pnasInfo", -1);
    LPRB_CHECK(log, ((void *)0) != value || 0 == cbValue, "((void *)0) != value || 0 == cbValue",
               -1);
    LPRB_CHECK(log, 0 <= plprbSend->nPktID, "0 <= plprbSend->nPktID", -1);
    if (plprbSend->nPktID >= LPRB_SEND_PKTID_MAX) {
        LPRB_ERR(log, "send list is full (%d ids), cannot add [0x%X]!\n",
                 static_cast<int>(plprbSend->nPktID), static_cast<unsigned int>(pktID));
        return -1;
    }
    if (row->ulType != FIELD_NONE) {
        unsigned char *member = MemberOf(plprbSend->pnasInfo, *row);
        const uint32_t storage = StorageOf(*row);
        const uint32_t n = cbValue < storage ? cbValue : storage;
        if (n > 0) std::memmove(member, value, n);  // value may lie in the record
        if (n < row->ulSize) std::memset(member + n, 0, row->ulSize - n);
    }
    plprbSend->rgPktID[plprbSend->nPktID++] = pktID;
    return 0;
}

LPRB_API int32_t LPRBSendPktIDAdd(const LPRB_LOG *log, LPRB_SEND *plprbSend, uint32_t pktID1, ...) {
    LPRB_CHECK(log, ((void *)0) != plprbSend, "((void *)0) != plprbSend", -1);
    LPRB_CHECK(log, PKT_ID_MIN < pktID1, "PKT_ID_MIN < pktID1", -1);
    LPRB_CHECK(log, PKT_ID_MAX > pktID1, "PKT_ID_MAX > pktID1", -1);
    LPRB_CHECK(log, 0 <= plprbSend->nPktID, "0 <= plprbSend->nPktID", -1);

    // Count first, so that a list without room for all of them is left as it was.
    va_list args;
    va_start(args, pktID1);
    va_list again;
    va_copy(again, args);
    int32_t wanted = 1;
    for (int id = va_arg(args, int); id != 0; id = va_arg(args, int))
        if (PKT_ID_MIN < id && PKT_ID_MAX > id) ++wanted;
    va_end(args);
    if (wanted > LPRB_SEND_PKTID_MAX - plprbSend->nPktID) {
        va_end(again);
        LPRB_ERR(log, "send list is full (%d ids), cannot add [0x%X]!\n",
                 static_cast<int>(plprbSend->nPktID), static_cast<unsigned int>(pktID1));
        return -1;
    }
    plprbSend->rgPktID[plprbSend->nPktID++] = pktID1;
    for (int id = va_arg(again, int); id != 0; id = va_arg(again, int))
        if (PKT_ID_MIN < id && PKT_ID_MAX > id) plprbSend->rgPktID[plprbSend->nPktID++] = U32(id);
    va_end(again);
    return wanted;
}

LPRB_API int32_t LPRBSendPktIDAddServ(const LPRB_LOG *log, LPRB_SEND *plprbSend, int32_t fSupp,
                                      int32_t fRun) {
    LPRB_CHECK(log, ((void *)0) != plprbSend, "((void *)0) != plprbSend", -1);
    LPRB_CHECK(log, 0 <= plprbSend->nPktID, "0 <= plprbSend->nPktID", -1);
    const int32_t wanted = (fSupp != 0 ? 2 : 0) + (fRun != 0 ? 2 : 0);
    if (wanted > LPRB_SEND_PKTID_MAX - plprbSend->nPktID) {
        LPRB_ERR(log, "send list is full (%d ids), cannot add [0x%X]!\n",
                 static_cast<int>(plprbSend->nPktID), fSupp != 0 ? 0xb0u : 0xb8u);
        return -1;
    }
    int32_t added = 0;
    if (fSupp != 0) added += LPRBSendPktIDAdd(log, plprbSend, 0xb0, 0xb1, 0);
    if (fRun != 0) added += LPRBSendPktIDAdd(log, plprbSend, 0xb8, 0xb9, 0);
    return added;
}

LPRB_API int32_t LPRBPacketWrite(const LPRB_LOG *log, unsigned char **pszPKTOutput,
                                 int32_t *pcbPKTOutput, const LPRB_SEND *plprbSend) {
    LPRB_CHECK(log, ((void *)0) != pszPKTOutput, "((void *)0) != pszPKTOutput", 0);
    LPRB_CHECK(log, ((void *)0) != (*pszPKTOutput), "((void *)0) != (*pszPKTOutput)", 0);
    LPRB_CHECK(log, ((void *)0) != pcbPKTOutput, "((void *)0) != pcbPKTOutput", 0);
    LPRB_CHECK(log, 0 <= (*pcbPKTOutput), "0 <= (*pcbPKTOutput)", 0);
    LPRB_CHECK(log, NULL != plprbSend, "NULL != plprbSend", 0);
    const LPRB_NASINFO *pnasinfoInput = plprbSend->pnasInfo;
    LPRB_CHECK(log, ((void *)0) != pnasinfoInput, "((void *)0) != pnasinfoInput", 0);
    const int32_t nPktId = plprbSend->nPktID;
    LPRB_CHECK(log, 0 < nPktId, "0 < nPktId", 0);
    LPRB_CHECK(log, LPRB_SEND_PKTID_MAX >= nPktId, "LPRB_SEND_PKTID_MAX >= nPktId", 0);

    // Only the bytes written are ever copied out, so the work area needs no
    // clearing.
    unsigned char work[LPRB_PKT_MAX];
    std::memcpy(work, stLPRBHeader, LPRBHeaderSize);
    int32_t pos = static_cast<int32_t>(LPRBHeaderSize);
    int32_t left = static_cast<int32_t>(sizeof work) - pos;

    for (int32_t i = 0; i < nPktId; ++i) {
        const uint32_t id = plprbSend->rgPktID[i];
        if (id == kIdLongText) {
            // Pieces of 255 characters (an empty text is one empty piece),
            // the first under 0x2a and the rest under 0x72. A piece is cut
            // from a text without NUL bytes, so it is written as it stands.
            const char *text = pnasinfoInput->szField1A;
            const uint32_t len = BoundedLength(text, sizeof pnasinfoInput->szField1A);
            uint32_t done = 0;
            do {
                const uint32_t n = len - done < kLongTextPiece ? len - done : kLongTextPiece;
                const int32_t need = static_cast<int32_t>(n) + 2;
                if (left < need) {
                    LPRB_ERR(log, "fail to write!\n");
                    return 0;
                }
                work[pos] = static_cast<unsigned char>(done == 0 ? kIdLongText : kIdContinuation);
                work[pos + 1] = static_cast<unsigned char>(n);
                std::memcpy(work + pos + 2, text + done, n);
                pos += need;
                left -= need;
                done += n;
            } while (done < len);
            continue;
        }
        if (id == kIdContinuation) continue;
        const LPRB_FIELD_ATTR *row = FindFieldAttr(id);
        if (row == nullptr) {
            LPRB_ERR(log, "unknown PKT-ID: [0x%X]\n", static_cast<unsigned int>(id));
            LPRB_ERR(log, "fail to write [0x%X]!\n", static_cast<unsigned int>(id));
            return 0;
        }
        if (row->ulType > FIELD_ARRAY) {
            LPRB_ERR(log, "fail to write [0x%X]!\n", static_cast<unsigned int>(id));
            return 0;
        }
        const int32_t endian =
            row->ulEndian == LPRBPKT_KEEP_ENDIAN ? LPRBPKT_KEEP_ENDIAN : LPRBPKT_LITTLE_ENDIAN;
        const int32_t r = grgfieldParsers[row->ulType].pfnWrite(log, work + pos, left, id,
                                                                MemberOf(pnasinfoInput, *row),
                                                                row->ulSize, endian, pnasinfoInput);
        if (r <= 0) {
            LPRB_ERR(log, "fail to write [0x%X]!\n", static_cast<unsigned int>(id));
            return 0;
        }
        pos += r;
        left -= r;
    }

    const int32_t length = static_cast<int32_t>(sizeof work) - left;
    if (length > *pcbPKTOutput) {
        void *grown = std::realloc(*pszPKTOutput, static_cast<std::size_t>(length));
        if (grown == nullptr) {
            LPRB_ERR(log, "Reallocate memory failed!\n");
            return 0;
        }
        *pszPKTOutput = static_cast<unsigned char *>(grown);
        *pcbPKTOutput = length;
    }
    std::memcpy(*pszPKTOutput, work, static_cast<std::size_t>(length));
    return length;
}

LPRB_API int32_t LPRBPacketRead(const LPRB_LOG *log, const unsigned char *szPKTInput,
                                int32_t cbPKTInput, LPRB_NASINFO *pnasinfoOutput) {
    LPRB_CHECK(log, ((void *)0) != szPKTInput, "((void *)0) != szPKTInput", 0);
    LPRB_CHECK(log, 0 <= cbPKTInput, "0 <= cbPKTInput", 0);
    LPRB_CHECK(log, NULL != pnasinfoOutput, "NULL != pnasinfoOutput", 0);
    ClearRecord(pnasinfoOutput);
    if (Portable())
        return DecodeIntoZeroed<false, ChunkWords>(log, szPKTInput, cbPKTInput, pnasinfoOutput,
                                                   nullptr);
    return DecodeIntoZeroed<false, Chunk16>(log, szPKTInput, cbPKTInput, pnasinfoOutput, nullptr);
}

}  // extern "C"
