// Helpers shared by the packet tests: packet byte builders, heap records and
// malloc-owned output buffers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace lprb_test {

using Bytes = std::vector<unsigned char>;

// A host record on the heap, zeroed (the record is too big to copy around).
inline std::unique_ptr<LPRB_NASINFO> NewRecord() { return std::make_unique<LPRB_NASINFO>(); }

inline Bytes Header() { return Bytes(stLPRBHeader, stLPRBHeader + LPRBHeaderSize); }

// Appends one field: id, length byte, value bytes.
inline void AddField(Bytes &pkt, unsigned id, const Bytes &value) {
    pkt.push_back(static_cast<unsigned char>(id));
    pkt.push_back(static_cast<unsigned char>(value.size()));
    pkt.insert(pkt.end(), value.begin(), value.end());
}
inline void AddField(Bytes &pkt, unsigned id, const std::string &value) {
    AddField(pkt, id, Bytes(value.begin(), value.end()));
}
inline void AddRaw(Bytes &pkt, std::initializer_list<unsigned> raw) {
    for (unsigned b : raw) pkt.push_back(static_cast<unsigned char>(b));
}
inline Bytes LE32(uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}
inline Bytes LE64(uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return b;
}
// The bytes of a value exactly as this host stores it.
template <typename T>
Bytes Raw(const T &v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The two fields every accepted packet carries: packet type and 0xa4.
inline Bytes BasicPacket(uint32_t pktType = 1, uint32_t a4 = 0x00020000) {
    Bytes pkt = Header();
    AddField(pkt, 0x01, LE32(pktType));
    AddField(pkt, 0xa4, LE32(a4));
    return pkt;
}

inline int32_t Read(const LPRB_LOG *log, const Bytes &pkt, LPRB_NASINFO *rec) {
    return LPRBPacketRead(log, pkt.data(), static_cast<int32_t>(pkt.size()), rec);
}

// A malloc'd output buffer for LPRBPacketWrite, which may realloc it.
class OutBuffer {
public:
    explicit OutBuffer(int32_t size = LPRB_PKT_MAX)
        : p_(static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1))), cb_(size) {
        if (p_ != nullptr) std::memset(p_, 0xee, size > 0 ? size : 1);
    }
    ~OutBuffer() { std::free(p_); }
    OutBuffer(const OutBuffer &) = delete;
    OutBuffer &operator=(const OutBuffer &) = delete;

    unsigned char **pp() { return &p_; }
    int32_t *pcb() { return &cb_; }
    unsigned char *data() const { return p_; }
    int32_t size() const { return cb_; }
    Bytes bytes(int32_t n) const { return Bytes(p_, p_ + n); }

private:
    unsigned char *p_;
    int32_t cb_;
};

// A send descriptor over a record, with helpers to list ids.
struct Send {
    explicit Send(LPRB_NASINFO *rec) { send.pnasInfo = rec; }
    void Ids(std::initializer_list<uint32_t> ids) {
        for (uint32_t id : ids) send.rgPktID[send.nPktID++] = id;
    }
    LPRB_SEND send{};
};

// Writes `send` and returns the packet bytes (empty on failure).
inline Bytes WritePacket(const LPRB_LOG *log, const LPRB_SEND &send, int32_t *result = nullptr) {
    OutBuffer out;
    const int32_t n = LPRBPacketWrite(log, out.pp(), out.pcb(), &send);
    if (result != nullptr) *result = n;
    return n > 0 ? out.bytes(n) : Bytes{};
}

// Splits the field area of a well-formed packet into (id, value) pairs.
struct Field {
    unsigned id;
    Bytes value;
    bool operator==(const Field &) const = default;
};
inline std::vector<Field> Fields(const Bytes &pkt) {
    std::vector<Field> out;
    std::size_t off = LPRBHeaderSize;
    while (off + 1 < pkt.size()) {
        const std::size_t len = pkt[off + 1];
        if (off + 2 + len > pkt.size()) break;
        out.push_back({pkt[off], Bytes(pkt.begin() + off + 2, pkt.begin() + off + 2 + len)});
        off += 2 + len;
    }
    return out;
}

inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

}  // namespace lprb_test
