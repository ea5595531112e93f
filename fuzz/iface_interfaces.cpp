// Fuzzes the /etc/network/interfaces reader with arbitrary file contents,
// read through an in-memory stream, against three interface records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iface_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    char *text = static_cast<char *>(std::malloc(size));
    if (text == nullptr) return 0;
    std::memcpy(text, data, size);
    FILE *f = fmemopen(text, size, "r");
    if (f == nullptr) {
        std::free(text);
        return 0;
    }
    LPRB_NETIF rg[4] = {};
    std::strcpy(rg[0].szName, "lo");
    std::strcpy(rg[1].szName, "eth0");
    std::strcpy(rg[2].szName, "eth1");
    std::memset(rg[3].szName, 'x', sizeof rg[3].szName);  // no NUL: never read past it
    LPRBIfaceReadInterfaces(nullptr, f, rg, 4);
    // The reader sets, never clears, and touches nothing but these two.
    for (const LPRB_NETIF &r : rg)
        if ((r.fStatic != 0 && r.fStatic != 1) || r.ulGateway == 0xFFFFFFFFu || r.ulDNS != 0 ||
            r.ulIP != 0 || r.fActive != 0)
            std::abort();
    std::fclose(f);
    std::free(text);
    return 0;
}
