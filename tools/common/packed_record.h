// A host record kept small: the ~14 KB of an LPRB_NASINFO are nearly all
// zero (empty texts, unused array elements), so a record is kept as its
// runs of non-zero bytes and the lengths of the zero runs between them.
// Unpacking gives back the same bytes, padding included, so whatever is
// shown from the unpacked record is what the record itself would show.
//
// Its size follows what the sender filled in: a few hundred bytes for a
// typical answer, about the datagram's size (at most LPRB_PKT_MAX plus a
// little) for the largest; never the whole record.
#pragma once

#include <cstdint>
#include <vector>

#include "lanprobe.h"

namespace lprb_tools {

class PackedRecord {
public:
    PackedRecord() = default;
    explicit PackedRecord(const LPRB_NASINFO &rec);

    // Writes the whole record (every byte of it).
    void Unpack(LPRB_NASINFO &rec) const;
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // Same bytes: the records they came from are byte for byte the same.
    friend bool operator==(const PackedRecord &a, const PackedRecord &b) {
        return a.bytes_ == b.bytes_;
    }

private:
    // Runs: u16 zeros, u16 n, n literal bytes; repeated. Trailing zeros are
    // implied.
    std::vector<uint8_t> bytes_;
};

}  // namespace lprb_tools
