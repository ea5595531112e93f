// Linux interface list, enumeration, configuration sources and the
// key/value line reader they are read with.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "iface_internal.h"
#include "lanprobe.h"
#include "log_internal.h"

namespace {

// Builds the interface records in layers. LPRBIfaceInitLnx takes the DNS server from resolv.conf,
// lists the interfaces of /proc/net/dev that answer the activity query, asks for the settings of
// each, and then lays the configuration files over the result: NetworkManager keyfiles first, then
// either the ifcfg files or, when their directory cannot be opened, the ifupdown file. Later
// sources overwrite the gateway of earlier ones, while fStatic is only ever raised to 1 here.
// Keyfiles find their record by hardware address, the other sources by interface name.
constexpr char kLogSource[] = "iface_lnx";

using lprb::iface::ConvertAddress;
using lprb::iface::kNameMax;
using lprb::iface::kNoDNS;
using lprb::iface::kPathSize;
using lprb::iface::kValueSize;
using lprb::iface::LineBuffer;
using lprb::iface::OpenForReading;
using lprb::iface::UniqueDir;
using lprb::iface::UniqueFd;
using lprb::iface::UniqueFile;

// "/proc/net/dev" is read in pieces of at most 511 characters.
constexpr int kProcLineSize = 512;

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// Trims the ends of keys and values, so unlike IsBlank it takes in the line end; a "\r\n" ending
// leaves no '\r' in a value.
bool IsWhite(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One line as read, up to its first NUL (the text ends there).
std::string_view LineText(const char *data, ssize_t len) noexcept {
    // The view points into the getdelim buffer and is valid only until the next line is read,
    // which may move that buffer.
    return {data, strnlen(data, static_cast<size_t>(len))};
}

// Formats a path into a kPathSize buffer; false (nothing to use) when the
// path would not fit: a cut path could name another file.
bool BuildPath(char (&szPath)[kPathSize], const char *fmt, ...) noexcept
    __attribute__((format(printf, 2, 3)));

bool BuildPath(char (&szPath)[kPathSize], const char *fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    int len = std::vsnprintf(szPath, sizeof szPath, fmt, args);
    va_end(args);
    // vsnprintf returns the length the whole path needs without its NUL, so 4095 fits and 4096 is
    // already refused.
    return len >= 0 && static_cast<size_t>(len) < sizeof szPath;
}

// The record among the first n whose name is exactly `name`.
LPRB_NETIF *FindByName(LPRB_NETIF *rgNetIf, int32_t n, std::string_view name) noexcept {
    for (int32_t i = 0; i < n; ++i) {
        // The length is bounded by the member size, so a name without a NUL is not read past its
        // array.
        std::string_view own(rgNetIf[i].szName,
                             strnlen(rgNetIf[i].szName, sizeof rgNetIf[i].szName));
        if (own == name) return &rgNetIf[i];
    }
    return nullptr;
}

// Six hexadecimal numbers separated by colons, each read as "%x" reads it
// (leading white space, a sign and a 0x prefix allowed), low 8 bits kept.
// Text after the sixth number is not looked at.
bool ParseMac(const char *szText, unsigned char (&rgbMac)[6]) noexcept {
    const char *p = szText;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*p != ':') return false;
            ++p;
        }
        char *end = nullptr;
        unsigned long v = std::strtoul(p, &end, 16);
        // No digits here, as after the first colon of "00::11". Bytes parsed before the failure
        // are already stored, so rgbMac may be used only when the result is true.
        if (end == p) return false;
        // A longer number is cut, not refused: "1ff" gives 0xff.
        rgbMac[i] = static_cast<unsigned char>(v & 0xFFu);
        p = end;
    }
    return true;
}

// The third piece of "ADDRESS;PREFIX;GATEWAY;": pieces separated by runs of
// semicolons, leading ones skipped. Cuts szValue in place.
const char *LegacyGateway(char *szValue) noexcept {
    // Traced on "A;24;G;": piece 0 is "A", piece 1 is "24", and piece 2 is cut at its semicolon
    // and returned as "G". Empty pieces do not count, so "A;;G" has only two and yields null.
    char *p = szValue;
    for (int piece = 0; piece < 3; ++piece) {
        while (*p == ';') ++p;
        if (*p == '\0') return nullptr;
        char *start = p;
        while (*p != '\0' && *p != ';') ++p;
        if (piece == 2) {
            *p = '\0';
            return start;
        }
    }
    return nullptr;
}

