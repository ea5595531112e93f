// libcrypto's HMAC-SHA256, loaded when first asked for. The headers give the
// functions' types; the program does not link libcrypto.
#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>

#include "errors.h"
#include "settings_key.h"

namespace lprb_tools {

namespace {

using HmacCall = decltype(&::HMAC);
using Sha256Call = decltype(&::EVP_sha256);

// Set once libcrypto is loaded; it is never unloaded.
std::atomic<HmacCall> gHmac{nullptr};
std::atomic<Sha256Call> gSha256{nullptr};

bool LoadedHmac(std::span<const unsigned char> key, std::span<const unsigned char> data,
                std::span<unsigned char, LPRB_TAG_SIZE> out) noexcept {
    const HmacCall hmac = gHmac.load();
    const Sha256Call sha256 = gSha256.load();
    if (hmac == nullptr || sha256 == nullptr) return false;
    unsigned int n = 0;
    const unsigned char *r = hmac(sha256(), key.data(), static_cast<int>(key.size()), data.data(),
                                  data.size(), out.data(), &n);
    return r != nullptr && n == LPRB_TAG_SIZE;
}

}  // namespace

HmacFn LoadHmac(const char *library) {
    const char *name = library != nullptr ? library : LANPROBE_LIBCRYPTO;
    void *handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = ::dlerror();
        throw ToolError(fmt::format("cannot load {} for the HMAC of settings requests: {}", name,
                                    why != nullptr ? why : "unknown error"));
    }
    auto *hmac = reinterpret_cast<HmacCall>(::dlsym(handle, "HMAC"));
    auto *sha256 = reinterpret_cast<Sha256Call>(::dlsym(handle, "EVP_sha256"));
    if (hmac == nullptr || sha256 == nullptr) {
        ::dlclose(handle);
        throw ToolError(fmt::format("{} has no HMAC or EVP_sha256", name));
    }
    gSha256.store(sha256);
    gHmac.store(hmac);
    return LoadedHmac;
}

}  // namespace lprb_tools
