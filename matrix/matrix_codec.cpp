// The text scrambler: 8-byte blocks times an integer 8 x 8 key, each product
// written as 12 bits in two characters of a 64-character alphabet, and back
// through the inverse key.
//
// This keeps text out of plain sight; it is not encryption. The key pair is
// public data of the library and callers may point pmtr64 / pmti64 elsewhere.
//
// Why every text of bytes 1..255 comes back unchanged, for every block and
// not just the ones tested (all checked at compile time below):
//  - the key's elements are integers, so every product is an exact integer
//    (at most 8 x 255 x 8 in size, far inside a double's exact range);
//  - in every key column the positive entries sum to at most 8 and the
//    negative ones to at least -8, so any block of bytes 0..255 gives a
//    product within -2040..2040, inside the 12 bits' -2048..2047;
//  - key x inverse is the identity in integer arithmetic (the key has
//    determinant 1), so the decoder's products are the exact bytes and its
//    +0.01 correction truncates back to them.
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "codec_path.h"
#include "lanprobe.h"
#include "matrix_internal.h"

namespace {

using lprb::matrix::CodecPath;
using lprb::matrix::Elems;
using lprb::matrix::OwnedMatrix;

using Int8x8 = std::array<std::array<int, 8>, 8>;

// The key matrix (row k, column j multiplies byte k of a block into product j).
constexpr Int8x8 kKey = {{
    {-1, -1, 1, -1, 0, 1, 1, 1},
    {2, 0, -1, 2, 0, 0, -1, 0},
    {0, -2, 1, 0, 1, 3, 1, 3},
    {1, 3, -1, 0, -1, -3, -1, -2},
    {-1, -2, 1, -1, 1, 3, 1, 2},
    {3, 1, -2, 2, -1, 0, -1, -1},
    {1, 2, 0, 1, -1, -4, -1, 0},
    {-4, -1, 2, -2, 1, 0, 1, -2},
}};

// Its exact inverse.
constexpr Int8x8 kInverse = {{
    {6, 6, 0, 3, -3, -4, -3, -1},
    {-4, -4, 1, -1, 2, 3, 2, 1},
    {1, 1, 0, 1, 2, 1, 1, 1},
    {-4, -4, 1, -2, 1, 3, 2, 1},
    {3, 4, 1, 2, -4, -4, -3, -1},
    {-3, -3, 0, -1, 3, 3, 2, 1},
    {3, 2, 2, 1, -6, -3, -3, -1},
    {-2, -2, 0, -1, 1, 1, 1, 0},
}};

constexpr bool IsIdentityProduct(const Int8x8 &a, const Int8x8 &b) {
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            int sum = 0;
            for (int k = 0; k < 8; ++k) sum += a[i][k] * b[k][j];
            if (sum != (i == j ? 1 : 0)) return false;
        }
    }
    return true;
}

// Extremes of product j over all blocks of bytes 0..255.
constexpr bool ProductsFit12Bits(const Int8x8 &key) {
    for (int j = 0; j < 8; ++j) {
        int pos = 0;
        int neg = 0;
        for (int k = 0; k < 8; ++k) (key[k][j] > 0 ? pos : neg) += key[k][j];
        if (255 * pos > 2047 || 255 * neg < -2048) return false;
    }
    return true;
}

static_assert(ProductsFit12Bits(kKey), "a block product would not fit 12 bits");
static_assert(IsIdentityProduct(kKey, kInverse), "kInverse is not the inverse of kKey");
static_assert(IsIdentityProduct(kInverse, kKey), "kInverse is not the inverse of kKey");

constexpr MATRIX_8X8 MakeMatrix(const Int8x8 &m) {
    MATRIX_8X8 out{{8, 8}, {}};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) out.rgdElem[i * 8 + j] = static_cast<double>(m[i][j]);
    return out;
}

// Truncation toward zero that saturates instead of overflowing; only a key
// outside the requirements can produce values that need it.
int32_t TruncToInt32(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(v);
}

