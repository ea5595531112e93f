// Fuzzes the application of one NetworkManager keyfile (arbitrary contents,
// read through an in-memory stream) to two interface records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iface_internal.h"

namespace {
// Takes the reader's error messages and drops them, so malformed input does not flood the output.
int32_t Sink(const char *) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    char *text = static_cast<char *>(std::malloc(size));
    if (text == nullptr) return 0;
    // The stream works directly on this buffer, so it gets a writable copy of exactly the input's
    // size.
    std::memcpy(text, data, size);
    FILE *f = fmemopen(text, size, "r");
    if (f == nullptr) {
        std::free(text);
        return 0;
    }
    LPRB_LOG log{};
    log.rgpfnLogFunc[LPRB_LOG_ERR] = Sink;
    LPRB_NETIF rg[2] = {};
    std::strcpy(rg[0].szName, "eth0");
    std::strcpy(rg[1].szName, "eth1");
    // In text, m0 needs digits only (02:00:00:00:00:01), while m1 needs hex letters too
    // (02:00:00:0a:0b:c0).
    const unsigned char m0[6] = {0x02, 0, 0, 0, 0, 0x01}, m1[6] = {0x02, 0, 0, 0x0a, 0x0b, 0xc0};
    std::memcpy(rg[0].rgbMac, m0, 6);
    std::memcpy(rg[1].rgbMac, m1, 6);
    // A global outlives one input: reset it so that each run starts alike.
    gulDNS = 0xFFFFFFFFu;
    LPRBIfaceApplyNMKeyfile(&log, f, rg, 2);
    // Flags stay 0 or 1, all-ones never lands in a gateway or DNS member, and fActive and ulIP
    // keep their initial zero.
    for (const LPRB_NETIF &r : rg)
        if ((r.fStatic != 0 && r.fStatic != 1) || r.ulGateway == 0xFFFFFFFFu ||
            r.ulDNS == 0xFFFFFFFFu || r.fActive != 0 || r.ulIP != 0)
            std::abort();
    std::fclose(f);
    std::free(text);
    return 0;
}
