// The settings fields that ride beside the dictionary's fields: finding
// them in a datagram, appending them to one, and checking a tag.
//
// Nothing here is exported; every function is noexcept and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lanprobe.h"

namespace lprb::settings {

// A tag field: id, length, LPRB_TAG_SIZE bytes.
inline constexpr size_t kTagFieldSize = 2 + LPRB_TAG_SIZE;
inline constexpr size_t kNonceFieldSize = 2 + LPRB_NONCE_SIZE;
// Status byte, the request's nonce, then the reason text.
inline constexpr size_t kReplyFixed = 1 + LPRB_NONCE_SIZE;

// The settings fields of a datagram (header already checked by the caller
// or not: a datagram without the header has none).
void Read(std::span<const unsigned char> packet, LPRB_SETTINGS_AUTH *pAuth) noexcept;

// Where the signed bytes end: the length before a well-formed tag field at
// the very end, or 0 when there is none.
size_t SignedLength(std::span<const unsigned char> packet) noexcept;

// The bytes a reader following the dictionary needs: the datagram less the
// settings fields that end it (they come last, after every dictionary
// field), so that they are not decoded, counted or complained about as
// unknown ids. The whole length when the framing does not end exactly
// with them.
size_t DictionaryLength(std::span<const unsigned char> packet) noexcept;

// True when the bytes are equal, looking at every byte whatever differs.
bool SameBytes(const unsigned char *a, const unsigned char *b, size_t n) noexcept;

// Appends one field (id, length, value) at *pLen within cap bytes; false,
// with nothing written, when it does not fit or the value is too long.
bool Append(unsigned char *buf, size_t cap, size_t *pLen, uint32_t id,
            std::span<const unsigned char> value) noexcept;

// Appends the tag of buf[0..*pLen) computed by pfnTag; false when it does
// not fit or pfnTag fails (nothing appended).
bool AppendTag(unsigned char *buf, size_t cap, size_t *pLen, LPRB_PFN_TAG pfnTag,
               void *pUser) noexcept;

// 1 / 0 as LPRBSettingsVerify.
int32_t Verify(std::span<const unsigned char> packet, LPRB_PFN_TAG pfnTag, void *pUser) noexcept;

}  // namespace lprb::settings
