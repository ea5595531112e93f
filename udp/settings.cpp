// The settings fields of a datagram: the nonce a host hands out in its
// answers, the reply to a request, and the tag that ends a signed datagram.
// They use ids that no dictionary row holds, so a reader following the
// dictionary passes over them and a record is the same with or without them.
#include <cstring>

#include "lanprobe.h"
#include "log_internal.h"
#include "settings_internal.h"

namespace {

constexpr char kLogSource[] = "settings";

bool HasHeader(std::span<const unsigned char> packet) noexcept {
    return packet.size() > LPRBHeaderSize &&
           std::memcmp(packet.data(), stLPRBHeader, LPRBHeaderSize) == 0;
}

}  // namespace

namespace lprb::settings {

size_t SignedLength(std::span<const unsigned char> packet) noexcept {
    if (!HasHeader(packet) || packet.size() < LPRBHeaderSize + kTagFieldSize) return 0;
    const size_t at = packet.size() - kTagFieldSize;
    if (packet[at] != LPRB_SETTINGS_TAG_ID || packet[at + 1] != LPRB_TAG_SIZE) return 0;
    return at;
}

size_t DictionaryLength(std::span<const unsigned char> packet) noexcept {
    if (!HasHeader(packet)) return packet.size();
    size_t firstSettings = 0;  // 0: none since the last dictionary field
    size_t at = LPRBHeaderSize;
    while (at + 2 <= packet.size()) {
        const uint32_t id = packet[at];
        const bool fSettings = id == LPRB_SETTINGS_NONCE_ID || id == LPRB_SETTINGS_TAG_ID ||
                               id == LPRB_SETTINGS_REPLY_ID;
        if (!fSettings)
            firstSettings = 0;
        else if (firstSettings == 0)
            firstSettings = at;
        at += 2 + static_cast<size_t>(packet[at + 1]);
    }
    if (at != packet.size() || firstSettings == 0) return packet.size();
    return firstSettings;
}

void Read(std::span<const unsigned char> packet, LPRB_SETTINGS_AUTH *pAuth) noexcept {
    std::memset(pAuth, 0, sizeof *pAuth);
    if (!HasHeader(packet)) return;
    const size_t end = SignedLength(packet);
    if (end != 0) {
        pAuth->fTag = 1;
        pAuth->cbSigned = static_cast<uint32_t>(end);
        std::memcpy(pAuth->rgbTag, packet.data() + end + 2, LPRB_TAG_SIZE);
    }
    // Walk the framing of the bytes before the tag (all of them without one).
    const size_t limit = end != 0 ? end : packet.size();
    for (size_t at = LPRBHeaderSize; at + 2 <= limit;) {
        const uint32_t id = packet[at];
        const size_t len = packet[at + 1];
        if (at + 2 + len > limit) break;
        const unsigned char *value = packet.data() + at + 2;
        if (id == LPRB_SETTINGS_NONCE_ID && len == LPRB_NONCE_SIZE) {
            pAuth->fNonce = 1;
            std::memcpy(pAuth->rgbNonce, value, LPRB_NONCE_SIZE);
        } else if (id == LPRB_SETTINGS_REPLY_ID && len >= kReplyFixed) {
            pAuth->fReply = 1;
            pAuth->ulStatus = value[0];
            std::memcpy(pAuth->rgbReplyNonce, value + 1, LPRB_NONCE_SIZE);
            size_t n = len - kReplyFixed;
            if (n > LPRB_REASON_MAX - 1) n = LPRB_REASON_MAX - 1;
            std::memcpy(pAuth->szReason, value + kReplyFixed, n);
            pAuth->szReason[n] = '\0';
            // A reason stops at a NUL inside it, as texts do.
            pAuth->szReason[strnlen(pAuth->szReason, n)] = '\0';
        }
        at += 2 + len;
    }
}

bool SameBytes(const unsigned char *a, const unsigned char *b, size_t n) noexcept {
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    // Keeps the compiler from ending the loop at the first difference.
    volatile unsigned char result = diff;
    return result == 0;
}

bool Append(unsigned char *buf, size_t cap, size_t *pLen, uint32_t id,
            std::span<const unsigned char> value) noexcept {
    if (value.size() > 255 || *pLen + 2 + value.size() > cap) return false;
    buf[*pLen] = static_cast<unsigned char>(id);
    buf[*pLen + 1] = static_cast<unsigned char>(value.size());
    if (!value.empty()) std::memcpy(buf + *pLen + 2, value.data(), value.size());
    *pLen += 2 + value.size();
    return true;
}

bool AppendTag(unsigned char *buf, size_t cap, size_t *pLen, LPRB_PFN_TAG pfnTag,
               void *pUser) noexcept {
    if (pfnTag == nullptr || *pLen + kTagFieldSize > cap) return false;
    unsigned char tag[LPRB_TAG_SIZE];
    if (pfnTag(pUser, buf, static_cast<uint32_t>(*pLen), tag) != 0) return false;
    return Append(buf, cap, pLen, LPRB_SETTINGS_TAG_ID, {tag, sizeof tag});
}

int32_t Verify(std::span<const unsigned char> packet, LPRB_PFN_TAG pfnTag, void *pUser) noexcept {
    const size_t end = SignedLength(packet);
    if (end == 0 || pfnTag == nullptr) return 0;
    unsigned char tag[LPRB_TAG_SIZE];
    if (pfnTag(pUser, packet.data(), static_cast<uint32_t>(end), tag) != 0) return 0;
    return SameBytes(tag, packet.data() + end + 2, LPRB_TAG_SIZE) ? 1 : 0;
}

}  // namespace lprb::settings

extern "C" {

LPRB_API int32_t LPRBSettingsRead(const unsigned char *pbPacket, int32_t cbPacket,
                                  LPRB_SETTINGS_AUTH *pAuth) {
    LPRB_CHECK(nullptr, pbPacket != nullptr, "NULL != pbPacket", LPRB_E_INVAL);
    LPRB_CHECK(nullptr, cbPacket >= 0, "0 <= cbPacket", LPRB_E_INVAL);
    LPRB_CHECK(nullptr, pAuth != nullptr, "NULL != pAuth", LPRB_E_INVAL);
    lprb::settings::Read({pbPacket, static_cast<size_t>(cbPacket)}, pAuth);
    return 0;
}

LPRB_API int32_t LPRBSettingsVerify(const unsigned char *pbPacket, int32_t cbPacket,
                                    LPRB_PFN_TAG pfnTag, void *pUser) {
    LPRB_CHECK(nullptr, pbPacket != nullptr, "NULL != pbPacket", LPRB_E_INVAL);
    LPRB_CHECK(nullptr, cbPacket >= 0, "0 <= cbPacket", LPRB_E_INVAL);
    LPRB_CHECK(nullptr, pfnTag != nullptr, "NULL != pfnTag", LPRB_E_INVAL);
    return lprb::settings::Verify({pbPacket, static_cast<size_t>(cbPacket)}, pfnTag, pUser);
}

}  // extern "C"
