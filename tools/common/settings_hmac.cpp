// libcrypto's HMAC-SHA256, linked into the program.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "settings_key.h"

namespace lprb_tools {

bool LinkedHmac(std::span<const unsigned char> key, std::span<const unsigned char> data,
                std::span<unsigned char, LPRB_TAG_SIZE> out) noexcept {
    unsigned int n = 0;
    const unsigned char *r = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                  data.data(), data.size(), out.data(), &n);
    return r != nullptr && n == LPRB_TAG_SIZE;
}

}  // namespace lprb_tools
