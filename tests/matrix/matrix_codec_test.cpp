// The text scrambler: a proof from the key material itself that every block
// of bytes comes back, output lengths and alphabet, refusals that leave the
// output alone, round trips, altered and out-of-alphabet input, and
// replacement key pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace {

constexpr char kSentinel = '\x5a';

// Heap buffers of an exact size, so the sanitized build catches any write
// past what the contract allows.
std::vector<char> EncodeBuffer(size_t len) {
    return std::vector<char>(2 * ((len + 7) / 8 * 8) + 1, kSentinel);
}

std::string Encode(const std::string &text) {
    std::vector<char> out = EncodeBuffer(text.size());
    const int32_t rc = MatrixEncode(text.c_str(), out.data());
    EXPECT_GE(rc, 0);
    if (rc < 0) return {};
    EXPECT_EQ(out[static_cast<size_t>(rc)], '\0');
    return std::string(out.data(), static_cast<size_t>(rc));
}

// Decodes into a buffer of exactly half the text's length; returns the
// result and the bytes written.
int32_t Decode(const std::string &text, std::string *bytes) {
    std::vector<char> out(std::max<size_t>(text.size() / 2, 1), kSentinel);
    const int32_t rc = MatrixDecode(text.c_str(), out.data());
    bytes->assign(out.begin(), out.end());
    return rc;
}

std::string RandomText(std::mt19937 &rng, size_t len) {
    std::uniform_int_distribution<int> byte(1, 255);
    std::string s(len, '\0');
    for (char &c : s) c = static_cast<char>(byte(rng));
    return s;
}

// Round trip: the decoder gives the text back, then the encoder's zero fill.
void ExpectRoundTrip(const std::string &text) {
    const std::string enc = Encode(text);
    const size_t p = (text.size() + 7) / 8 * 8;
    ASSERT_EQ(enc.size(), 2 * p);
    std::string dec;
    ASSERT_EQ(Decode(enc, &dec), static_cast<int32_t>(text.size()));
    ASSERT_EQ(dec.size(), p);
    ASSERT_EQ(dec.substr(0, text.size()), text);
    EXPECT_EQ(dec.substr(text.size()), std::string(p - text.size(), '\0'));
}

const double *Elems(const MATRIX *m) { return LPRB_MATRIX_CELEMS(m); }

// Proves that a key pair gives back every block of bytes 0..255, without
// sampling blocks:
//  1. key and inverse are 8 x 8 and all their elements whole numbers;
//  2. in each key column, 255 x (sum of positive entries) <= 2047 and
//     255 x (sum of negative entries) >= -2048: these are the largest and
//     smallest products any block can give, so every product fits 12 bits;
//  3. key x inverse is the identity exactly. With whole numbers this small
//     (bounded in 4) every decoder product is computed exactly, so
//     (block x key) x inverse is the block itself and +0.01 truncates to it.
testing::AssertionResult ProveKeyPair(const MATRIX *key, const MATRIX *inv) {
    for (const MATRIX *m : {key, inv})
        if (m->nRows != 8 || m->nCols != 8) return testing::AssertionFailure() << "not 8 x 8";
    double maxInv = 0;
    for (int k = 0; k < 64; ++k) {
        for (const MATRIX *m : {key, inv}) {
            const double v = Elems(m)[k];
            if (!std::isfinite(v) || std::trunc(v) != v)
                return testing::AssertionFailure() << "element " << k << " = " << v;
        }
        maxInv = std::max(maxInv, std::fabs(Elems(inv)[k]));
    }
    for (int j = 0; j < 8; ++j) {
        double pos = 0, neg = 0;
        for (int k = 0; k < 8; ++k)
            (Elems(key)[k * 8 + j] > 0 ? pos : neg) += Elems(key)[k * 8 + j];
        if (255 * pos > 2047 || 255 * neg < -2048)
            return testing::AssertionFailure() << "column " << j << " sums " << pos << ", " << neg;
    }
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            double sum = 0;
            for (int k = 0; k < 8; ++k) sum += Elems(key)[i * 8 + k] * Elems(inv)[k * 8 + j];
            if (sum != (i == j ? 1.0 : 0.0))
                return testing::AssertionFailure()
                       << "key x inverse (" << i << ", " << j << ") = " << sum;
        }
    }
    // 4. Every partial sum of the decoder is an integer below 8 x 2048 x maxInv.
    if (8 * 2048 * maxInv >= 9007199254740992.0)
        return testing::AssertionFailure() << "inverse too large";
    return testing::AssertionSuccess();
}

