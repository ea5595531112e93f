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
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "lanprobe.h"
#include "matrix_internal.h"

namespace {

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

}  // namespace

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

    double *in = Elems(plain.get());
    for (size_t i = 0; i < len; ++i)
        in[i] = static_cast<double>(static_cast<unsigned char>(text[i]));
    for (size_t i = len; i < p; ++i) in[i] = 0.0;

    // A replaced key that is not 8 x 8 (or null) fails here, before out is touched.
    if (MatrixMultiply(plain.get(), pmtr64, mixed.get()) != 0) return -1;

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

    double *in = Elems(mixed.get());
    for (size_t i = 0; i < n; ++i) {
        int32_t v = static_cast<int32_t>(Digit(text[2 * i + 1]) * 64U + Digit(text[2 * i]));
        if (v >= 2048) v -= 4096;  // bit 11 is the sign of the 12-bit value
        in[i] = static_cast<double>(v);
    }

    if (MatrixMultiply(mixed.get(), pmti64, plain.get()) != 0) return -1;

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
