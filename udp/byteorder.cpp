// Exported byte-order conversions between host, network (big-endian) and
// little-endian order.
#include "byteorder_internal.h"
#include "lanprobe.h"

namespace {
// Picks the template branch for the build host: on a little-endian one the big-endian conversions
// swap and the little-endian ones return their argument.
constexpr bool kBig = lprb::kHostBigEndian;
}  // namespace

extern "C" {

// On a little-endian host 0x1234 becomes 0x3412, and a second call restores it, so the Ntoh twin
// has the same body.
LPRB_API uint16_t LPRBSocketHtons(uint16_t us) { return lprb::SwapToBig16<kBig>(us); }
LPRB_API uint16_t LPRBSocketNtohs(uint16_t us) { return lprb::SwapToBig16<kBig>(us); }
LPRB_API uint32_t LPRBSocketHtonl(uint32_t ul) { return lprb::SwapToBig32<kBig>(ul); }
LPRB_API uint32_t LPRBSocketNtohl(uint32_t ul) { return lprb::SwapToBig32<kBig>(ul); }
LPRB_API uint64_t LPRBSocketHtonll(uint64_t ull) { return lprb::SwapToBig64<kBig>(ull); }
LPRB_API uint64_t LPRBSocketNtohll(uint64_t ull) { return lprb::SwapToBig64<kBig>(ull); }
// Identity on a little-endian host; a big-endian one swaps all four bytes.
LPRB_API uint32_t LPRBSocketHtoLEl(uint32_t ul) { return lprb::SwapToLittle32<kBig>(ul); }
LPRB_API uint32_t LPRBSocketLEtoHl(uint32_t ul) { return lprb::SwapToLittle32<kBig>(ul); }
LPRB_API uint64_t LPRBSocketHtoLEll(uint64_t ull) { return lprb::SwapToLittle64<kBig>(ull); }
LPRB_API uint64_t LPRBSocketLEtoHll(uint64_t ull) { return lprb::SwapToLittle64<kBig>(ull); }

}  // extern "C"