// Truncation toward zero into 0..4294967295 (below 0 and NaN give 0).
uint32_t TruncToUint32(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

}  // namespace

// The exported tables are defined constexpr so that the checks here run at
// compile time; their export comes from the declarations in lanprobe.h.
extern "C" {

// The alphabet: letters, digits, '-' and '_' (safe in file names, URLs and
// configuration values), in an order of our own.
constexpr char mapd2c[65] = "TGeIB4LQmsHA5tu13qx28DEn-XUK6kYWp0M_ROgyVbwaNZfFJCjivroP7cSdz9hl";

}  // extern "C"

namespace {

constexpr bool AlphabetValid() {
    for (int d = 0; d < 64; ++d) {
        const auto c = static_cast<unsigned char>(mapd2c[d]);
        if (c <= 0x20 || c >= 0x7F) return false;  // printable and not space
        for (int e = 0; e < d; ++e)
            if (mapd2c[e] == mapd2c[d]) return false;
    }
    return mapd2c[64] == '\0';
}
static_assert(AlphabetValid(), "the alphabet must be 64 distinct printable non-space characters");

// Position of character code c in the alphabet, 0 for any other code.
constexpr unsigned char DigitOf(int c) {
    for (int d = 0; d < 64; ++d)
        if (static_cast<unsigned char>(mapd2c[d]) == c) return static_cast<unsigned char>(d);
    return 0;
}

}  // namespace

// mapc2d[c] = DigitOf(c) for every code c below 128.
#define LPRB_DIGITS4(c) DigitOf(c), DigitOf((c) + 1), DigitOf((c) + 2), DigitOf((c) + 3)
#define LPRB_DIGITS16(c) \
    LPRB_DIGITS4(c), LPRB_DIGITS4((c) + 4), LPRB_DIGITS4((c) + 8), LPRB_DIGITS4((c) + 12)

extern "C" {

constexpr unsigned char mapc2d[128] = {
    LPRB_DIGITS16(0),  LPRB_DIGITS16(16), LPRB_DIGITS16(32), LPRB_DIGITS16(48),
    LPRB_DIGITS16(64), LPRB_DIGITS16(80), LPRB_DIGITS16(96), LPRB_DIGITS16(112),
};

constexpr MATRIX_8X8 mtrx64 = MakeMatrix(kKey);
constexpr MATRIX_8X8 mtri64 = MakeMatrix(kInverse);
LPRB_API constinit const MATRIX *pmtr64 = &mtrx64.hdr;
LPRB_API constinit const MATRIX *pmti64 = &mtri64.hdr;

}  // extern "C"

#undef LPRB_DIGITS16
#undef LPRB_DIGITS4

