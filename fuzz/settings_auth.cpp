// Fuzzes what a host does with a settings request before its program sees
// it: finding the settings fields (nonce, reply, tag), checking the tag,
// and decoding the tagged bytes. Besides the sanitizers' checks it verifies
// that the fields found lie within the datagram, that a tag verifies
// exactly when it is the tag of the bytes before it, and that the same
// bytes with their right tag appended always verify, with any byte of
// them changed never.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lanprobe.h"

namespace {

void Require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "settings_auth: %s\n", what);
        std::abort();
    }
}

// A keyed stand-in for HMAC-SHA256 (the library only carries tags): FNV-1a
// over a key and the bytes, spread over the 32 bytes of a tag.
int32_t Tag(void *pUser, const unsigned char *pb, uint32_t cb, unsigned char *pbTag) {
    const char *key = static_cast<const char *>(pUser);
    uint64_t h = 1469598103934665603ull;
    for (const char *k = key; *k != '\0'; ++k)
        h = (h ^ static_cast<unsigned char>(*k)) * 1099511628211ull;
    for (uint32_t i = 0; i < cb; ++i) h = (h ^ pb[i]) * 1099511628211ull;
    for (int i = 0; i < LPRB_TAG_SIZE; ++i) {
        h = (h ^ static_cast<uint64_t>(i)) * 1099511628211ull;
        pbTag[i] = static_cast<unsigned char>(h >> 56);
    }
    return 0;
}

char gKey[] = "fuzz-key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > LPRB_PKT_MAX) return 0;
    const int32_t cb = static_cast<int32_t>(size);
    LPRB_SETTINGS_AUTH auth;
    Require(LPRBSettingsRead(data, cb, &auth) == 0, "read refused");
    Require(auth.szReason[LPRB_REASON_MAX - 1] == '\0' &&
                std::memchr(auth.szReason, 0, sizeof auth.szReason) != nullptr,
            "reason without terminator");
    if (auth.fTag != 0) {
        Require(auth.cbSigned + 2 + LPRB_TAG_SIZE == size, "tag not at the end");
        Require(data[auth.cbSigned] == LPRB_SETTINGS_TAG_ID, "tag field id");
        Require(std::memcmp(auth.rgbTag, data + auth.cbSigned + 2, LPRB_TAG_SIZE) == 0,
                "tag bytes");
    } else {
        Require(auth.cbSigned == 0, "signed length without a tag");
    }
    const int32_t ok = LPRBSettingsVerify(data, cb, Tag, gKey);
    Require(ok == 0 || ok == 1, "verify result");
    if (auth.fTag != 0) {
        unsigned char want[LPRB_TAG_SIZE];
        Tag(gKey, data, auth.cbSigned, want);
        Require((ok == 1) == (std::memcmp(want, auth.rgbTag, LPRB_TAG_SIZE) == 0),
                "verify disagrees with the tag");
    } else {
        Require(ok == 0, "verified without a tag");
    }
    // The tagged bytes decode as the host decodes them, record in bounds.
    static LPRB_NASINFO rec;
    if (auth.fTag != 0)
        (void)LPRBPacketRead(nullptr, data, static_cast<int32_t>(auth.cbSigned), &rec);

    // The same bytes tagged rightly verify; a changed byte never does.
    if (size + 2 + LPRB_TAG_SIZE > LPRB_PKT_MAX || size <= LPRBHeaderSize) return 0;
    if (std::memcmp(data, stLPRBHeader, LPRBHeaderSize) != 0) return 0;
    std::vector<unsigned char> signedCopy(data, data + size);
    signedCopy.push_back(LPRB_SETTINGS_TAG_ID);
    signedCopy.push_back(LPRB_TAG_SIZE);
    signedCopy.resize(signedCopy.size() + LPRB_TAG_SIZE);
    Tag(gKey, signedCopy.data(), static_cast<uint32_t>(size), signedCopy.data() + size + 2);
    const int32_t n = static_cast<int32_t>(signedCopy.size());
    Require(LPRBSettingsVerify(signedCopy.data(), n, Tag, gKey) == 1, "own tag refused");
    const size_t at = data[size - 1] % size;
    signedCopy[at] ^= 0x01;
    Require(LPRBSettingsVerify(signedCopy.data(), n, Tag, gKey) == 0 || at >= size,
            "a changed byte verified");
    return 0;
}
