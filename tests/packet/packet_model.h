// A field-level model of what a packet written from a send list decodes to.
//
// Given the host record a packet is written from and the list of ids, the
// model predicts the packet's size and field count and the record the reader
// produces, with the differences the codec defines: empty array elements close
// up (elements are numbered in arrival order), only the counted elements (at
// most 32) travel, a long text that would pass 1535 characters stops at the
// piece that would pass it, and szFieldC0 takes szField73's text when no text
// arrived for it. Lists the writer or reader cannot carry are reported invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace lprb_model {

inline const LPRB_FIELD_ATTR *Row(uint32_t id) {
    for (const LPRB_FIELD_ATTR &r : grgfieldAttribs)
        if (r.ulPktID == id) return &r;
    return nullptr;
}

inline std::size_t TextLength(const void *p, std::size_t max) {
    const void *nul = std::memchr(p, 0, max);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) -
                                                     static_cast<const char *>(p))
                          : max;
}

struct Prediction {
    bool valid = true;
    std::string why;       // why the list is invalid
    int fields = 0;        // fields the reader walks, garbage included
    int bytes = 8;         // packet length
    bool garbage = false;  // a refused long-text piece was read as fields
};

// Bytes after a refused continuation piece are read as fields; the model
// accepts that only when they are all unknown ids that skip by two bytes,
// which holds when the piece is the packet's last field and its characters
// are ids the dictionary lacks whose "length" runs past the end.
inline bool GarbageIsInert(const unsigned char *piece, std::size_t len, int *fields) {
    // piece[-1] is the length byte, read as the first id.
    std::size_t at = 0;  // position relative to the length byte
    const std::size_t total = len + 1;
    int n = 0;
    while (at < total) {
        if (at + 1 == total) break;  // a lone id byte ends decoding
        const unsigned id = at == 0 ? static_cast<unsigned>(len) : piece[at - 1];
        const unsigned claimed = piece[at];
        if (Row(id) != nullptr || id == 0x72) return false;
        if (2 + claimed <= total - at) return false;  // would be skipped whole
        at += 2;
        ++n;
    }
    *fields += n;
    return true;
}

inline Prediction Simulate(const LPRB_NASINFO &src, const std::vector<uint32_t> &ids,
                           LPRB_NASINFO *out) {
    Prediction p;
    std::memset(out, 0, sizeof *out);
    auto *dst = reinterpret_cast<unsigned char *>(out);
    const auto *from = reinterpret_cast<const unsigned char *>(&src);
    uint32_t arrayId = 0;
    int index = 0;
    auto invalid = [&](std::string why) {
        p.valid = false;
        p.why = std::move(why);
        return p;
    };
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const uint32_t id = ids[k];
        if (id == 0x72) continue;
        const LPRB_FIELD_ATTR *row = Row(id);
        if (row == nullptr || row->ulType == FIELD_NONE) return invalid("id not writable");
        if (p.garbage) return invalid("fields after a refused piece");
        if (id == 0x2a) {
            const std::size_t len = TextLength(src.szField1A, sizeof src.szField1A);
            std::size_t done = 0;
            bool first = true;
            do {
                const std::size_t n = len - done < 255 ? len - done : 255;
                p.fields += 1;
                p.bytes += static_cast<int>(2 + n);
                const char *piece = src.szField1A + done;
                if (first) {
                    if (n > 0) {
                        std::memcpy(out->szField1A, piece, n);
                        out->szField1A[n] = 0;
                    }
                } else {
                    const std::size_t have = TextLength(out->szField1A, 1535);
                    if (n > 0 && n >= 1536 - have) {
                        // Refused: decoding resumes at this piece's length byte.
                        if (k + 1 != ids.size() || done + n != len)
                            return invalid("refused piece not at the end");
                        if (!GarbageIsInert(reinterpret_cast<const unsigned char *>(piece), n,
                                            &p.fields))
                            return invalid("refused piece would decode as fields");
                        p.garbage = true;
                        done += n;
                        break;
                    }
                    if (n > 0) {
                        std::memcpy(out->szField1A + have, piece, n);
                        out->szField1A[have + n] = 0;
                    }
                }
                first = false;
                done += n;
            } while (done < len);
            arrayId = 0;
            index = 0;
            continue;
        }
        if (row->ulType == FIELD_STRING) {
            const std::size_t len = TextLength(from + row->ulOffset, row->ulSize);
            if (len > 255) return invalid("text over 255 characters");
            if (len >= row->ulSize) return invalid("text without terminator");
            p.fields += 1;
            p.bytes += static_cast<int>(2 + len);
            if (len > 0) {
                std::memcpy(dst + row->ulOffset, from + row->ulOffset, len);
                dst[row->ulOffset + len] = 0;
            }
            arrayId = 0;
            index = 0;
        } else if (row->ulType == FIELD_INTEGER) {
            p.fields += 1;
            p.bytes += static_cast<int>(2 + row->ulSize);
            std::memcpy(dst + row->ulOffset, from + row->ulOffset, row->ulSize);
            arrayId = 0;
            index = 0;
        } else {
            const uint32_t count = src.ulArrayCount < 32 ? src.ulArrayCount : 32;
            int sent = 0;
            for (uint32_t e = 0; e < count; ++e) {
                const unsigned char *element = from + row->ulOffset + e * row->ulSize;
                const std::size_t len = TextLength(element, row->ulSize);
                if (len == 0) continue;
                if (len >= row->ulSize) return invalid("element without terminator");
                if (arrayId == id) {
                    ++index;
                } else {
                    arrayId = id;
                    index = 0;
                }
                if (index >= 32) return invalid("array index beyond 31");
                unsigned char *slot =
                    dst + row->ulOffset + static_cast<std::size_t>(index) * row->ulSize;
                std::memcpy(slot, element, len);
                slot[len] = 0;
                p.fields += 1;
                p.bytes += static_cast<int>(2 + len);
                ++sent;
            }
            if (sent == 0) return invalid("array with nothing to send");
        }
    }
    if (out->szFieldC0[0] == 0) {
        const std::size_t n = TextLength(out->szField73, sizeof out->szField73 - 1);
        std::memcpy(out->szFieldC0, out->szField73, n);
        out->szFieldC0[n] = 0;
    }
    if (p.bytes > LPRB_PKT_MAX) return invalid("packet over 8192 bytes");
    if (p.fields > 64) return invalid("more than 64 fields");
    return p;
}

// Offset of the first byte where two records differ, or -1.
inline long FirstDifference(const LPRB_NASINFO &a, const LPRB_NASINFO &b) {
    const auto *pa = reinterpret_cast<const unsigned char *>(&a);
    const auto *pb = reinterpret_cast<const unsigned char *>(&b);
    for (std::size_t i = 0; i < sizeof a; ++i)
        if (pa[i] != pb[i]) return static_cast<long>(i);
    return -1;
}

}  // namespace lprb_model