// The gateway of a keyfile: the legacy "addresses1" form first; when that
// yields none, the text after the comma of "address1" (ADDR/PREFIX,GATEWAY),
// then a "gateway" key.
void ApplyKeyfileGateway(const LPRB_LOG *log, FILE *pf, LPRB_NETIF *pNetIf) noexcept {
    char szValue[kValueSize];
    uint32_t ul = 0;
    if (LPRBIfaceReadKeyValue(log, pf, "addresses1", szValue, kValueSize, '=') == 1) {
        const char *szGw = LegacyGateway(szValue);
        // A value that is present but has no third piece, or one that does not convert, falls
        // through to the next form instead of ending the search.
        if (szGw != nullptr && ConvertAddress(szGw, &ul)) {
            pNetIf->ulGateway = ul;
            return;
        }
    }
    if (LPRBIfaceReadKeyValue(log, pf, "address1", szValue, kValueSize, '=') == 1) {
        const char *comma = std::strchr(szValue, ',');
        // Without a comma the line holds an address but no gateway, and the "gateway" key is tried
        // next.
        if (comma != nullptr && ConvertAddress(comma + 1, &ul)) {
            pNetIf->ulGateway = ul;
            return;
        }
    }
    if (LPRBIfaceReadKeyValue(log, pf, "gateway", szValue, kValueSize, '=') == 1 &&
        ConvertAddress(szValue, &ul))
        pNetIf->ulGateway = ul;
}

}  // namespace

namespace lprb::iface {

UniqueFile OpenForReading(const char *szPath) noexcept {
    // O_NOCTTY keeps a terminal device at this path from becoming the controlling terminal of the
    // process.
    UniqueFd fd(::open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return UniqueFile();
    int fl = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK was wanted for the open alone; left on, stream reads could fail with EAGAIN
    // instead of waiting.
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) < 0) return UniqueFile();
    FILE *f = ::fdopen(fd.get(), "r");
    if (f == nullptr) return UniqueFile();
    // The stream owns the descriptor from here on, so fd must let go of it or it would be closed
    // twice. When fdopen fails, fd is still the owner and closes it.
    fd.release();
    return UniqueFile(f);
}

bool ConvertAddress(const char *szText, uint32_t *pulAddr) noexcept {
    // The result is in network byte order, the form the address members and gulDNS hold.
    in_addr_t a = inet_addr(szText);
    // On a rejected text *pulAddr is left as it was, so callers use their variable only after a
    // true result.
    if (a == INADDR_NONE) return false;
    *pulAddr = a;
    return true;
}

}  // namespace lprb::iface

// ---------------------------------------------------------------- key/value

