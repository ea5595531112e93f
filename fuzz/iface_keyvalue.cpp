// Fuzzes the key/value line reader with arbitrary file contents.
//
// Input: byte 0 picks the delimiter, byte 1 the key, byte 2 the value
// buffer size; the rest is the file, read through an in-memory stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iface_internal.h"

namespace {

constexpr const char *kKeys[] = {"BOOTPROTO", "GATEWAY", "nameserver", "mac-address",
                                 "dns",       "method",  "addresses1", "address1",
                                 "gateway",   "",        "key"};
constexpr int32_t kSizes[] = {1, 2, 8, 128, 4096};

int32_t Sink(const char *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const int32_t delim = data[0] % 4 == 0 ? '=' : data[0] % 4 == 1 ? ' ' : data[0];
    if (delim == 0) return 0;
    const char *key = kKeys[data[1] % (sizeof kKeys / sizeof kKeys[0])];
    const int32_t cb = kSizes[data[2] % (sizeof kSizes / sizeof kSizes[0])];

    // fmemopen reads the bytes in place: copy them into a buffer of our own.
    const size_t len = size - 3;
    char *text = static_cast<char *>(std::malloc(len));
    if (text == nullptr) return 0;
    std::memcpy(text, data + 3, len);
    FILE *f = fmemopen(text, len, "r");
    if (f == nullptr) {
        std::free(text);
        return 0;
    }
    LPRB_LOG log{};
    log.rgpfnLogFunc[LPRB_LOG_ERR] = Sink;

    char *first = static_cast<char *>(std::malloc(static_cast<size_t>(cb)));
    char *second = static_cast<char *>(std::malloc(static_cast<size_t>(cb)));
    if (first != nullptr && second != nullptr) {
        const int32_t r1 = LPRBIfaceReadKeyValue(&log, f, key, first, cb, delim);
        const int32_t r2 = LPRBIfaceReadKeyValue(&log, f, key, second, cb, delim);
        // Every lookup rewinds: the same file gives the same answer, and a
        // found value always fits its buffer.
        if (r1 != r2) std::abort();
        if (r1 == 1 && (strnlen(first, static_cast<size_t>(cb)) >= static_cast<size_t>(cb) ||
                        std::strcmp(first, second) != 0))
            std::abort();
    }
    std::free(first);
    std::free(second);
    std::fclose(f);
    std::free(text);
    return 0;
}
