// Every SIMD path of the packet reader against the portable one, on whatever
// CPU runs the test: texts of every length a field holds (0..255) and long
// texts of 0..600 characters and up to the member's end, with and without a
// NUL inside, read afresh and into a record reused packet after packet. The
// reader's sources are built into this test, which chooses their path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "packet_internal.h"
#include "reader_path.h"

namespace {

using lprb::packet::ReaderPath;
using Bytes = std::vector<unsigned char>;

struct Named {
    ReaderPath path;
    const char *name;
};
constexpr Named kSimdPaths[] = {{ReaderPath::kSse2, "SSE2"}, {ReaderPath::kAvx2, "AVX2"}};

struct PathReset {
    ~PathReset() { lprb::packet::SetReaderPath(ReaderPath::kBest); }
};

void Field(Bytes *p, unsigned id, const std::string &value) {
    p->push_back(static_cast<unsigned char>(id));
    p->push_back(static_cast<unsigned char>(value.size()));
    p->insert(p->end(), value.begin(), value.end());
}

std::string Random(std::mt19937 &rng, size_t len) {
    std::uniform_int_distribution<int> byte(1, 255);
    std::string s(len, '\0');
    for (char &c : s) c = static_cast<char>(byte(rng));
    return s;
}

// An answer with a text of min(len, 255) characters, two array elements,
// and a long text of len characters in pieces of at most 255; with `nul`,
// each text holds a NUL in its middle.
Bytes Packet(std::mt19937 &rng, size_t len, bool nul) {
    Bytes p(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    Field(&p, 0x01, std::string("\x02\0\0\0", 4));
    Field(&p, 0xa4, std::string("\0\0\x02\0", 4));
    auto text = [&](size_t n) {
        std::string s = Random(rng, n);
        if (nul && n > 0) s[n / 2] = '\0';
        return s;
    };
    Field(&p, 0x52, text(std::min<size_t>(len, 255)));
    Field(&p, 0xbc, text(len % LPRB_ARRAY_ELEM_SIZE));
    Field(&p, 0xbc, text((len * 7) % LPRB_ARRAY_ELEM_SIZE));
    const std::string longText = text(len);
    for (size_t at = 0; at == 0 || at < len; at += 255)
        Field(&p, at == 0 ? 0x1a : 0x2a, longText.substr(at, 255));
    return p;
}

struct Read {
    int32_t rc;
    std::unique_ptr<LPRB_NASINFO> rec;
};

Read ReadOn(ReaderPath path, const Bytes &p) {
    EXPECT_TRUE(lprb::packet::SetReaderPath(path));
    Read r{0, std::make_unique<LPRB_NASINFO>()};
    std::memset(r.rec.get(), 0x5a, sizeof *r.rec);
    r.rc = LPRBPacketRead(nullptr, p.data(), static_cast<int32_t>(p.size()), r.rec.get());
    return r;
}

bool SameRecord(const LPRB_NASINFO &a, const LPRB_NASINFO &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<size_t> Lengths() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (size_t n : {1519, 1520, 1521, 1534, 1535}) lengths.push_back(n);
    return lengths;
}

TEST(PacketReaderPaths, EverySimdPathReadsAsThePortableOne) {
    PathReset reset;
    int ran = 0;
    for (const Named &path : kSimdPaths) {
        if (!lprb::packet::ReaderPathAvailable(path.path)) {
            std::printf("%s: not on this CPU\n", path.name);
            continue;
        }
        ++ran;
        SCOPED_TRACE(path.name);
        std::mt19937 rng(20270102);
        // One record reused on each path, as the receiver and responder do.
        auto reusedPortable = std::make_unique<LPRB_NASINFO>();
        auto reusedSimd = std::make_unique<LPRB_NASINFO>();
        lprb::packet::Written wPortable, wSimd;
        for (size_t len : Lengths()) {
            for (bool nul : {false, true}) {
                SCOPED_TRACE(testing::Message() << "length " << len << (nul ? ", NUL inside" : ""));
                const Bytes p = Packet(rng, len, nul);
                const Read want = ReadOn(ReaderPath::kPortable, p);
                ASSERT_GT(want.rc, 0);
                const Read got = ReadOn(path.path, p);
                ASSERT_EQ(got.rc, want.rc);
                ASSERT_TRUE(SameRecord(*got.rec, *want.rec));

                ASSERT_TRUE(lprb::packet::SetReaderPath(ReaderPath::kPortable));
                ASSERT_EQ(
                    lprb::packet::ReadReusing(nullptr, p.data(), static_cast<int32_t>(p.size()),
                                              reusedPortable.get(), &wPortable),
                    want.rc);
                ASSERT_TRUE(lprb::packet::SetReaderPath(path.path));
                ASSERT_EQ(
                    lprb::packet::ReadReusing(nullptr, p.data(), static_cast<int32_t>(p.size()),
                                              reusedSimd.get(), &wSimd),
                    want.rc);
                ASSERT_TRUE(SameRecord(*reusedPortable, *want.rec));
                ASSERT_TRUE(SameRecord(*reusedSimd, *want.rec));

                // The single-field text reader, on the packet's first text.
                const size_t n = std::min<size_t>(len, 255);
                for (ReaderPath rp : {ReaderPath::kPortable, path.path}) {
                    ASSERT_TRUE(lprb::packet::SetReaderPath(rp));
                    char out[sizeof want.rec->szField52] = {};
                    const size_t at = LPRBHeaderSize + 12 + 1;  // the length byte of 0x52
                    EXPECT_EQ(LPRBPacketReadString(nullptr, p.data() + at,
                                                   static_cast<int32_t>(p.size() - at), out,
                                                   sizeof out, 0, 0),
                              static_cast<int32_t>(n) + 1);
                    EXPECT_STREQ(out, want.rec->szField52);
                }
            }
        }
    }
#if defined(__x86_64__)
    EXPECT_GE(ran, 1) << "an x86-64 build has SSE2 at least";
#endif
}

}  // namespace