namespace {

constexpr bool DigitMapInverts() {
    for (int d = 0; d < 64; ++d)
        if (mapc2d[static_cast<unsigned char>(mapd2c[d])] != d) return false;
    int nonZero = 0;
    for (int c = 0; c < 128; ++c) {
        if (mapc2d[c] >= 64) return false;
        nonZero += mapc2d[c] != 0;
    }
    return nonZero == 63;  // every digit but 0 appears once, nothing else
}
static_assert(DigitMapInverts(), "the digit map must invert the alphabet, 0 elsewhere");

static_assert(mtrx64.hdr.nRows == 8 && mtrx64.hdr.nCols == 8);
static_assert(mtri64.hdr.nRows == 8 && mtri64.hdr.nCols == 8);

// Longest text the encoder takes.
constexpr size_t kMaxText = 32760;

// A character outside the alphabet reads as digit 0, codes of 128 and
// above (beyond the map) included.
unsigned Digit(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u < sizeof mapc2d ? mapc2d[u] : 0U;
}

// ------------------------------------------------------------ integer keys
//
// With a key of whole numbers within +-32767 (the library's own pair, and
// any pair that meets the codec's requirements), every product and every
// partial sum of the reference arithmetic is an integer far inside a
// double's exact range: the sums in doubles, taken in order from +0.0, are
// exactly the integer sums (never -0.0), and truncation gives them back. So
// such keys are computed in 32-bit integers, eight columns side by side,
// with results identical to the doubles. Any other key goes through the
// reference arithmetic of MatrixMultiply.

constexpr double kIntegerKeyLimit = 32767.0;

using IntKey = std::array<std::array<int16_t, 8>, 8>;  // [k][j]

bool IntegerKey(const MATRIX *key, IntKey *out) noexcept {
    const double *e = Elems(key);
    for (int k = 0; k < 8; ++k) {
        for (int j = 0; j < 8; ++j) {
            const double v = e[k * 8 + j];
            if (!(v >= -kIntegerKeyLimit && v <= kIntegerKeyLimit) || v != std::trunc(v))
                return false;
            (*out)[k][j] = static_cast<int16_t>(v);
        }
    }
    return true;
}

// The two characters of a 12-bit value, low six bits first.
using CharPair = std::array<char, 2>;
constexpr std::array<CharPair, 4096> MakePairs() {
    std::array<CharPair, 4096> pairs{};
    for (unsigned v = 0; v < 4096; ++v) pairs[v] = {mapd2c[v & 63U], mapd2c[(v >> 6) & 63U]};
    return pairs;
}
constexpr auto kPairs = MakePairs();

// The digit of every byte value: the map below 128, 0 above.
constexpr std::array<uint8_t, 256> MakeDigits() {
    std::array<uint8_t, 256> d{};
    for (int c = 0; c < 128; ++c) d[c] = mapc2d[c];
    return d;
}
constexpr auto kDigits = MakeDigits();

#if defined(__SSE2__)
// The key as pmaddwd operands: for the pair of rows 2p, 2p + 1, the columns
// 0..3 (lo) and 4..7 (hi), each column's two elements side by side.
struct PairedKey {
    __m128i lo[4];
    __m128i hi[4];
    explicit PairedKey(const IntKey &k) noexcept {
        for (int p = 0; p < 4; ++p) {
            alignas(16) int16_t l[8];
            alignas(16) int16_t h[8];
            for (int j = 0; j < 4; ++j) {
                l[2 * j] = k[2 * p][j];
                l[2 * j + 1] = k[2 * p + 1][j];
                h[2 * j] = k[2 * p][j + 4];
                h[2 * j + 1] = k[2 * p + 1][j + 4];
            }
            lo[p] = _mm_load_si128(reinterpret_cast<const __m128i *>(l));
            hi[p] = _mm_load_si128(reinterpret_cast<const __m128i *>(h));
        }
    }
    // The eight products of one block of eight 16-bit values.
    void Multiply(__m128i x, __m128i *s03, __m128i *s47) const noexcept {
        __m128i a = _mm_setzero_si128();
        __m128i b = _mm_setzero_si128();
        const __m128i x0 = _mm_shuffle_epi32(x, 0x00);
        const __m128i x1 = _mm_shuffle_epi32(x, 0x55);
        const __m128i x2 = _mm_shuffle_epi32(x, 0xAA);
        const __m128i x3 = _mm_shuffle_epi32(x, 0xFF);
        a = _mm_add_epi32(a, _mm_madd_epi16(x0, lo[0]));
        b = _mm_add_epi32(b, _mm_madd_epi16(x0, hi[0]));
        a = _mm_add_epi32(a, _mm_madd_epi16(x1, lo[1]));
        b = _mm_add_epi32(b, _mm_madd_epi16(x1, hi[1]));
        a = _mm_add_epi32(a, _mm_madd_epi16(x2, lo[2]));
        b = _mm_add_epi32(b, _mm_madd_epi16(x2, hi[2]));
        a = _mm_add_epi32(a, _mm_madd_epi16(x3, lo[3]));
        b = _mm_add_epi32(b, _mm_madd_epi16(x3, hi[3]));
        *s03 = a;
        *s47 = b;
    }
};

void EncodeBlocksSse2(const IntKey &key, const unsigned char *in, size_t blocks,
                      char *out) noexcept {
    const PairedKey pk(key);
    const __m128i zero = _mm_setzero_si128();
    const __m128i mask = _mm_set1_epi32(0xFFF);
    for (size_t b = 0; b < blocks; ++b) {
        uint64_t word;
        std::memcpy(&word, in + 8 * b, sizeof word);
        const __m128i x = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(word)), zero);
        __m128i s03, s47;
        pk.Multiply(x, &s03, &s47);
        // Low 12 bits of each product as 16-bit lanes 0, 2, ..., 14.
        const __m128i lo = _mm_and_si128(s03, mask);
        const __m128i hi = _mm_and_si128(s47, mask);
        char *o = out + 16 * b;
        std::memcpy(o + 0, kPairs[_mm_extract_epi16(lo, 0)].data(), 2);
        std::memcpy(o + 2, kPairs[_mm_extract_epi16(lo, 2)].data(), 2);
        std::memcpy(o + 4, kPairs[_mm_extract_epi16(lo, 4)].data(), 2);
        std::memcpy(o + 6, kPairs[_mm_extract_epi16(lo, 6)].data(), 2);
        std::memcpy(o + 8, kPairs[_mm_extract_epi16(hi, 0)].data(), 2);
        std::memcpy(o + 10, kPairs[_mm_extract_epi16(hi, 2)].data(), 2);
        std::memcpy(o + 12, kPairs[_mm_extract_epi16(hi, 4)].data(), 2);
        std::memcpy(o + 14, kPairs[_mm_extract_epi16(hi, 6)].data(), 2);
    }
}

