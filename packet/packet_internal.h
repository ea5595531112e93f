// The packet reader's entry point for a record that is decoded into over and
// over (the receiver's and the responder's): only what the previous packet
// wrote is cleared, not the whole record.
#pragma once

#include <cstdint>

#include "lanprobe.h"

namespace lprb::packet {

// The parts of a record one decoding wrote. Outside them the record is all
// zero; `whole` says the spans are not known (a fresh tracker, or more
// writes than there is room to note), so the whole record is cleared.
struct Written {
    struct Span {
        uint16_t offset;
        uint16_t length;
    };
    // 65 fields are read before the field limit refuses a packet, plus the
    // copy into szFieldC0.
    static constexpr uint32_t kMaxSpans = 72;
    Span spans[kMaxSpans];
    uint32_t nSpans = 0;
    bool whole = true;
};

// Decodes as LPRBPacketRead does, with the same result, record bytes and log
// lines, into a record that holds, besides zeros, only what the last call
// with the same tracker wrote (or anything, when the tracker is fresh).
// The arguments are not checked: the input is readable for cbPKTInput >= 0
// bytes and neither pointer is null.
int32_t ReadReusing(const LPRB_LOG *log, const unsigned char *szPKTInput, int32_t cbPKTInput,
                    LPRB_NASINFO *pnasinfoOutput, Written *pWritten) noexcept;

}  // namespace lprb::packet