int32_t LPRBIfaceReadKeyValue(const LPRB_LOG *log, FILE *pfSrc, const char *szKey, char *szValue,
                              int32_t cbValue, int32_t chDelim) noexcept {
    LPRB_CHECK(log, nullptr != pfSrc, "((void *)0) != pfSrc", -1);
    LPRB_CHECK(log, nullptr != szKey, "((void *)0) != szKey", -1);
    LPRB_CHECK(log, nullptr != szValue, "((void *)0) != szValue", -1);
    LPRB_CHECK(log, 0 < cbValue, "0 < cbValue", -1);
    LPRB_CHECK(log, 0 != chDelim, "0 != chDelim", -1);

    // Every lookup searches the whole file, whatever earlier calls read.
    std::fseek(pfSrc, 0, SEEK_SET);
    // The check above sees the int, but the search uses the char: 256 passes as nonzero and
    // becomes '\0' here, in which case the whole line is taken as the key.
    const char delim = static_cast<char>(chDelim);
    const std::string_view key(szKey);

    LineBuffer line;
    ssize_t got;
    // getdelim allocates the buffer and enlarges it as needed, so a line of any length is read
    // whole; LineBuffer frees it on each way out.
    while ((got = ::getdelim(&line.data, &line.capacity, '\n', pfSrc)) != -1) {
        const std::string_view text = LineText(line.data, got);
        size_t pos = 0;
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        if (pos == text.size() || text[pos] == '#' || text[pos] == '\n') continue;

        const size_t keyStart = pos;
        size_t keyEnd = delim == '\0' ? std::string_view::npos : text.find(delim, keyStart);
        if (keyEnd == std::string_view::npos) keyEnd = text.size();
        // Drops blanks between key and delimiter, and the newline when the line has no delimiter.
        // At least one character stays, so a line that begins with the delimiter still has a key.
        while (keyEnd - keyStart > 1 && (IsWhite(text[keyEnd - 1]) || text[keyEnd - 1] == delim))
            --keyEnd;
        // The whole key must match, case included: a lookup of "GATEWAY" passes over
        // "GATEWAYDEV=x".
        if (text.substr(keyStart, keyEnd - keyStart) != key) continue;

        // This line decides. The character after the key is passed over
        // (never beyond the end of the text), then blanks and delimiters.
        size_t valStart = keyEnd < text.size() ? keyEnd + 1 : keyEnd;
        while (valStart < text.size() && (IsBlank(text[valStart]) || text[valStart] == delim))
            ++valStart;
        size_t valEnd = text.size();
        while (valEnd > valStart && IsWhite(text[valEnd - 1])) --valEnd;
        // Quotes go only as a pair around the whole value: "abc" in quotes becomes abc, while a
        // quote at one end alone is kept. A value that is one single quote is its own first and
        // last character and becomes empty.
        if (valEnd > valStart && text[valStart] == '"' && text[valEnd - 1] == '"') {
            if (valEnd - valStart == 1) {
                valEnd = valStart;
            } else {
                ++valStart;
                --valEnd;
            }
        }
        // Counts the closing NUL: a 128-byte buffer takes 127 characters. A longer value is
        // refused, not cut, and szValue is left untouched.
        const size_t need = valEnd - valStart + 1;
        if (need > static_cast<size_t>(cbValue)) {
            // Keeps the size within int for the %d of the message.
            const int needShown =
                need > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(need);
            LPRB_ERR(log, "buffer len %d, requires %d", static_cast<int>(cbValue), needShown);
            return -1;
        }
        std::memcpy(szValue, text.data() + valStart, need - 1);
        szValue[need - 1] = '\0';
        return 1;
    }
    // Absent key: szValue has not been written, so callers must test for 1 before they read it.
    return 0;
}

int32_t LPRBIfaceReadFileKeyValue(const LPRB_LOG *log, const char *szFile, const char *szKey,
                                  char *szValue, int32_t cbValue, int32_t chDelim) noexcept {
    LPRB_CHECK(log, nullptr != szFile, "((void *)0) != szFile", -1);
    LPRB_CHECK(log, nullptr != szKey, "((void *)0) != szKey", -1);
    LPRB_CHECK(log, nullptr != szValue, "((void *)0) != szValue", -1);
    LPRB_CHECK(log, 0 < cbValue, "0 < cbValue", -1);
    LPRB_CHECK(log, 0 != chDelim, "0 != chDelim", -1);

    UniqueFile file = OpenForReading(szFile);
    if (!file) {
        // Saved at once, since the logging call may change errno.
        int err = errno;
        LPRB_ERR(log, "failed to open file %s error:(%d)", szFile, err);
        return -1;
    }
    return LPRBIfaceReadKeyValue(log, file.get(), szKey, szValue, cbValue, chDelim);
}

// ---------------------------------------------------------------- keyfiles

void LPRBIfaceApplyNMKeyfile(const LPRB_LOG *log, FILE *pf, LPRB_NETIF *rgNetIf,
                             int32_t n) noexcept {
    char szValue[kValueSize];
    // The hardware address ties a keyfile to a record; a file without one changes nothing.
    if (LPRBIfaceReadKeyValue(log, pf, "mac-address", szValue, kValueSize, '=') != 1) return;
    unsigned char rgbMac[6];
    if (!ParseMac(szValue, rgbMac)) return;  // not a hardware address: applies to nothing

    LPRB_NETIF *pNetIf = nullptr;
    // The search stops at the first match, so of two records with the same hardware address only
    // the earlier one is configured.
    for (int32_t i = 0; i < n && pNetIf == nullptr; ++i)
        if (std::memcmp(rgNetIf[i].rgbMac, rgbMac, sizeof rgbMac) == 0) pNetIf = &rgNetIf[i];
    if (pNetIf == nullptr) return;

    if (LPRBIfaceReadKeyValue(log, pf, "method", szValue, kValueSize, '=') == 1 &&
        strcasecmp(szValue, "manual") == 0)
        pNetIf->fStatic = 1;

    if (LPRBIfaceReadKeyValue(log, pf, "dns", szValue, kValueSize, '=') == 1) {
        size_t len = std::strlen(szValue);
        // Keyfile lists end in a semicolon, which inet_addr would reject: "A;" has to become "A"
        // before the conversion.
        if (len > 0 && szValue[len - 1] == ';') szValue[len - 1] = '\0';
        uint32_t ul = 0;
        if (ConvertAddress(szValue, &ul)) {
            pNetIf->ulDNS = ul;
            // A server from resolv.conf takes precedence. Without one, the first keyfile that
            // matches a record and has a usable server sets gulDNS, and later ones change only
            // their own record.
            if (gulDNS == kNoDNS) gulDNS = ul;
        }
    }

    ApplyKeyfileGateway(log, pf, pNetIf);
}

