// Fuzzes the packet reader with arbitrary datagrams. Besides the sanitizers'
// checks it verifies what every decoded record guarantees: a result within
// the datagram, and every text member terminated within its member.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lanprobe.h"

namespace {

// Sinks that take the message (so that every message is formatted) and drop it.
int32_t Drop(const char *msg) { return msg[0] == '\0' ? 1 : 0; }

void Require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "packet_read: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    static LPRB_NASINFO rec;
    LPRB_LOG log{};
    log.rgpfnLogFunc[LPRB_LOG_ERR] = Drop;
    log.rgpfnLogFunc[LPRB_LOG_DEBUG] = Drop;
    const int32_t cb = static_cast<int32_t>(size);
    const int32_t r = LPRBPacketRead(&log, data, cb, &rec);
    Require(r >= 0, "negative result");
    Require(r == 0 || r <= cb - static_cast<int32_t>(LPRBHeaderSize), "result past the datagram");
    const auto *bytes = reinterpret_cast<const unsigned char *>(&rec);
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        if (row.ulType == FIELD_STRING) {
            Require(std::memchr(bytes + row.ulOffset, 0, row.ulSize) != nullptr,
                    "text member without terminator");
        } else if (row.ulType == FIELD_ARRAY) {
            for (uint32_t e = 0; e < LPRB_ARRAY_ELEMS; ++e)
                Require(
                    std::memchr(bytes + row.ulOffset + e * row.ulSize, 0, row.ulSize) != nullptr,
                    "array element without terminator");
        }
    }
    Require(std::memchr(rec.szField1A, 0, LPRB_LONGTEXT_MAX + 1) != nullptr,
            "long text over 1535 characters");
    Require(rec.ulReserved == 0 && std::memcmp(rec.rgbReserved, "\0\0\0\0\0\0\0\0", 8) == 0,
            "reserved members written");
    // The same input through the null context decodes the same way.
    static LPRB_NASINFO quiet;
    Require(LPRBPacketRead(nullptr, data, cb, &quiet) == r, "result depends on the log context");
    Require(std::memcmp(&quiet, &rec, sizeof rec) == 0, "record depends on the log context");
    return 0;
}
