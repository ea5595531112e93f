// Service bitmaps of the host record: 128 bits each for the supported and the
// running services, service n at bit n % 64 of word n / 64.
#include <cstdint>

#include "lanprobe.h"
#include "log_internal.h"

namespace {

constexpr char kLogSource[] = "nasinfo";
constexpr uint32_t kWordBits = 64;

// Ties the id limit to the storage: with both maps exactly LPRB_SERVICE_MAX bits wide, an id below
// that limit can't index past the last word. Changing one without the other stops the build.
static_assert(sizeof(LPRB_NASINFO::rgullServSupp) * 8 == LPRB_SERVICE_MAX);
static_assert(sizeof(LPRB_NASINFO::rgullServRun) * 8 == LPRB_SERVICE_MAX);

// Gives 0 or 1, so a clear bit stays distinct from the -1 of the callers' checks. The id must
// already be in range: 70 reads bit 6 of word 1, while 128 would index a third word.
int32_t BitGet(const uint64_t (&words)[2], uint32_t id) {
    return static_cast<int32_t>((words[id / kWordBits] >> (id % kWordBits)) & 1u);
}

void BitSet(uint64_t (&words)[2], uint32_t id) {
    // The 1 has to be 64 bits wide, since shifting a 32-bit int by 32 or more is undefined. The OR
    // keeps the other bits, so setting an id twice changes nothing.
    words[id / kWordBits] |= uint64_t{1} << (id % kWordBits);
}

}  // namespace

extern "C" {

LPRB_API int32_t LPRBNasinfoServSuppGet(const LPRB_LOG *log, const LPRB_NASINFO *pnasInfo,
                                        uint32_t id) {
    LPRB_CHECK(log, ((void *)0) != pnasInfo, "((void *)0) != pnasInfo", -1);
    // The id is unsigned, so the upper bound alone is enough.
    LPRB_CHECK(log, LPRB_SERVICE_MAX > id, "LPRB_SERVICE_MAX > id", -1);
    return BitGet(pnasInfo->rgullServSupp, id);
}

LPRB_API int32_t LPRBNasinfoServSuppSet(const LPRB_LOG *log, LPRB_NASINFO *pnasInfo, uint32_t id) {
    LPRB_CHECK(log, ((void *)0) != pnasInfo, "((void *)0) != pnasInfo", -1);
    LPRB_CHECK(log, LPRB_SERVICE_MAX > id, "LPRB_SERVICE_MAX > id", -1);
    BitSet(pnasInfo->rgullServSupp, id);
    return 0;
}

LPRB_API int32_t LPRBNasinfoServSuppClear(const LPRB_LOG *log, LPRB_NASINFO *pnasInfo) {
    LPRB_CHECK(log, ((void *)0) != pnasInfo, "((void *)0) != pnasInfo", -1);
    pnasInfo->rgullServSupp[0] = 0;
    pnasInfo->rgullServSupp[1] = 0;
    return 0;
}

LPRB_API int32_t LPRBNasinfoServRunGet(const LPRB_LOG *log, const LPRB_NASINFO *pnasInfo,
                                       uint32_t id) {
    LPRB_CHECK(log, ((void *)0) != pnasInfo, "((void *)0) != pnasInfo", -1);
    LPRB_CHECK(log, LPRB_SERVICE_MAX > id, "LPRB_SERVICE_MAX > id", -1);
    return BitGet(pnasInfo->rgullServRun, id);
}

// Leaves the supported map unread and unchanged, so a service can be marked running without being
// marked supported.
LPRB_API int32_t LPRBNasinfoServRunSet(const LPRB_LOG *log, LPRB_NASINFO *pnasInfo, uint32_t id) {
    LPRB_CHECK(log, ((void *)0) != pnasInfo, "((void *)0) != pnasInfo", -1);
    LPRB_CHECK(log, LPRB_SERVICE_MAX > id, "LPRB_SERVICE_MAX > id", -1);
    BitSet(pnasInfo->rgullServRun, id);
    return 0;
}

LPRB_API int32_t LPRBNasinfoServRunClear(const LPRB_LOG *log, LPRB_NASINFO *pnasInfo) {
    LPRB_CHECK(log, ((void *)0) != pnasInfo, "((void *)0) != pnasInfo", -1);
    pnasInfo->rgullServRun[0] = 0;
    pnasInfo->rgullServRun[1] = 0;
    return 0;
}

}  // extern "C"