int32_t LPRBIfaceReadNMKeyfiles(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t n) noexcept {
    UniqueDir dir(::opendir(LPRB_NM_KEYFILE_DIR));
    if (!dir) return -1;
    while (const dirent *ent = ::readdir(dir.get())) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        char szPath[kPathSize];
        // The slash is needed here because LPRB_NM_KEYFILE_DIR has none at its end, unlike
        // LPRB_IFCFG_DIR.
        if (!BuildPath(szPath, "%s/%s", LPRB_NM_KEYFILE_DIR, ent->d_name)) continue;
        UniqueFile file = OpenForReading(szPath);
        if (!file) continue;
        struct stat st;
        // The type is taken from the open descriptor, so it is that of the very file read next.
        // Directories, FIFOs and devices are passed over.
        if (::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        LPRBIfaceApplyNMKeyfile(log, file.get(), rgNetIf, n);
    }
    return 0;
}

// ---------------------------------------------------------------- ifcfg

int32_t LPRBIfaceReadIfCfg(const LPRB_LOG *log, const char *szIfCfg, LPRB_NETIF *pNetIf) noexcept {
    LPRB_CHECK(log, nullptr != szIfCfg, "((void *)0) != szIfCfg", -1);
    LPRB_CHECK(log, nullptr != pNetIf, "NULL != pNetIf", -1);

    char szValue[kValueSize];
    int32_t r = LPRBIfaceReadFileKeyValue(log, szIfCfg, "BOOTPROTO", szValue, kValueSize, '=');
    // The caller takes -1 as a sign to try the other file name; a file that merely lacks the key
    // gives 0 and goes on.
    if (r == -1) return -1;
    // Other values, or no BOOTPROTO at all, leave fStatic alone, so a record already marked static
    // by a keyfile still has its GATEWAY looked up below.
    if (r == 1 && (strcasecmp(szValue, "none") == 0 || strcasecmp(szValue, "static") == 0))
        pNetIf->fStatic = 1;
    // The gateway of a DHCP interface is not read.
    if (pNetIf->fStatic != 1) return 0;

    r = LPRBIfaceReadFileKeyValue(log, szIfCfg, "GATEWAY", szValue, kValueSize, '=');
    if (r == -1) return -1;
    uint32_t ul = 0;
    // A missing or unusable GATEWAY keeps the gateway found earlier and is not a failure.
    if (r == 1 && ConvertAddress(szValue, &ul)) pNetIf->ulGateway = ul;
    return 0;
}

void LPRBIfaceScanIfCfg(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t n) noexcept {
    for (int32_t i = 0; i < n; ++i) {
        LPRB_NETIF *p = &rgNetIf[i];
        const int nameLen = static_cast<int>(strnlen(p->szName, sizeof p->szName));
        char szPath[kPathSize];
        // Stays -1 when the first path does not fit, which leads on to the second name form just
        // as an unopenable file does.
        int32_t r = -1;
        if (BuildPath(szPath, LPRB_IFCFG_DIR "ifcfg-%.*s", nameLen, p->szName))
            r = LPRBIfaceReadIfCfg(log, szPath, p);
        // The first name was read, so the second is not tried. In the second, a byte 0x0a appears
        // as " a", not "0a".
        if (r == 0) continue;
        // Second name form: each byte in lower-case hex, space-padded to two.
        if (BuildPath(szPath, LPRB_IFCFG_DIR "ifcfg-%.*s-%2x:%2x:%2x:%2x:%2x:%2x", nameLen,
                      p->szName, unsigned{p->rgbMac[0]}, unsigned{p->rgbMac[1]},
                      unsigned{p->rgbMac[2]}, unsigned{p->rgbMac[3]}, unsigned{p->rgbMac[4]},
                      unsigned{p->rgbMac[5]}))
            LPRBIfaceReadIfCfg(log, szPath, p);
    }
}