// Returns the first block that holds a NUL byte, or `blocks`.
size_t DecodeBlocksSse2(const IntKey &key, const unsigned char *in, size_t blocks,
                        unsigned char *out) noexcept {
    const PairedKey pk(key);
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    size_t firstNul = blocks;
    for (size_t b = 0; b < blocks; ++b) {
        const unsigned char *c = in + 16 * b;
        // The pairs' 12-bit values (every byte has a digit: 0 from 128 up),
        // then bit 11 taken as the sign in each 16-bit lane.
        const auto u = [c](int k) {
            return static_cast<int16_t>(kDigits[c[2 * k + 1]] * 64 + kDigits[c[2 * k]]);
        };
        const __m128i v = _mm_setr_epi16(u(0), u(1), u(2), u(3), u(4), u(5), u(6), u(7));
        const __m128i x = _mm_srai_epi16(_mm_slli_epi16(v, 4), 4);
        __m128i s03, s47;
        pk.Multiply(x, &s03, &s47);
        // Negative products become 0, the others keep their low 8 bits.
        s03 = _mm_and_si128(_mm_andnot_si128(_mm_srai_epi32(s03, 31), s03), byteMask);
        s47 = _mm_and_si128(_mm_andnot_si128(_mm_srai_epi32(s47, 31), s47), byteMask);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(s03, s47), _mm_setzero_si128());
        const auto word = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
        std::memcpy(out + 8 * b, &word, sizeof word);
        if (firstNul == blocks &&
            (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) & 0xFF) != 0)
            firstNul = b;
    }
    return firstNul;
}

#if defined(__x86_64__)
// The digit map by high nibble: row h holds the digits of codes 16h..16h+15.
// The alphabet lies in codes 0x21..0x7E and every other code has digit 0, so
// rows 2 to 7 give every digit and the others are all zero.
constexpr int kFirstRow = 2;
constexpr int kLastRow = 7;
using NibbleRows = std::array<std::array<uint8_t, 16>, 16>;
constexpr NibbleRows MakeNibbleRows() {
    NibbleRows rows{};
    for (int c = 0; c < 256; ++c) rows[c >> 4][c & 15] = kDigits[c];
    return rows;
}
constexpr auto kNibbleRows = MakeNibbleRows();
constexpr bool OutsideRowsZero() {
    for (int h = 0; h < 16; ++h)
        for (int l = 0; l < 16; ++l)
            if ((h < kFirstRow || h > kLastRow) && kNibbleRows[h][l] != 0) return false;
    return true;
}
static_assert(OutsideRowsZero(), "digits outside the rows looked up");

