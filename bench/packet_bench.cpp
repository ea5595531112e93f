// Packet codec speed: single field writers and readers, and whole packets (a
// full announcement of 64 fields of all three kinds with the long text in
// pieces, and the bare V11 query) beside the floor a reader cannot beat:
// clearing the host record and copying the packet's bytes. Times are per
// field or per packet.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lanprobe.h"

namespace {

// A record and send list whose packet carries exactly 64 fields: 18 integers,
// 24 texts, the 600-character long text in three pieces, the array count and
// 16 array elements, plus the two required fields.
struct Announcement {
    LPRB_NASINFO rec{};
    LPRB_SEND send{};
    std::vector<unsigned char> packet;

    Announcement() {
        send.pnasInfo = &rec;
        rec.ulPktType = 1;
        rec.ulFieldA4 = 0x00020000;
        const uint32_t ints[] = {0x10, 0x12, 0x13, 0x14, 0x15, 0x16, 0x18, 0x1b, 0x1e,
                                 0x30, 0x33, 0x38, 0x40, 0x41, 0xa5, 0xb0, 0xb8, 0x90};
        const uint32_t texts[] = {0x11, 0x17, 0x19, 0x2c, 0x2d, 0x31, 0x32, 0x34,
                                  0x35, 0x37, 0x39, 0x43, 0x50, 0x51, 0x52, 0x56,
                                  0x57, 0x70, 0x73, 0x77, 0x7c, 0xa1, 0xa2, 0xc0};
        send.rgPktID[send.nPktID++] = 0x01;
        send.rgPktID[send.nPktID++] = 0xa4;
        auto *bytes = reinterpret_cast<unsigned char *>(&rec);
        for (uint32_t id : ints) {
            send.rgPktID[send.nPktID++] = id;
            for (const LPRB_FIELD_ATTR &row : grgfieldAttribs)
                if (row.ulPktID == id) std::memset(bytes + row.ulOffset, 0x5a, row.ulSize);
        }
        for (uint32_t id : texts) {
            send.rgPktID[send.nPktID++] = id;
            for (const LPRB_FIELD_ATTR &row : grgfieldAttribs)
                if (row.ulPktID == id)
                    std::snprintf(reinterpret_cast<char *>(bytes + row.ulOffset),
                                  row.ulSize < 48 ? row.ulSize : 48,
                                  "text of field %02x, some words", id);
        }
        for (int i = 0; i < 600; ++i) rec.szField1A[i] = static_cast<char>('a' + i % 26);
        send.rgPktID[send.nPktID++] = 0x2a;
        rec.ulArrayCount = 4;
        send.rgPktID[send.nPktID++] = 0xbb;
        for (uint32_t id = 0xbc; id <= 0xbf; ++id) {
            send.rgPktID[send.nPktID++] = id;
            for (int e = 0; e < 4; ++e)
                std::snprintf(id == 0xbc   ? rec.rgszFieldBC[e]
                              : id == 0xbd ? rec.rgszFieldBD[e]
                              : id == 0xbe ? rec.rgszFieldBE[e]
                                           : rec.rgszFieldBF[e],
                              64, "element %d of an array", e);
        }
        packet = Write();
        int fields = 0;
        for (size_t off = LPRBHeaderSize; off + 1 < packet.size(); off += 2 + packet[off + 1])
            ++fields;
        if (fields != 64) {
            std::fprintf(stderr, "announcement has %d fields\n", fields);
            std::abort();
        }
    }

    std::vector<unsigned char> Write() const {
        unsigned char *buf = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
        int32_t cb = LPRB_PKT_MAX;
        const int32_t n = LPRBPacketWrite(nullptr, &buf, &cb, &send);
        std::vector<unsigned char> out(buf, buf + (n > 0 ? n : 0));
        std::free(buf);
        return out;
    }
};

const Announcement &TheAnnouncement() {
    static const Announcement a;
    return a;
}

// ---------------------------------------------------------------- fields

void BM_FieldWriteInteger(benchmark::State &state) {
    unsigned char out[16];
    const uint32_t v = 0x11223344;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LPRBPacketWriteInteger(nullptr, out, sizeof out, 0x10, &v, 4,
                                                        LPRBPKT_LITTLE_ENDIAN, nullptr));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FieldWriteInteger);