// ---------------------------------------------------------------- ifupdown

void LPRBIfaceReadInterfaces([[maybe_unused]] const LPRB_LOG *log, FILE *pfSrc, LPRB_NETIF *rgNetIf,
                             int32_t n) noexcept {
    if (pfSrc == nullptr || rgNetIf == nullptr) return;
    // The record that "gateway" lines apply to. It is null before the first "iface" line and after
    // one that names an interface not in the list, so the options of such a stanza are ignored.
    LPRB_NETIF *pStanza = nullptr;
    LineBuffer line;
    ssize_t got;
    while ((got = ::getdelim(&line.data, &line.capacity, '\n', pfSrc)) != -1) {
        const std::string_view text = LineText(line.data, got);
        // Words are separated by blanks; the newline belongs to no word.
        size_t pos = 0;
        // Moves pos past the word it returns; at the end of the line the word is empty. The words
        // point into the line buffer and carry no NUL of their own.
        auto nextWord = [&]() -> std::string_view {
            while (pos < text.size() && IsBlank(text[pos])) ++pos;
            size_t start = pos;
            while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != '\n') ++pos;
            return text.substr(start, pos - start);
        };
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        if (pos == text.size() || text[pos] == '#' || text[pos] == '\n') continue;
        const std::string_view rest = text.substr(pos);

        if (rest.starts_with("iface")) {
            nextWord();  // the keyword
            // For "iface eth0 inet static" the calls return "iface", "eth0", "inet" and "static"
            // in turn, so the order of these statements matters.
            const std::string_view name = nextWord();
            nextWord();  // the address family, not looked at
            const std::string_view method = nextWord();
            pStanza = name.empty() ? nullptr : FindByName(rgNetIf, n, name);
            // The size is tested first because the view has no NUL: it ensures that six characters
            // are there and that a longer word is not matched by its beginning.
            if (pStanza != nullptr && method.size() == 6 &&
                strncasecmp(method.data(), "static", 6) == 0)
                pStanza->fStatic = 1;
        } else if (pStanza != nullptr && rest.starts_with("gateway")) {
            // Steps over the 7 characters of "gateway" so that the next word is the address.
            pos += 7;
            const std::string_view word = nextWord();
            if (word.empty()) continue;
            // The word ends at a blank, a newline or the end of the text:
            // terminate it in place for the conversion.
            line.data[word.data() + word.size() - line.data] = '\0';
            uint32_t ul = 0;
            if (ConvertAddress(word.data(), &ul)) pStanza->ulGateway = ul;
        }
    }
}

// ---------------------------------------------------------------- interface list

int32_t LPRBGetIfListFromFile(const LPRB_LOG *log, FILE *pfSrc, LPRB_NETIF *rgNetIf,
                              int32_t numNetIf, int sock) noexcept {
    // Refuses without a message; LPRBGetIfListLnx and LPRBIfaceInitLnx have already logged a bad
    // argument of theirs.
    if (pfSrc == nullptr || rgNetIf == nullptr || numNetIf < 1 || numNetIf > LPRB_IFACE_MAX)
        return -1;
    char szLine[kProcLineSize];
    // Two heading lines, not looked at.
    for (int i = 0; i < 2; ++i)
        if (std::fgets(szLine, sizeof szLine, pfSrc) == nullptr) break;

    int32_t n = 0;
    while (std::fgets(szLine, sizeof szLine, pfSrc) != nullptr) {
        char *colon = std::strchr(szLine, ':');
        // Also passes over the rest of a line longer than 511 characters, which arrives as a piece
        // of its own, when it holds no colon.
        if (colon == nullptr) continue;
        if (n == numNetIf) break;  // the array is full
        *colon = '\0';
        // Names are padded on the left: "  eth0: 12" gives "eth0", its end being the NUL just put
        // over the colon.
        const char *szName = szLine + std::strspn(szLine, " \t");
        // An interface whose query fails takes no slot, so the records stay contiguous. The query
        // gets the full name, before the cut to kNameMax.
        if (lprb::iface::QueryActive(log, sock, szName) == -1) continue;
        LPRB_NETIF *p = &rgNetIf[n];
        size_t len = strnlen(szName, kNameMax);
        std::memcpy(p->szName, szName, len);
        p->szName[len] = '\0';
        // Only the name and this flag are written; the other members keep what the caller's array
        // held.
        p->fActive = 1;
        ++n;
    }
    // fgets returns null both at the end and on an error. After an error the result is -1, even
    // though some records may be filled.
    return std::ferror(pfSrc) ? -1 : n;
}