// DecodeBlocksSse2 with the digits of 16 characters looked up at once (pshufb
// on the low nibble of each code, chosen by its high nibble): the same
// values as the 256-entry map, so the same bytes.
__attribute__((target("ssse3"))) size_t DecodeBlocksSsse3(const IntKey &key,
                                                          const unsigned char *in, size_t blocks,
                                                          unsigned char *out) noexcept {
    const PairedKey pk(key);
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    __m128i rows[kLastRow - kFirstRow + 1];
    for (int h = kFirstRow; h <= kLastRow; ++h)
        rows[h - kFirstRow] =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(kNibbleRows[h].data()));
    size_t firstNul = blocks;
    for (size_t b = 0; b < blocks; ++b) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * b));
        const __m128i lo = _mm_and_si128(c, nibble);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(c, 4), nibble);
        __m128i d = _mm_setzero_si128();
        for (int h = kFirstRow; h <= kLastRow; ++h)
            d = _mm_or_si128(
                d, _mm_and_si128(_mm_shuffle_epi8(rows[h - kFirstRow], lo),
                                 _mm_cmpeq_epi8(hi, _mm_set1_epi8(static_cast<char>(h)))));
        // Lane k: the digit of character 2k + 1 times 64 plus that of 2k.
        const __m128i v =
            _mm_or_si128(_mm_and_si128(d, lowByte), _mm_slli_epi16(_mm_srli_epi16(d, 8), 6));
        const __m128i x = _mm_srai_epi16(_mm_slli_epi16(v, 4), 4);
        __m128i s03, s47;
        pk.Multiply(x, &s03, &s47);
        s03 = _mm_and_si128(_mm_andnot_si128(_mm_srai_epi32(s03, 31), s03), byteMask);
        s47 = _mm_and_si128(_mm_andnot_si128(_mm_srai_epi32(s47, 31), s47), byteMask);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(s03, s47), _mm_setzero_si128());
        const auto word = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
        std::memcpy(out + 8 * b, &word, sizeof word);
        if (firstNul == blocks &&
            (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) & 0xFF) != 0)
            firstNul = b;
    }
    return firstNul;
}

