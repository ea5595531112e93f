// Byte-order conversions as constexpr templates over the host's byte order.
//
// The exported functions instantiate these for the host the library is
// built for; tests instantiate both orders, so the big-endian branch is
// checked on little-endian machines too. Every conversion is either the
// identity or one __builtin_bswap, which compilers emit as a single
// byte-swap instruction.
#pragma once

#include <cstdint>

namespace lprb {

static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "only big- and little-endian hosts are supported");

inline constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Host order <-> big-endian (network) order; each is its own inverse.
template <bool kBigEndianHost>
constexpr uint16_t SwapToBig16(uint16_t v) noexcept {
    if constexpr (kBigEndianHost) return v;
    return __builtin_bswap16(v);
}

template <bool kBigEndianHost>
constexpr uint32_t SwapToBig32(uint32_t v) noexcept {
    if constexpr (kBigEndianHost) return v;
    return __builtin_bswap32(v);
}

template <bool kBigEndianHost>
constexpr uint64_t SwapToBig64(uint64_t v) noexcept {
    if constexpr (kBigEndianHost) return v;
    return __builtin_bswap64(v);
}

// Host order <-> little-endian order; each is its own inverse.
template <bool kBigEndianHost>
constexpr uint32_t SwapToLittle32(uint32_t v) noexcept {
    if constexpr (kBigEndianHost) return __builtin_bswap32(v);
    return v;
}

template <bool kBigEndianHost>
constexpr uint64_t SwapToLittle64(uint64_t v) noexcept {
    if constexpr (kBigEndianHost) return __builtin_bswap64(v);
    return v;
}

}  // namespace lprb