// Another valid pair of the same form (determinant 1, integer inverse).
constexpr MATRIX_8X8 kOtherKey = {{8, 8}, {1,  1,  -1, 1,  -1, -1, -1, 1,   //
                                           0,  -2, 2,  -1, 1,  2,  0,  0,   //
                                           1,  -2, 3,  -1, 1,  1,  1,  0,   //
                                           -1, 2,  -2, 1,  -1, -1, -2, 0,   //
                                           -1, -2, 1,  -1, 1,  2,  1,  -1,  //
                                           1,  1,  -2, 1,  -1, 0,  -1, 2,   //
                                           1,  -2, -2, 1,  0,  2,  -1, 2,   //
                                           3,  3,  1,  1,  -2, -2, 0,  2}};
constexpr MATRIX_8X8 kOtherInverse = {{8, 8}, {1,  5,  -7, -4, -3, -4, 1,  1,  //
                                               -2, 2,  -3, -1, -2, -2, 1,  1,  //
                                               -1, -2, 3,  2,  1,  1,  0,  0,  //
                                               -4, -3, 3,  3,  0,  -1, 2,  1,  //
                                               -4, 2,  -3, -1, -4, -3, 2,  1,  //
                                               -1, 2,  -3, -1, -1, -2, 1,  1,  //
                                               -1, -2, 2,  1,  1,  1,  0,  0,  //
                                               -1, -4, 6,  3,  2,  4,  -1, -1}};

// Points the codec at another key pair for one scope.
class KeyPairSwap {
public:
    KeyPairSwap(const MATRIX *key, const MATRIX *inv) : key_(pmtr64), inv_(pmti64) {
        pmtr64 = key;
        pmti64 = inv;
    }
    ~KeyPairSwap() {
        pmtr64 = key_;
        pmti64 = inv_;
    }
    KeyPairSwap(const KeyPairSwap &) = delete;
    KeyPairSwap &operator=(const KeyPairSwap &) = delete;

private:
    const MATRIX *key_;
    const MATRIX *inv_;
};

// ------------------------------------------------------------ key material

TEST(MatrixKeyMaterial, DefaultPointersAndShapes) {
    EXPECT_EQ(pmtr64, &mtrx64.hdr);
    EXPECT_EQ(pmti64, &mtri64.hdr);
    EXPECT_EQ(LPRB_MATRIX_CELEMS(&mtrx64.hdr), mtrx64.rgdElem);
}

TEST(MatrixKeyMaterial, DefaultPairProvenForEveryBlock) {
    EXPECT_TRUE(ProveKeyPair(&mtrx64.hdr, &mtri64.hdr));
}

TEST(MatrixKeyMaterial, AlphabetAndDigitMap) {
    EXPECT_EQ(std::strlen(mapd2c), 64U);
    bool seen[128] = {};
    for (int d = 0; d < 64; ++d) {
        const auto c = static_cast<unsigned char>(mapd2c[d]);
        ASSERT_TRUE(c > 0x20 && c < 0x7f) << "digit " << d;
        EXPECT_FALSE(seen[c]) << "digit " << d << " repeats '" << mapd2c[d] << "'";
        seen[c] = true;
        EXPECT_EQ(mapc2d[c], d);
    }
    for (int c = 0; c < 128; ++c) {
        EXPECT_LT(mapc2d[c], 64) << c;
        if (!seen[c]) {
            EXPECT_EQ(mapc2d[c], 0) << c;
        }
    }
}

