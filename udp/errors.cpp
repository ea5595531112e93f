// The texts of the LPRB_E_* result codes.
#include <cstdint>

#include "lanprobe.h"

namespace {

// Turns a negative result code into a fixed text by array position instead of a search, with
// compile-time checks holding the table to the order that indexing relies on.
struct ErrorText {
    int32_t nCode;
    const char *szText;
};

// Indexed by -code - 1: the codes run from -1 down without a gap.
constexpr ErrorText kErrorTexts[] = {
    {LPRB_E_INVAL, "invalid argument"},
    {LPRB_E_NOIFACE, "no such interface, or it has no IPv4 address"},
    {LPRB_E_NOUSABLE, "no interface is up with an IPv4 address"},
    {LPRB_E_SOCKET, "socket error"},
    {LPRB_E_ADDRINUSE, "UDP port already in use"},
    {LPRB_E_ACCESS, "permission denied"},
    {LPRB_E_SEND, "datagram not sent"},
    {LPRB_E_NOMEM, "out of memory"},
    {LPRB_E_ENCODE, "record does not fit a packet"},
    {LPRB_E_TIMEOUT, "time limit reached"},
    {LPRB_E_CANCELED, "canceled"},
    {LPRB_E_RECV, "receive error"},
    {LPRB_E_ADDR, "not a dotted IPv4 address"},
    {LPRB_E_BUSY, "called from inside its own callback"},
    {LPRB_E_JSON, "not a host record in JSON"},
};

constexpr bool TableInCodeOrder() {
    int32_t expect = -1;
    for (const ErrorText &e : kErrorTexts) {
        if (e.nCode != expect || e.szText == nullptr) return false;
        --expect;
    }
    return true;
}
static_assert(TableInCodeOrder(), "error texts must run from -1 down, one per code");
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] == 15, "one text per LPRB_E_* code");

}  // namespace

extern "C" {

LPRB_API const char *LPRBErrorText(int32_t nCode) {
    constexpr int32_t kCount = static_cast<int32_t>(sizeof kErrorTexts / sizeof kErrorTexts[0]);
    // The range test runs first, so the negation cannot overflow on INT32_MIN; -13 reads index 12.
    if (nCode < 0 && nCode >= -kCount) return kErrorTexts[-nCode - 1].szText;
    // Zero and positive values end here too.
    return "unknown error";
}

}  // extern "C"