namespace {

// The interface list of "/proc/net/dev"; -1 when it cannot be read.
int32_t ListInterfaces(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t numNetIf,
                       int sock) noexcept {
    UniqueFile file = OpenForReading(LPRB_PROC_NET_DEV);
    if (!file) return -1;
    return LPRBGetIfListFromFile(log, file.get(), rgNetIf, numNetIf, sock);
}

}  // namespace

// ---------------------------------------------------------------- exported

extern "C" {

LPRB_API int32_t LPRBGetIfListLnx(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t numNetIf) {
    LPRB_CHECK(log, nullptr != rgNetIf, "((void *)0) != rgNetIf", -1);
    LPRB_CHECK(log, 0 < numNetIf, "0 < numNetIf", -1);
    LPRB_CHECK(log, LPRB_IFACE_MAX >= numNetIf, "LPRB_IFACE_MAX >= numNetIf", -1);

    // The temporary socket owner lives until the end of this full expression, so the socket stays
    // open through the whole listing.
    return ListInterfaces(log, rgNetIf, numNetIf, lprb::iface::OpenQuerySocket().get());
}

LPRB_API int32_t LPRBIfaceInitLnx(const LPRB_LOG *log, LPRB_NETIF *rgNetIf, int32_t numNetIf) {
    LPRB_CHECK(log, nullptr != rgNetIf, "((void *)0) != rgNetIf", -1);
    LPRB_CHECK(log, 0 < numNetIf, "0 < numNetIf", -1);
    LPRB_CHECK(log, LPRB_IFACE_MAX >= numNetIf, "LPRB_IFACE_MAX >= numNetIf", -1);

    // The machine's DNS server: the first "nameserver" line only.
    char szValue[kValueSize];
    // When resolv.conf gives no usable server, gulDNS keeps its value. LPRBIfaceInit therefore
    // sets it to kNoDNS first; a direct caller of this function gets whatever was there before.
    uint32_t ul = 0;
    if (LPRBIfaceReadFileKeyValue(log, LPRB_RESOLV_CONF, "nameserver", szValue, kValueSize, ' ') ==
            1 &&
        ConvertAddress(szValue, &ul))
        gulDNS = ul;

    // Every interface query of this enumeration goes through one socket.
    const UniqueFd sock = lprb::iface::OpenQuerySocket();
    const int32_t n = ListInterfaces(log, rgNetIf, numNetIf, sock.get());
    // With n at -1 neither this loop nor those of the steps below touch a record. A failed
    // settings query clears fActive but keeps the record in the list.
    for (int32_t i = 0; i < n; ++i)
        if (rgNetIf[i].fActive != 0 &&
            lprb::iface::QueryNetSetting(log, sock.get(), &rgNetIf[i]) == -1)
            rgNetIf[i].fActive = 0;

    // Has to follow the settings queries: keyfiles are matched by hardware address, which the
    // listing does not fill in.
    LPRBIfaceReadNMKeyfiles(log, rgNetIf, n);

    // Opened only to learn whether the directory is there. If it is, the ifupdown file is not
    // read, even when no ifcfg file matches.
    UniqueDir ifcfg(::opendir(LPRB_IFCFG_DIR));
    if (ifcfg) {
        LPRBIfaceScanIfCfg(log, rgNetIf, n);
    } else {
        UniqueFile interfaces = OpenForReading(LPRB_IFUPDOWN_FILE);
        if (interfaces) LPRBIfaceReadInterfaces(log, interfaces.get(), rgNetIf, n);
    }
    // The number of records listed, inactive ones included, or -1 when the list could not be read;
    // trouble with a configuration file does not change it.
    return n;
}

}  // extern "C"