// ---------------------------------------------------------------- encoder

TEST(MatrixEncode, NullArgumentsAndEmptyText) {
    char out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(MatrixEncode(nullptr, out), -1);
    EXPECT_EQ(out[0], kSentinel);
    EXPECT_EQ(MatrixEncode("abc", nullptr), -1);
    EXPECT_EQ(MatrixEncode(nullptr, nullptr), -1);
    EXPECT_EQ(MatrixEncode("", out), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], kSentinel);
}

TEST(MatrixEncode, LengthIsTwiceTheBlockLengthInAlphabetCharacters) {
    const struct {
        size_t len;
        int32_t expect;
    } cases[] = {{1, 16},  {5, 16},  {7, 16},  {8, 16},   {9, 32},
                 {15, 32}, {16, 32}, {17, 48}, {100, 208}};
    std::mt19937 rng(1);
    for (const auto &c : cases) {
        const std::string text = RandomText(rng, c.len);
        std::vector<char> out = EncodeBuffer(c.len);
        ASSERT_EQ(out.size(), static_cast<size_t>(c.expect) + 1);
        EXPECT_EQ(MatrixEncode(text.c_str(), out.data()), c.expect) << c.len;
        EXPECT_EQ(out.back(), '\0');
        for (int32_t i = 0; i < c.expect; ++i)
            EXPECT_NE(std::strchr(mapd2c, out[static_cast<size_t>(i)]), nullptr)
                << c.len << " at " << i;
    }
}

TEST(MatrixEncode, KnownOutputOfTheDefaultKey) {
    // Scrambled texts may be stored: the default key and alphabet must not
    // change. Worked out independently of the library.
    const struct {
        const char *text;
        const char *scrambled;
    } cases[] = {
        {"lanprobe", "FGjlyGUGBTvT1TGe"},
        {"Hello, world!", "Q9dzVIkhUeDB9G7G7e_hgT8GbTwIgTZB"},
        {"\xff\xff\xff\xff\xff\xff\xff\xff", "lITTlIlITTTTTTlI"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08", "dlQTQTGTllClhlol"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Encode(c.text), c.scrambled);
        std::string dec;
        EXPECT_EQ(Decode(c.scrambled, &dec), static_cast<int32_t>(std::strlen(c.text)));
        EXPECT_EQ(dec.substr(0, std::strlen(c.text)), c.text);
    }
}

TEST(MatrixEncode, LongestTextAndOneByteMore) {
    std::mt19937 rng(2);
    const std::string longest = RandomText(rng, 32760);
    std::vector<char> out = EncodeBuffer(32760);
    ASSERT_EQ(MatrixEncode(longest.c_str(), out.data()), 65520);
    std::string dec;
    ASSERT_EQ(Decode(std::string(out.data(), 65520), &dec), 32760);
    EXPECT_EQ(dec, longest);

    for (size_t len : {32761, 32768, 100000}) {
        const std::string tooLong = RandomText(rng, len);
        std::vector<char> sentinel(8, kSentinel);
        EXPECT_EQ(MatrixEncode(tooLong.c_str(), sentinel.data()), -1) << len;
        EXPECT_EQ(sentinel, std::vector<char>(8, kSentinel)) << "output written on refusal";
    }
}

// ---------------------------------------------------------------- decoder

TEST(MatrixDecode, NullArgumentsAndEmptyText) {
    char out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(MatrixDecode(nullptr, out), -1);
    EXPECT_EQ(out[0], kSentinel);
    EXPECT_EQ(MatrixDecode("TGTGTGTGTGTGTGTG", nullptr), -1);
    EXPECT_EQ(MatrixDecode("", out), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], kSentinel);
}