// The same with two blocks side by side in the two halves of 256-bit
// registers; an odd last block goes through DecodeBlocksSsse3.
__attribute__((target("avx2"))) size_t DecodeBlocksAvx2(const IntKey &key, const unsigned char *in,
                                                        size_t blocks,
                                                        unsigned char *out) noexcept {
    const PairedKey pk(key);
    __m256i lo4[4];
    __m256i hi4[4];
    for (int p = 0; p < 4; ++p) {
        lo4[p] = _mm256_broadcastsi128_si256(pk.lo[p]);
        hi4[p] = _mm256_broadcastsi128_si256(pk.hi[p]);
    }
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i lowByte = _mm256_set1_epi16(0x00FF);
    __m256i rows[kLastRow - kFirstRow + 1];
    for (int h = kFirstRow; h <= kLastRow; ++h)
        rows[h - kFirstRow] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(kNibbleRows[h].data())));
    size_t firstNul = blocks;
    size_t b = 0;
    for (; b + 2 <= blocks; b += 2) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 16 * b));
        const __m256i lo = _mm256_and_si256(c, nibble);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble);
        __m256i d = _mm256_setzero_si256();
        for (int h = kFirstRow; h <= kLastRow; ++h)
            d = _mm256_or_si256(
                d, _mm256_and_si256(_mm256_shuffle_epi8(rows[h - kFirstRow], lo),
                                    _mm256_cmpeq_epi8(hi, _mm256_set1_epi8(static_cast<char>(h)))));
        const __m256i v = _mm256_or_si256(_mm256_and_si256(d, lowByte),
                                          _mm256_slli_epi16(_mm256_srli_epi16(d, 8), 6));
        const __m256i x = _mm256_srai_epi16(_mm256_slli_epi16(v, 4), 4);
        __m256i a = _mm256_setzero_si256();
        __m256i e = _mm256_setzero_si256();
        const __m256i x0 = _mm256_shuffle_epi32(x, 0x00);
        const __m256i x1 = _mm256_shuffle_epi32(x, 0x55);
        const __m256i x2 = _mm256_shuffle_epi32(x, 0xAA);
        const __m256i x3 = _mm256_shuffle_epi32(x, 0xFF);
        a = _mm256_add_epi32(a, _mm256_madd_epi16(x0, lo4[0]));
        e = _mm256_add_epi32(e, _mm256_madd_epi16(x0, hi4[0]));
        a = _mm256_add_epi32(a, _mm256_madd_epi16(x1, lo4[1]));
        e = _mm256_add_epi32(e, _mm256_madd_epi16(x1, hi4[1]));
        a = _mm256_add_epi32(a, _mm256_madd_epi16(x2, lo4[2]));
        e = _mm256_add_epi32(e, _mm256_madd_epi16(x2, hi4[2]));
        a = _mm256_add_epi32(a, _mm256_madd_epi16(x3, lo4[3]));
        e = _mm256_add_epi32(e, _mm256_madd_epi16(x3, hi4[3]));
        a = _mm256_and_si256(_mm256_andnot_si256(_mm256_srai_epi32(a, 31), a), byteMask);
        e = _mm256_and_si256(_mm256_andnot_si256(_mm256_srai_epi32(e, 31), e), byteMask);
        // Each half's low 8 bytes are its block's bytes; quadwords 0 and 2.
        const __m256i packed =
            _mm256_packus_epi16(_mm256_packs_epi32(a, e), _mm256_setzero_si256());
        const __m128i bytes = _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 * b), bytes);
        if (firstNul == blocks) {
            const int nul = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
            if ((nul & 0xFF) != 0)
                firstNul = b;
            else if (nul != 0)
                firstNul = b + 1;
        }
    }
    if (b < blocks) {
        const size_t last = DecodeBlocksSsse3(key, in + 16 * b, 1, out + 8 * b);
        if (firstNul == blocks && last == 0) firstNul = b;
    }
    return firstNul;
}
#endif

#endif

// The two characters of the low 12 bits of v.
inline void PutPair(char *out, int32_t v) noexcept {
    std::memcpy(out, kPairs[static_cast<uint32_t>(v) & 0xFFFU].data(), 2);
}

// The decoder's byte of an exact integer product: +0.01 and truncation into
// 0..4294967295 leave a non-negative integer as it is and make a negative
// one 0; the low 8 bits are kept.
inline unsigned char ByteOf(int32_t s) noexcept {
    return static_cast<unsigned char>(s < 0 ? 0 : s & 0xFF);
}

// The signed 12-bit value of a character pair, low digit first.
inline int32_t PairValue(const unsigned char *pair) noexcept {
    const int32_t v = static_cast<int32_t>(kDigits[pair[1]]) * 64 + kDigits[pair[0]];
    return v >= 2048 ? v - 4096 : v;
}

// The same integer sums one column after another.
void EncodeBlocksPortable(const IntKey &key, const unsigned char *in, size_t blocks,
                          char *out) noexcept {
    for (size_t b = 0; b < blocks; ++b) {
        const unsigned char *x = in + 8 * b;
        for (int j = 0; j < 8; ++j) {
            int32_t s = 0;
            for (int k = 0; k < 8; ++k) s += static_cast<int32_t>(x[k]) * key[k][j];
            PutPair(out + 16 * b + 2 * j, s);
        }
    }
}

