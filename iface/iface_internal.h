// Internal operations of the interface subsystem.
//
// None of these is exported from liblanprobe.so (the library is built with
// hidden visibility and a version script); tests and fuzzers reach them by
// linking the static library lanprobe_iface_internal, built from the same
// objects as the shared library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lanprobe.h"
#include "owners_internal.h"

// Configuration sources read by enumeration.
#define LPRB_RESOLV_CONF "/etc/resolv.conf"
#define LPRB_NM_KEYFILE_DIR "/etc/NetworkManager/system-connections"
#define LPRB_IFCFG_DIR "/etc/sysconfig/network-scripts/"
#define LPRB_IFUPDOWN_FILE "/etc/network/interfaces"
#define LPRB_PROC_NET_DEV "/proc/net/dev"

namespace lprb::iface {

// Size of the value buffer of every configuration lookup.
inline constexpr int32_t kValueSize = 128;
// Size of every file path built by enumeration.
inline constexpr size_t kPathSize = 4096;
// Interface names in LPRB_NETIF: at most 63 characters and the NUL.
inline constexpr size_t kNameMax = sizeof(LPRB_NETIF{}.szName) - 1;
// gulDNS when no DNS server is known.
inline constexpr uint32_t kNoDNS = 0xFFFFFFFFu;

// The owners of the library, under the names this subsystem has used.
using ::lprb::UniqueDir;
using ::lprb::UniqueFd;
using ::lprb::UniqueFile;

// A getdelim line buffer, freed when it goes out of scope.
struct LineBuffer {
    char *data = nullptr;
    size_t capacity = 0;
    LineBuffer() noexcept = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { std::free(data); }
};

// Opens a file for reading with O_CLOEXEC. Opening never blocks (a FIFO or
// device node cannot stall enumeration); the stream itself blocks as usual.
UniqueFile OpenForReading(const char *szPath) noexcept;

// An IPv4 address text as inet_addr reads it; false for a text it rejects
// (so 255.255.255.255 is never taken).
bool ConvertAddress(const char *szText, uint32_t *pulAddr) noexcept;

// A datagram socket for interface queries, without a message when none can
// be had (the queries then open their own and report it).
UniqueFd OpenQuerySocket() noexcept;

// LPRBIfaceGetActive and LPRBIfaceGetNetSetting on a socket of the caller's:
// one enumeration makes all its queries on one socket. A socket of -1 makes
// them open their own for the call, as the exported functions do.
int32_t QueryActive(const LPRB_LOG *log, int sock, const char *szIf) noexcept;
int32_t QueryNetSetting(const LPRB_LOG *log, int sock, LPRB_NETIF *pNetIf) noexcept;

}  // namespace lprb::iface

// The interface list of an open "/proc/net/dev" stream (two heading lines,
// then one interface a line); the arguments are those LPRBGetIfListLnx has
// checked. The activity queries go through `sock` (see QueryActive).
int32_t LPRBGetIfListFromFile(const LPRB_LOG *log, FILE *pfSrc, LPRB_NETIF *rgNetIf,
                              int32_t numNetIf, int sock = -1) noexcept;

// Key/value line reader. Results: 1 found (value copied), 0 absent, -1
// refused argument, unopenable file or a value that does not fit.
int32_t LPRBIfaceReadKeyValue(const LPRB_LOG *log, FILE *pfSrc, const char *szKey, char *szValue,
                              int32_t cbValue, int32_t chDelim) noexcept;
int32_t LPRBIfaceReadFileKeyValue(const LPRB_LOG *log, const char *szFile, const char *szKey,
                                  char *szValue, int32_t cbValue, int32_t chDelim) noexcept;

// NetworkManager keyfiles of the keyfile directory, in directory order.
// 0; -1 when the directory cannot be opened.
int32_t LPRBIfaceReadNMKeyfiles(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t n) noexcept;
// One open keyfile applied to the first of the n records whose hardware
// address it names.
void LPRBIfaceApplyNMKeyfile(const LPRB_LOG *log, FILE *pfKeyfile, LPRB_NETIF *rgNetIf,
                             int32_t n) noexcept;

// ifcfg files of the n records.
void LPRBIfaceScanIfCfg(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t n) noexcept;
// One ifcfg file: 0; -1 when an argument is refused or a lookup fails.
int32_t LPRBIfaceReadIfCfg(const LPRB_LOG *log, const char *szIfCfg, LPRB_NETIF *pNetIf) noexcept;

// The stanzas of an open /etc/network/interfaces stream applied to the n
// records.
void LPRBIfaceReadInterfaces(const LPRB_LOG *log, FILE *pfSrc, LPRB_NETIF *rgNetIf,
                             int32_t n) noexcept;
