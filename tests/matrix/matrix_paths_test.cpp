// Every SIMD path of the text scrambler against the portable one, on
// whatever CPU runs the test: texts of every length 0..600 and at the block
// edges of the longest text, and decoding of arbitrary characters (values
// with the sign bit set, characters outside the alphabet, NULs in the
// result). The codec's sources are built into this test, which chooses
// their path; scripts/test also runs test_matrix_codec on emulated CPUs
// without SSSE3 and without AVX2, where the library picks those paths itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codec_path.h"
#include "lanprobe.h"

namespace {

using lprb::matrix::CodecPath;

constexpr size_t kMaxText = 32760;

struct Named {
    CodecPath path;
    const char *name;
};
constexpr Named kSimdPaths[] = {
    {CodecPath::kSse2, "SSE2"}, {CodecPath::kSsse3, "SSSE3"}, {CodecPath::kAvx2, "AVX2"}};

// Back to the best path whatever the test's end.
struct PathReset {
    ~PathReset() { lprb::matrix::SetCodecPath(CodecPath::kBest); }
};

struct Coded {
    int32_t rc;
    std::string out;  // the whole output buffer
    bool operator==(const Coded &) const = default;
};
void PrintTo(const Coded &c, std::ostream *os) {
    *os << "rc " << c.rc << ", output";
    for (unsigned char b : c.out) *os << ' ' << std::hex << static_cast<int>(b) << std::dec;
}

Coded Encode(CodecPath path, const std::string &text) {
    EXPECT_TRUE(lprb::matrix::SetCodecPath(path));
    std::string out(2 * ((text.size() + 7) / 8 * 8) + 1, '\x5a');
    return {MatrixEncode(text.c_str(), out.data()), out};
}

Coded Decode(CodecPath path, const std::string &text) {
    EXPECT_TRUE(lprb::matrix::SetCodecPath(path));
    std::string out(text.size() / 2 + 1, '\x5a');
    return {MatrixDecode(text.c_str(), out.data()), out};
}

std::string Random(std::mt19937 &rng, size_t len) {
    std::uniform_int_distribution<int> byte(1, 255);
    std::string s(len, '\0');
    for (char &c : s) c = static_cast<char>(byte(rng));
    return s;
}

std::vector<size_t> Lengths() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (size_t n :
         {kMaxText - 17, kMaxText - 16, kMaxText - 9, kMaxText - 8, kMaxText - 1, kMaxText})
        lengths.push_back(n);
    return lengths;
}

TEST(MatrixPaths, EverySimdPathCodesAsThePortableOne) {
    PathReset reset;
    std::mt19937 rng(20270102);
    int ran = 0;
    for (const Named &p : kSimdPaths) {
        if (!lprb::matrix::CodecPathAvailable(p.path)) {
            std::printf("%s: not on this CPU\n", p.name);
            continue;
        }
        ++ran;
        SCOPED_TRACE(p.name);
        for (size_t len : Lengths()) {
            SCOPED_TRACE(len);
            const std::string text = Random(rng, len);
            const Coded want = Encode(CodecPath::kPortable, text);
            ASSERT_EQ(Encode(p.path, text), want);
            ASSERT_EQ(Decode(p.path, want.out.substr(0, 2 * ((len + 7) / 8 * 8))),
                      Decode(CodecPath::kPortable, want.out.substr(0, 2 * ((len + 7) / 8 * 8))));
            // Any characters at all decode as on the portable path: 12-bit
            // values with bit 11 set are negative, characters outside the
            // alphabet read as 0, and a NUL in the bytes ends the result.
            if (len > 0 && len <= 600) {
                const std::string chars = Random(rng, 16 * ((len + 7) / 8));
                ASSERT_EQ(Decode(p.path, chars), Decode(CodecPath::kPortable, chars));
            }
        }
    }
#if defined(__x86_64__)
    EXPECT_GE(ran, 1) << "an x86-64 build has SSE2 at least";
#endif
}

}  // namespace
