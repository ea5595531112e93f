// The event-loop responder (being written: every call refuses for now).
#include <cstring>

#include "lanprobe.h"

struct LPRB_RESPONDER {
    int unused;
};

extern "C" {

LPRB_API void LPRBResponderOptsInit(LPRB_RESPONDER_OPTS *pOpts) {
    if (pOpts == nullptr) return;
    std::memset(pOpts, 0, sizeof *pOpts);
    pOpts->usListenPort = LPRB_QUERY_PORT;
    pOpts->usAnswerPort = LPRB_CLIENT_PORT;
    pOpts->fdSocket = -1;
}
LPRB_API int32_t LPRBResponderOpen(LPRB_RESPONDER **, const LPRB_RESPONDER_OPTS *) {
    return LPRB_E_INVAL;
}
LPRB_API int32_t LPRBResponderFd(const LPRB_RESPONDER *) { return LPRB_E_INVAL; }
LPRB_API int32_t LPRBResponderProcess(LPRB_RESPONDER *) { return LPRB_E_INVAL; }
LPRB_API int32_t LPRBResponderTimeout(const LPRB_RESPONDER *) { return LPRB_E_INVAL; }
LPRB_API int32_t LPRBResponderSetRecord(LPRB_RESPONDER *, const LPRB_NASINFO *, const LPRB_SEND *) {
    return LPRB_E_INVAL;
}
LPRB_API int32_t LPRBResponderAnnounce(LPRB_RESPONDER *) { return LPRB_E_INVAL; }
LPRB_API int32_t LPRBResponderIface(const LPRB_RESPONDER *, int32_t, LPRB_SOURCE *) {
    return LPRB_E_INVAL;
}
LPRB_API int32_t LPRBResponderStats(const LPRB_RESPONDER *, LPRB_STATS *) { return LPRB_E_INVAL; }
LPRB_API void LPRBResponderClose(LPRB_RESPONDER *) {}

}  // extern "C"
