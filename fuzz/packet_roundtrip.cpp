// Reads any datagram; when it is accepted, writes the decoded record back
// with every id that carries one of its members, reads that packet again and
// checks that the two reads agree: same texts, same integers, and the same
// array elements once the empty ones close up (only the counted elements, at
// most 32, travel). The second read must also equal, byte for byte, what the
// field-level model of the tests predicts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lanprobe.h"
#include "packet_model.h"

namespace {

void Require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "packet_roundtrip: %s\n", what);
        std::abort();
    }
}

// One id per member, in dictionary order. Where two ids reach one member the
// one with a require bit is used (0x20, 0x21, 0x29), and the long text goes
// in pieces under 0x2a.
std::vector<uint32_t> IdsFor(const LPRB_NASINFO &rec) {
    std::vector<uint32_t> ids;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&rec);
    const bool netset = rec.ulPktType == 3;
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        const uint32_t id = row.ulPktID;
        if (row.ulType == FIELD_NONE) continue;
        if (id == 0x10 || id == 0x11 || id == 0x19 || id == 0x1a) continue;  // twins below
        if ((id >= 0x22 && id <= 0x27) || id == 0x2b) continue;  // same members as 0x12..0x1b
        const unsigned char *member = bytes + row.ulOffset;
        bool carries = false;
        if (row.ulType == FIELD_INTEGER) {
            for (uint32_t i = 0; i < row.ulSize; ++i) carries |= member[i] != 0;
        } else if (row.ulType == FIELD_STRING) {
            carries = member[0] != 0;
        } else {
            const uint32_t count = rec.ulArrayCount < 32 ? rec.ulArrayCount : 32;
            for (uint32_t e = 0; e < count; ++e) carries |= member[e * row.ulSize] != 0;
        }
        // szFieldC0 equal to szField73 is restored by the reader itself.
        if (id == 0xc0 && std::strcmp(rec.szFieldC0, rec.szField73) == 0) carries = false;
        const bool required =
            id == 0x01 || id == 0xa4 || (netset && (id == 0x20 || id == 0x21 || id == 0x29));
        if (carries || required) ids.push_back(id);
    }
    return ids;
}

void ExpectAgree(const LPRB_NASINFO &a, const LPRB_NASINFO &b) {
    const auto *pa = reinterpret_cast<const unsigned char *>(&a);
    const auto *pb = reinterpret_cast<const unsigned char *>(&b);
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        const unsigned char *ma = pa + row.ulOffset;
        const unsigned char *mb = pb + row.ulOffset;
        if (row.ulType == FIELD_INTEGER) {
            Require(std::memcmp(ma, mb, row.ulSize) == 0, "integer differs");
        } else if (row.ulType == FIELD_STRING) {
            Require(std::strcmp(reinterpret_cast<const char *>(ma),
                                reinterpret_cast<const char *>(mb)) == 0,
                    "text differs");
        } else if (row.ulType == FIELD_ARRAY) {
            const uint32_t count = a.ulArrayCount < 32 ? a.ulArrayCount : 32;
            uint32_t next = 0;
            for (uint32_t e = 0; e < count; ++e) {
                const char *ea = reinterpret_cast<const char *>(ma + e * row.ulSize);
                if (ea[0] == 0) continue;
                Require(
                    std::strcmp(ea, reinterpret_cast<const char *>(mb + next * row.ulSize)) == 0,
                    "array element differs");
                ++next;
            }
            for (; next < 32; ++next) Require(mb[next * row.ulSize] == 0, "extra array element");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > LPRB_PKT_MAX) return 0;  // larger than any datagram the server takes
    static LPRB_NASINFO first, second, predicted;
    if (LPRBPacketRead(nullptr, data, static_cast<int32_t>(size), &first) <= 0) return 0;

    LPRB_SEND send{};
    send.pnasInfo = &first;
    const std::vector<uint32_t> ids = IdsFor(first);
    for (uint32_t id : ids) Require(LPRBSendPktIDAdd(nullptr, &send, id, 0) == 1, "append refused");

    const lprb_model::Prediction p = lprb_model::Simulate(first, ids, &predicted);
    if (!p.valid) {
        // Only the few bytes the required integers may add can push a packet
        // near 8192 bytes over; anything else is a fault.
        Require(size > LPRB_PKT_MAX - 16 && p.bytes > LPRB_PKT_MAX, p.why.c_str());
        return 0;
    }

    unsigned char *buffer = static_cast<unsigned char *>(std::malloc(16));
    Require(buffer != nullptr, "out of memory");
    int32_t cbBuffer = 16;
    const int32_t n = LPRBPacketWrite(nullptr, &buffer, &cbBuffer, &send);
    Require(n == p.bytes, "written size differs from the prediction");
    Require(n <= static_cast<int32_t>(size) + 12, "packet grew beyond the required fields");
    const int32_t r = LPRBPacketRead(nullptr, buffer, n, &second);
    std::free(buffer);
    Require(r == n - static_cast<int32_t>(LPRBHeaderSize), "written packet not read back whole");
    ExpectAgree(first, second);
    Require(std::memcmp(&second, &predicted, sizeof second) == 0, "second read differs from model");
    return 0;
}