TEST(MatrixDecode, ShortTextKeepsItsLengthAndFullBlockGetsNoNul) {
    const std::string five = Encode("abcde");
    std::string dec;
    ASSERT_EQ(Decode(five, &dec), 5);
    EXPECT_EQ(dec, std::string("abcde\0\0\0", 8));

    // With a buffer one byte longer, the byte after the 8 stays untouched.
    const std::string eight = Encode("abcdefgh");
    std::vector<char> out(9, kSentinel);
    ASSERT_EQ(MatrixDecode(eight.c_str(), out.data()), 8);
    EXPECT_EQ(std::string(out.data(), 8), "abcdefgh");
    EXPECT_EQ(out[8], kSentinel);
}

TEST(MatrixDecode, TextLengthsWhoseHalfIsNotAWholeBlock) {
    const std::string valid = Encode("12345678") + Encode("ABCDEFGH");  // 32 characters
    for (size_t len : {1, 2, 3, 14, 15, 18, 30, 31}) {
        std::vector<char> out(32, kSentinel);
        EXPECT_EQ(MatrixDecode(valid.substr(0, len).c_str(), out.data()), -1) << len;
        EXPECT_EQ(out, std::vector<char>(32, kSentinel)) << "output written on refusal, " << len;
    }
    // 16 and 17 characters give the same block: the odd last one is ignored.
    for (size_t len : {16, 17}) {
        std::string dec;
        EXPECT_EQ(Decode(valid.substr(0, len), &dec), 8) << len;
        EXPECT_EQ(dec, "12345678");
    }
    std::string dec;
    EXPECT_EQ(Decode(valid + "x", &dec), 16);
    EXPECT_EQ(dec, "12345678ABCDEFGH");
}

TEST(MatrixDecode, ResultStopsAtTheFirstNulByte) {
    // Blocks decoded from anything: the result is the count before the first
    // NUL among the bytes written, all of which are written.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> anyChar(1, 255);
    for (int trial = 0; trial < 500; ++trial) {
        std::string text(16 * (1 + trial % 4), '\0');
        for (char &c : text) c = static_cast<char>(anyChar(rng));
        // Two buffers of different fill end up alike: every byte is written.
        std::vector<char> zeros(text.size() / 2, '\0'), ones(text.size() / 2, '\xff');
        const int32_t rc = MatrixDecode(text.c_str(), zeros.data());
        ASSERT_EQ(MatrixDecode(text.c_str(), ones.data()), rc);
        ASSERT_EQ(zeros, ones) << trial;
        const auto nul = std::find(zeros.begin(), zeros.end(), '\0');
        EXPECT_EQ(rc, static_cast<int32_t>(nul - zeros.begin())) << trial;
    }
}

TEST(MatrixDecode, CharactersOutsideTheAlphabetReadAsDigitZero) {
    const std::string enc = Encode("outside alphabet");  // 32 characters
    std::string zero = enc;
    std::vector<char> strangers;
    for (int c = 1; c < 256; ++c)
        if (c >= 128 || std::strchr(mapd2c, c) == nullptr)
            strangers.push_back(static_cast<char>(c));
    ASSERT_EQ(strangers.size(), 255U - 64U);
    for (size_t pos = 0; pos < enc.size(); ++pos) {
        std::string asZero = enc;
        asZero[pos] = mapd2c[0];
        std::string expect;
        const int32_t expectRc = Decode(asZero, &expect);
        for (char c : strangers) {
            std::string altered = enc;
            altered[pos] = c;
            std::string got;
            EXPECT_EQ(Decode(altered, &got), expectRc) << "code " << (c & 0xff) << " at " << pos;
            EXPECT_EQ(got, expect) << "code " << (c & 0xff) << " at " << pos;
        }
    }
}

TEST(MatrixDecode, TextOfHighCodesOnly) {
    // Every character beyond the map: all digits 0, all products 0.
    const std::string high(32, '\xff');
    std::string dec;
    EXPECT_EQ(Decode(high, &dec), 0);
    EXPECT_EQ(dec, std::string(16, '\0'));
}

// ------------------------------------------------------------ round trips

TEST(MatrixRoundTrip, HighBytesAndEveryByteValue) {
    std::string high;
    for (int b = 128; b < 256; ++b) high.push_back(static_cast<char>(b));
    ExpectRoundTrip(high);
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    ExpectRoundTrip(all);
    ExpectRoundTrip(std::string(32760, '\xff'));
    ExpectRoundTrip(std::string(32760, '\x01'));
}