size_t DecodeBlocksPortable(const IntKey &key, const unsigned char *in, size_t blocks,
                            unsigned char *out) noexcept {
    size_t firstNul = blocks;
    for (size_t b = 0; b < blocks; ++b) {
        int32_t x[8];
        for (int k = 0; k < 8; ++k) x[k] = PairValue(in + 16 * b + 2 * k);
        for (int j = 0; j < 8; ++j) {
            int32_t s = 0;
            for (int k = 0; k < 8; ++k) s += x[k] * key[k][j];
            out[8 * b + j] = ByteOf(s);
            if (out[8 * b + j] == 0 && firstNul == blocks) firstNul = b;
        }
    }
    return firstNul;
}

std::atomic<CodecPath> gPath{CodecPath::kBest};

// The path the codec runs: the one set, or for kBest the fastest this CPU
// has.
CodecPath Resolved() noexcept {
    const CodecPath p = gPath.load(std::memory_order_relaxed);
    if (p != CodecPath::kBest) return p;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return CodecPath::kAvx2;
    if (__builtin_cpu_supports("ssse3")) return CodecPath::kSsse3;
#endif
#if defined(__SSE2__)
    return CodecPath::kSse2;
#else
    return CodecPath::kPortable;
#endif
}

// The encoder's blocks: SSE2 on every path but the portable one.
void EncodeAll(const IntKey &key, const unsigned char *in, size_t blocks, char *out) noexcept {
#if defined(__SSE2__)
    if (Resolved() != CodecPath::kPortable) return EncodeBlocksSse2(key, in, blocks, out);
#endif
    EncodeBlocksPortable(key, in, blocks, out);
}

// The decoder's blocks on the codec's path.
size_t DecodeAll(const IntKey &key, const unsigned char *in, size_t blocks,
                 unsigned char *out) noexcept {
    switch (Resolved()) {
#if defined(__x86_64__)
        case CodecPath::kAvx2:
            return DecodeBlocksAvx2(key, in, blocks, out);
        case CodecPath::kSsse3:
            return DecodeBlocksSsse3(key, in, blocks, out);
#endif
#if defined(__SSE2__)
        case CodecPath::kSse2:
            return DecodeBlocksSse2(key, in, blocks, out);
#endif
        default:
            return DecodeBlocksPortable(key, in, blocks, out);
    }
}

// A key that MatrixMultiply would take for blocks of 8 columns.
bool UsableKey(const MATRIX *key) noexcept {
    return key != nullptr && key->nRows == 8 && key->nCols == 8;
}

}  // namespace

bool lprb::matrix::CodecPathAvailable(CodecPath path) noexcept {
    switch (path) {
        case CodecPath::kBest:
        case CodecPath::kPortable:
            return true;
        case CodecPath::kSse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case CodecPath::kSsse3:
#if defined(__x86_64__)
            return __builtin_cpu_supports("ssse3");
#else
            return false;
#endif
        case CodecPath::kAvx2:
#if defined(__x86_64__)
            // Its odd last block goes through the SSSE3 path.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3");
#else
            return false;
#endif
    }
    return false;
}

bool lprb::matrix::SetCodecPath(CodecPath path) noexcept {
    if (!CodecPathAvailable(path)) return false;
    gPath.store(path, std::memory_order_relaxed);
    return true;
}

