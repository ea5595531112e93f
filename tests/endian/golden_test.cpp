// The same records give the same wire bytes on every host: packets written
// from a fixed set of records, the byte order helpers and the matrix codec
// are compared with golden_packets.hex, made on x86-64. Set
// LANPROBE_GOLDEN_WRITE=<file> to write the current output instead (only
// ever on a little-endian host, then review the diff).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Hex(const unsigned char *p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

template <typename T>
std::string HexOf(const T &v) {
    return Hex(reinterpret_cast<const unsigned char *>(&v), sizeof v);
}

unsigned char *Member(LPRB_NASINFO *rec, const LPRB_FIELD_ATTR &row) {
    return reinterpret_cast<unsigned char *>(rec) + row.ulOffset;
}

// True when another field carries the same member in the other byte order.
bool SharedAcrossOrders(const LPRB_FIELD_ATTR &row) {
    for (const LPRB_FIELD_ATTR &other : grgfieldAttribs)
        if (other.ulType == FIELD_INTEGER && other.ulOffset == row.ulOffset &&
            other.ulEndian != row.ulEndian)
            return true;
    return false;
}

// Every field of the dictionary set from its id and a seed. Integers that
// travel unchanged hold network-order values (addresses), as the platform's
// callers store them: the same value then has the same bytes on every host.
std::vector<uint32_t> Fill(LPRB_NASINFO *rec, unsigned seed) {
    std::vector<uint32_t> ids;
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        unsigned char *m = Member(rec, row);
        const uint32_t id = row.ulPktID;
        if (row.ulType == FIELD_INTEGER && row.ulSize == 4) {
            uint32_t v = 0x01000000u * seed + 0x10000u * id + 0x0203u;
            if (SharedAcrossOrders(row)) {
                // Carried both little-endian and unchanged: only a value whose
                // bytes read the same both ways means one thing on every host.
                v = 0x01000001u * seed + 0x00010100u * (id & 0xff);
            } else if (row.ulEndian == LPRBPKT_KEEP_ENDIAN) {
                v = htonl(v);
            }
            std::memcpy(m, &v, 4);
        } else if (row.ulType == FIELD_INTEGER && row.ulSize == 8) {
            const uint64_t v = 0x0102030405060708ull * seed + (uint64_t{id} << 40) + 0x0a0b;
            std::memcpy(m, &v, 8);
        } else if (row.ulType == FIELD_STRING) {
            char text[64];
            std::snprintf(text, sizeof text, "s%u-%02x", seed, static_cast<unsigned>(id));
            std::memcpy(m, text, std::min<size_t>(std::strlen(text), row.ulSize - 1));
        } else if (row.ulType == FIELD_ARRAY) {
            for (unsigned e = 0; e < 3; ++e) {
                char text[64];
                std::snprintf(text, sizeof text, "a%u-%02x-%u", seed, static_cast<unsigned>(id), e);
                std::memcpy(m + e * row.ulSize, text,
                            std::min<size_t>(std::strlen(text), row.ulSize - 1));
            }
        } else {
            continue;
        }
        if (id != 0x01 && id != 0xa4) ids.push_back(id);
    }
    rec->ulArrayCount = 3;
    rec->ulPktType = 1;
    rec->ulFieldA4 = 0x00020000;  // the protocol version readers accept
    return ids;
}

struct Owned {
    unsigned char *p = nullptr;
    ~Owned() { std::free(p); }
};

std::string WriteHex(LPRB_SEND &send) {
    Owned out;
    int32_t room = 64;
    out.p = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(room)));
    if (out.p == nullptr) return "malloc failed";
    const int32_t n = LPRBPacketWrite(nullptr, &out.p, &room, &send);
    if (n <= 0) return "write failed";
    return Hex(out.p, static_cast<size_t>(n));
}

// Readers take a bounded number of fields per packet: the dictionary goes
// out in chunks, each with the type and 0xa4 first.
constexpr size_t kChunkIds = 24;

size_t Chunks(const std::vector<uint32_t> &ids) { return (ids.size() + kChunkIds - 1) / kChunkIds; }

LPRB_SEND ChunkSend(LPRB_NASINFO *rec, const std::vector<uint32_t> &ids, size_t chunk) {
    LPRB_SEND send{};
    send.pnasInfo = rec;
    send.rgPktID[send.nPktID++] = 0x01;
    send.rgPktID[send.nPktID++] = 0xa4;
    for (size_t i = chunk * kChunkIds; i < ids.size() && i < (chunk + 1) * kChunkIds; ++i)
        send.rgPktID[send.nPktID++] = ids[i];
    return send;
}