TEST(MatrixRoundTrip, BlocksNearTheLargestAndSmallestProducts) {
    // For each key column, 255 where the entry is positive and 1 elsewhere
    // (and the reverse) comes close to the extreme products.
    const double *key = Elems(pmtr64);
    for (int j = 0; j < 8; ++j) {
        for (bool positive : {true, false}) {
            std::string block(8, '\x01');
            for (int k = 0; k < 8; ++k)
                if ((key[k * 8 + j] > 0) == positive && key[k * 8 + j] != 0)
                    block[static_cast<size_t>(k)] = '\xff';
            ExpectRoundTrip(block);
        }
    }
}

TEST(MatrixRoundTrip, EveryLengthUpTo600) {
    std::mt19937 rng(4);
    for (size_t len = 1; len <= 600; ++len) {
        SCOPED_TRACE(len);
        ExpectRoundTrip(RandomText(rng, len));
    }
}

// Lengths m - 1, m and m + 1 around multiples m of 8 from `first` up to
// `last`, every `step` bytes, and the longest lengths at the end.
struct LengthRange {
    size_t first;
    size_t last;
    size_t step;
};

class MatrixRoundTripRange : public testing::TestWithParam<LengthRange> {};

TEST_P(MatrixRoundTripRange, AroundMultiplesOfEight) {
    const LengthRange r = GetParam();
    std::mt19937 rng(static_cast<unsigned>(r.first));
    std::vector<size_t> lengths;
    for (size_t m = r.first; m <= r.last; m += r.step) {
        for (size_t len : {m - 1, m, m + 1})
            if (len <= 32760) lengths.push_back(len);
    }
    if (r.last == 32760) lengths.insert(lengths.end(), {32751, 32752, 32753, 32759, 32760});
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        ExpectRoundTrip(RandomText(rng, len));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, MatrixRoundTripRange,
                         testing::Values(LengthRange{608, 16384, 8 * 29},
                                         LengthRange{16392, 32760, 8 * 29}),
                         [](const testing::TestParamInfo<LengthRange> &p) {
                             return "From" + std::to_string(p.param.first);
                         });

// ------------------------------------------------------------ other keys

TEST(MatrixKeyPair, ReplacementPairIsUsedAndDecodesItsOwnOutput) {
    ASSERT_TRUE(ProveKeyPair(&kOtherKey.hdr, &kOtherInverse.hdr));
    std::mt19937 rng(6);
    const std::string text = RandomText(rng, 300);
    const std::string withDefault = Encode(text);
    {
        KeyPairSwap swap(&kOtherKey.hdr, &kOtherInverse.hdr);
        const std::string withOther = Encode(text);
        EXPECT_NE(withOther, withDefault);
        ExpectRoundTrip(text);
        for (size_t len : {1, 8, 9, 1000, 32760}) ExpectRoundTrip(RandomText(rng, len));
    }
    EXPECT_EQ(pmtr64, &mtrx64.hdr);
    EXPECT_EQ(Encode(text), withDefault);
}

TEST(MatrixKeyPair, KeyOfAnotherShapeIsRefused) {
    // The codec does not check the key's shape itself; the product does, and
    // its refusal is the codec's.
    struct {
        MATRIX hdr;
        double elem[16];
    } small = {{4, 4}, {}};
    const std::string enc = Encode("12345678");
    for (const MATRIX *key :
         {static_cast<const MATRIX *>(&small.hdr), static_cast<const MATRIX *>(nullptr)}) {
        KeyPairSwap swap(key, key);
        std::vector<char> out(17, kSentinel);
        EXPECT_EQ(MatrixEncode("12345678", out.data()), -1);
        EXPECT_EQ(MatrixDecode(enc.c_str(), out.data()), -1);
        EXPECT_EQ(out, std::vector<char>(17, kSentinel));
    }
}

}  // namespace