void BM_FieldReadInteger(benchmark::State &state) {
    const unsigned char in[] = {4, 0x44, 0x33, 0x22, 0x11};
    uint32_t v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            LPRBPacketReadInteger(nullptr, in, sizeof in, &v, 4, LPRBPKT_HOST_ENDIAN, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FieldReadInteger);

void BM_FieldWriteString(benchmark::State &state) {
    unsigned char out[300];
    char text[260] = {};
    std::memset(text, 't', static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            LPRBPacketWriteString(nullptr, out, sizeof out, 0x17, text, sizeof text, 0, nullptr));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FieldWriteString)->Arg(16)->Arg(255);

void BM_FieldReadString(benchmark::State &state) {
    std::vector<unsigned char> in(1 + static_cast<size_t>(state.range(0)), 't');
    in[0] = static_cast<unsigned char>(state.range(0));
    char member[260];
    for (auto _ : state) {
        benchmark::DoNotOptimize(LPRBPacketReadString(
            nullptr, in.data(), static_cast<int32_t>(in.size()), member, sizeof member, 0, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FieldReadString)->Arg(16)->Arg(255);

// ---------------------------------------------------------------- packets

void WriteLoop(benchmark::State &state, const LPRB_SEND &send, size_t expected) {
    unsigned char *buf = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
    int32_t cb = LPRB_PKT_MAX;
    for (auto _ : state) {
        const int32_t n = LPRBPacketWrite(nullptr, &buf, &cb, &send);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    std::free(buf);
    state.counters["bytes"] = static_cast<double>(expected);
}

void ReadLoop(benchmark::State &state, const unsigned char *pkt, size_t size) {
    static LPRB_NASINFO rec;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LPRBPacketRead(nullptr, pkt, static_cast<int32_t>(size), &rec));
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void FloorLoop(benchmark::State &state, const unsigned char *pkt, size_t size) {
    static LPRB_NASINFO rec;
    static unsigned char copy[LPRB_PKT_MAX];
    for (auto _ : state) {
        std::memset(&rec, 0, sizeof rec);
        std::memcpy(copy, pkt, size);
        benchmark::DoNotOptimize(&rec);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_AnnouncementWrite(benchmark::State &state) {
    const Announcement &a = TheAnnouncement();
    WriteLoop(state, a.send, a.packet.size());
}
BENCHMARK(BM_AnnouncementWrite);

void BM_AnnouncementRead(benchmark::State &state) {
    const Announcement &a = TheAnnouncement();
    ReadLoop(state, a.packet.data(), a.packet.size());
}
BENCHMARK(BM_AnnouncementRead);

void BM_AnnouncementFloor(benchmark::State &state) {
    const Announcement &a = TheAnnouncement();
    FloorLoop(state, a.packet.data(), a.packet.size());
}
BENCHMARK(BM_AnnouncementFloor);

void BM_V11Write(benchmark::State &state) {
    static LPRB_NASINFO rec{};
    rec.ulPktType = 1;
    rec.ulFieldA4 = 0x00020000;
    LPRB_SEND send{};
    send.pnasInfo = &rec;
    LPRBSendPktIDAdd(nullptr, &send, 0x01, 0xa4, 0);
    WriteLoop(state, send, LPRBBroadCastSizeV11);
}
BENCHMARK(BM_V11Write);

void BM_V11Read(benchmark::State &state) {
    ReadLoop(state, stLPRBBroadCastV11, LPRBBroadCastSizeV11);
}
BENCHMARK(BM_V11Read);

void BM_V11Floor(benchmark::State &state) {
    FloorLoop(state, stLPRBBroadCastV11, LPRBBroadCastSizeV11);
}
BENCHMARK(BM_V11Floor);

}  // namespace
