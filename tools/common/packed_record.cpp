#include "packed_record.h"

#include <cstring>

namespace lprb_tools {

namespace {

static_assert(sizeof(LPRB_NASINFO) <= 0xffff, "run lengths are 16 bits");

// A zero run shorter than this stays inside the literal: a run header
// (4 bytes) would cost more than it saves.
constexpr size_t kMinGap = 5;

void Put16(std::vector<uint8_t> &out, size_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

size_t Get16(const uint8_t *p) {
    return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8;
}

}  // namespace

PackedRecord::PackedRecord(const LPRB_NASINFO &rec) {
    const auto *p = reinterpret_cast<const uint8_t *>(&rec);
    const size_t n = sizeof rec;
    size_t i = 0;
    while (i < n) {
        const size_t zeroStart = i;
        while (i < n && p[i] == 0) ++i;
        if (i == n) break;
        // The literal: up to the first zero run of kMinGap or more (or the end).
        const size_t litStart = i;
        size_t litEnd = i;
        while (litEnd < n) {
            if (p[litEnd] != 0) {
                ++litEnd;
                continue;
            }
            size_t z = litEnd;
            while (z < n && p[z] == 0 && z - litEnd < kMinGap) ++z;
            if (z == n || z - litEnd >= kMinGap) break;
            litEnd = z;
        }
        Put16(bytes_, litStart - zeroStart);
        Put16(bytes_, litEnd - litStart);
        bytes_.insert(bytes_.end(), p + litStart, p + litEnd);
        i = litEnd;
    }
    bytes_.shrink_to_fit();
}

void PackedRecord::Unpack(LPRB_NASINFO &rec) const {
    auto *p = reinterpret_cast<uint8_t *>(&rec);
    std::memset(p, 0, sizeof rec);
    size_t at = 0;
    for (size_t k = 0; k + 4 <= bytes_.size();) {
        at += Get16(&bytes_[k]);
        const size_t len = Get16(&bytes_[k + 2]);
        k += 4;
        std::memcpy(p + at, &bytes_[k], len);
        at += len;
        k += len;
    }
}

}  // namespace lprb_tools