// The output lines: "name hex".
std::vector<std::string> Output() {
    std::vector<std::string> lines;
    // Minimal record: type and 0xa4 only.
    {
        auto rec = std::make_unique<LPRB_NASINFO>();
        LPRB_SEND send{};
        send.pnasInfo = rec.get();
        rec->ulPktType = 2;
        rec->ulFieldA4 = 0x00020000;
        send.rgPktID[send.nPktID++] = 0x01;
        send.rgPktID[send.nPktID++] = 0xa4;
        lines.push_back("minimal " + WriteHex(send));
    }
    // Every field, two seeds, with the service bitmaps.
    for (unsigned seed = 1; seed <= 2; ++seed) {
        auto rec = std::make_unique<LPRB_NASINFO>();
        const std::vector<uint32_t> ids = Fill(rec.get(), seed);
        for (uint32_t bit : {0u, 5u, 63u, 64u, 100u, 127u}) {
            LPRBNasinfoServSuppSet(nullptr, rec.get(), (bit + seed) % LPRB_SERVICE_MAX);
            LPRBNasinfoServRunSet(nullptr, rec.get(), (bit * 3 + seed) % LPRB_SERVICE_MAX);
        }
        for (size_t chunk = 0; chunk < Chunks(ids); ++chunk) {
            LPRB_SEND send = ChunkSend(rec.get(), ids, chunk);
            lines.push_back("record" + std::to_string(seed) + "." + std::to_string(chunk) + " " +
                            WriteHex(send));
        }
    }
    // Byte order helpers: the values as this host stores them after conversion.
    lines.push_back("htons " + HexOf(LPRBSocketHtons(0x0102)));
    lines.push_back("htonl " + HexOf(LPRBSocketHtonl(0x01020304u)));
    lines.push_back("htonll " + HexOf(LPRBSocketHtonll(0x0102030405060708ull)));
    lines.push_back("htolel " + HexOf(LPRBSocketHtoLEl(0x01020304u)));
    lines.push_back("htolell " + HexOf(LPRBSocketHtoLEll(0x0102030405060708ull)));
    // The matrix codec's text, byte for byte.
    {
        char out[256] = {};
        const int32_t n = MatrixEncode("s390x and x86-64 agree", out);
        lines.push_back("matrix " + std::to_string(n) + " " +
                        Hex(reinterpret_cast<const unsigned char *>(out), std::strlen(out)));
    }
    return lines;
}

std::vector<std::string> ReadLines(const char *path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

TEST(EndianGolden, OutputEqualsTheLittleEndianGolden) {
    const std::vector<std::string> got = Output();
    if (const char *dest = std::getenv("LANPROBE_GOLDEN_WRITE")) {
        std::ofstream out(dest);
        out << "# name hex: wire bytes written on x86-64 (tests/endian/golden_test.cpp)\n";
        for (const auto &line : got) out << line << '\n';
        ASSERT_TRUE(out.good()) << dest;
        GTEST_SKIP() << "golden written to " << dest;
    }
    const std::vector<std::string> want = ReadLines(LANPROBE_GOLDEN_FILE);
    ASSERT_EQ(want.size(), got.size()) << LANPROBE_GOLDEN_FILE;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]) << "line " << i + 1;
}

// The golden packets read back on this host give the records they came from.
TEST(EndianGolden, GoldenPacketsReadBackIntoTheirRecords) {
    const std::vector<std::string> golden = ReadLines(LANPROBE_GOLDEN_FILE);
    size_t line = 1;  // after "minimal"
    for (unsigned seed = 1; seed <= 2; ++seed) {
        auto want = std::make_unique<LPRB_NASINFO>();
        const std::vector<uint32_t> ids = Fill(want.get(), seed);
        for (size_t chunk = 0; chunk < Chunks(ids); ++chunk, ++line) {
            ASSERT_LT(line, golden.size());
            const std::string hex = golden[line].substr(golden[line].find(' ') + 1);
            Bytes pkt;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                pkt.push_back(
                    static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            auto got = std::make_unique<LPRB_NASINFO>();
            ASSERT_GT(
                LPRBPacketRead(nullptr, pkt.data(), static_cast<int32_t>(pkt.size()), got.get()), 0)
                << golden[line].substr(0, golden[line].find(' '));
            const LPRB_SEND send = ChunkSend(want.get(), ids, chunk);
            for (int32_t i = 0; i < send.nPktID; ++i) {
                for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
                    if (row.ulPktID != send.rgPktID[i] || row.ulType != FIELD_INTEGER) continue;
                    if (row.ulPktID >= 0xb0 && row.ulPktID <= 0xb9) continue;  // bitmaps below
                    EXPECT_EQ(
                        0, std::memcmp(Member(want.get(), row), Member(got.get(), row), row.ulSize))
                        << "field 0x" << std::hex << row.ulPktID << " seed " << seed;
                }
            }
        }
    }
}

}  // namespace