extern "C" {

LPRB_API int32_t MatrixEncode(const char *text, char *out) {
    if (text == nullptr || out == nullptr) return -1;
    if (text[0] == '\0') {
        out[0] = '\0';
        return 0;
    }
    const size_t len = strnlen(text, kMaxText + 1);
    if (len > kMaxText) return -1;
    const size_t p = (len + 7) & ~size_t{7};
    const auto blocks = static_cast<int32_t>(p / 8);

    OwnedMatrix plain(MatrixAlloc(blocks, 8));
    if (plain.get() == nullptr) return -1;
    OwnedMatrix mixed(MatrixAlloc(blocks, 8));
    if (mixed.get() == nullptr) return -1;

    // A replaced key that is not 8 x 8 (or null) fails before out is touched.
    const MATRIX *key = pmtr64;
    if (!UsableKey(key)) return -1;
    IntKey ikey;
    if (IntegerKey(key, &ikey)) {
        const size_t whole = len / 8;
        EncodeAll(ikey, reinterpret_cast<const unsigned char *>(text), whole, out);
        if (whole * 8 < len) {
            unsigned char last[8] = {};  // the zero fill of the last block
            std::memcpy(last, text + whole * 8, len - whole * 8);
            EncodeAll(ikey, last, 1, out + 16 * whole);
        }
        out[2 * p] = '\0';
        return static_cast<int32_t>(2 * p);
    }

    double *in = Elems(plain.get());
    for (size_t i = 0; i < len; ++i)
        in[i] = static_cast<double>(static_cast<unsigned char>(text[i]));
    for (size_t i = len; i < p; ++i) in[i] = 0.0;

    if (MatrixMultiply(plain.get(), key, mixed.get()) != 0) return -1;

    // Each product as its low 12 bits in two's complement, low six bits first.
    const double *products = Elems(mixed.get());
    for (size_t i = 0; i < p; ++i) {
        const auto v = static_cast<uint32_t>(TruncToInt32(products[i]));
        out[2 * i] = mapd2c[v & 63U];
        out[2 * i + 1] = mapd2c[(v >> 6) & 63U];
    }
    out[2 * p] = '\0';
    return static_cast<int32_t>(2 * p);
}

LPRB_API int32_t MatrixDecode(const char *text, char *out) {
    if (text == nullptr || out == nullptr) return -1;
    if (text[0] == '\0') {
        out[0] = '\0';
        return 0;
    }
    const size_t n = std::strlen(text) / 2;  // an odd last character is dropped
    // n = 0 (one character) cannot be allocated; a count beyond the result
    // type is refused before it is narrowed.
    if (n % 8 != 0 || n == 0 || n > static_cast<size_t>(INT32_MAX)) return -1;
    const auto blocks = static_cast<int32_t>(n / 8);

    OwnedMatrix mixed(MatrixAlloc(blocks, 8));
    if (mixed.get() == nullptr) return -1;
    OwnedMatrix plain(MatrixAlloc(blocks, 8));
    if (plain.get() == nullptr) return -1;

    const MATRIX *key = pmti64;
    if (!UsableKey(key)) return -1;
    IntKey ikey;
    if (IntegerKey(key, &ikey)) {
        auto *bytesOut = reinterpret_cast<unsigned char *>(out);
        const size_t first =
            DecodeAll(ikey, reinterpret_cast<const unsigned char *>(text), n / 8, bytesOut);
        if (first == n / 8) return static_cast<int32_t>(n);
        size_t i = 8 * first;
        while (bytesOut[i] != 0) ++i;  // the block holds a NUL
        return static_cast<int32_t>(i);
    }

    double *in = Elems(mixed.get());
    for (size_t i = 0; i < n; ++i) {
        int32_t v = static_cast<int32_t>(Digit(text[2 * i + 1]) * 64U + Digit(text[2 * i]));
        if (v >= 2048) v -= 4096;  // bit 11 is the sign of the 12-bit value
        in[i] = static_cast<double>(v);
    }

    if (MatrixMultiply(mixed.get(), key, plain.get()) != 0) return -1;

    const double *bytes = Elems(plain.get());
    size_t result = n;
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(TruncToUint32(bytes[i] + 0.01) & 0xFFU);
        out[i] = static_cast<char>(b);
        if (b == 0 && result == n) result = i;
    }
    return static_cast<int32_t>(result);
}

}  // extern "C"
