// The blocking scan (being written: it refuses for now).
#include <cstring>

#include "lanprobe.h"

extern "C" {

LPRB_API void LPRBScanOptsInit(LPRB_SCAN_OPTS *pOpts) {
    if (pOpts == nullptr) return;
    std::memset(pOpts, 0, sizeof *pOpts);
    pOpts->usQueryPort = LPRB_QUERY_PORT;
    pOpts->usListenPort = LPRB_CLIENT_PORT;
    pOpts->nTimeoutMs = 2000;
}
LPRB_API int32_t LPRBScan(const LPRB_SCAN_OPTS *, LPRB_SCAN_HOST *, int32_t, int32_t *,
                          uint64_t *) {
    return LPRB_E_INVAL;
}

}  // extern "C"
