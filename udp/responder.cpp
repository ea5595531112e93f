// The event-loop responder: answers each query with the host's record,
// out of the interface the query arrived on only.
//
// Per interface: an answer goes out after a random delay (so that many
// hosts do not answer at the same instant) and never sooner than
// kMinSpacingMs after the previous answer on that interface, which caps the
// rate whatever arrives. A querier sends one copy of its query per
// interface plus one more, and every querier on the link hears a broadcast
// answer, so the queries that arrive while an answer is pending share it. A
// query that comes more than kSameQueryMs after the one the pending answer
// serves is a repeat (its asker may have lost an answer): one more answer
// follows. Answers are broadcast on the link; no address is ever taken from
// a received packet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "discovery_internal.h"
#include "lanprobe.h"
#include "log_internal.h"
#include "packet_internal.h"
#include "settings_internal.h"

namespace {

constexpr char kLogSource[] = "responder";

constexpr int64_t kMinDelayMs = 20;
constexpr int64_t kMaxDelayMs = 500;
constexpr int64_t kMinSpacingMs = 250;  // at most 4 answers a second per interface
constexpr int64_t kSameQueryMs = 100;   // copies of one query arrive within this
constexpr int64_t kRefreshMs = 1000;    // interface list looked at again at most this often
constexpr int32_t kMaxFields = 64;      // the packet reader refuses more
constexpr int64_t kNever = -1;
constexpr int kAnswerReceiveBuffer = 1;  // the kernel rounds it up to its minimum
static_assert(kMinDelayMs < kMaxDelayMs && kSameQueryMs < kMinSpacingMs);

// Settings: a nonce lives this long by default, this many requests per
// second and interface are looked at, a refusal is logged at most once a
// second. A reply adds the reply, nonce and tag fields to an answer.
constexpr int32_t kDefaultNonceMs = 30000;
constexpr int32_t kDefaultSettingsPerSecond = 8;
constexpr int64_t kSettingsWindowMs = 1000;
constexpr int64_t kFailLogMs = 1000;
constexpr int32_t kSettingsFields = 3;
constexpr size_t kSettingsBytes = lprb::settings::kNonceFieldSize + 2 +
                                  lprb::settings::kReplyFixed + LPRB_REASON_MAX - 1 +
                                  lprb::settings::kTagFieldSize;

// What one interface has pending and when it last answered.
struct IfaceState {
    int32_t nIndex;
    int64_t due;                 // ms when the pending answer goes out; kNever = none
    int64_t scheduledAt;         // arrival of the query the pending answer serves
    int64_t last;                // ms of the last answer; kNever = none yet
    bool fAgain;                 // one more answer after the pending one
    int64_t settingsWindow = 0;  // start of the current second of the settings cap
    int32_t nSettings = 0;       // requests looked at in it
};

}  // namespace

struct LPRB_RESPONDER {
    lprb::UniqueFd fdListen;
    lprb::UniqueFd fdAnswer;  // empty: answers leave from fdListen
    uint16_t usListenPort = 0;
    uint16_t usAnswerPort = 0;
    bool fAllIfaces = true;
    LPRB_PFN_QUERY pfnQuery = nullptr;
    void *pUser = nullptr;
    const LPRB_LOG *pLog = nullptr;
    lprb::disc::NetifTable ifaces;
    lprb::disc::HeapArray<IfaceState> state;  // one per chosen interface, same order
    int64_t lastRefresh = 0;
    lprb::disc::Batch batch;
    lprb::disc::HeapArray<unsigned char> packet;
    uint64_t rng = 0;
    LPRB_STATS stats{};
    LPRB_NASINFO rec{};  // the record answered with
    LPRB_SEND send{};    // its field ids; pnasInfo points at rec
    LPRB_NASINFO scratch{};
    LPRB_NASINFO query{};                // the query being answered
    lprb::packet::Written queryWritten;  // what its decoding wrote in query
    int32_t nFields = 0;                 // fields of an answer (0x7c included)
    size_t cbAnswer = 0;                 // its bytes

    // Settings: the handler, the tag function, the nonce handed out.
    LPRB_PFN_SETTINGS pfnSettings = nullptr;
    void *pSettingsUser = nullptr;
    LPRB_PFN_TAG pfnTag = nullptr;
    void *pTagUser = nullptr;
    int64_t nonceMs = kDefaultNonceMs;
    int32_t nSettingsPerSecond = kDefaultSettingsPerSecond;
    unsigned char rgbNonce[LPRB_NONCE_SIZE]{};
    int64_t nonceIssued = 0;
    bool fNonce = false;  // rgbNonce holds one not yet spent
    LPRB_SETTINGS_STATS settingsStats{};
    int64_t lastFailLog = -1;
    uint64_t nFailUnlogged = 0;
    LPRB_NASINFO request{};  // the signed part of a settings request
};

namespace {

using lprb::disc::Netif;

int AnswerFd(const LPRB_RESPONDER &r) noexcept {
    return r.fdAnswer ? r.fdAnswer.get() : r.fdListen.get();
}

// xorshift64*: the delays need spread, not secrecy.
uint64_t NextRandom(uint64_t *pState) noexcept {
    uint64_t x = *pState;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *pState = x;
    return x * 0x2545F4914F6CDD1DULL;
}

bool HasText(const char *sz) noexcept { return sz[0] != '\0'; }

bool HasBytes(const unsigned char *p, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return true;
    return false;
}

bool ArrayHasText(const LPRB_NASINFO &rec, const char (*rg)[LPRB_ARRAY_ELEM_SIZE]) noexcept {
    const uint32_t n = rec.ulArrayCount < LPRB_ARRAY_ELEMS ? rec.ulArrayCount : LPRB_ARRAY_ELEMS;
    for (uint32_t i = 0; i < n; ++i)
        if (rg[i][0] != '\0') return true;
    return false;
}

// Ids that carry a member another id already carries: the id sent for that
// member is the other one (0x2a sends the long text in pieces; the 0x2x
// integers are the same members in the stored byte order; 0x20, 0x21, 0x29
// stand for 0x10, 0x11, 0x19 in a network-settings record).
constexpr uint32_t kAliasIds[] = {0x1a, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                  0x26, 0x27, 0x29, 0x2b, 0xb1, 0xb9};
constexpr bool IsAlias(uint32_t id) {
    for (uint32_t a : kAliasIds)
        if (a == id) return true;
    return false;
}
static_assert(IsAlias(0x1a) && !IsAlias(0x2a) && !IsAlias(0x10));

// The send list of a record's non-empty members: 0x01 and 0xa4 first (and
// 0x20, 0x21, 0x29 for a network-settings record), then the rest in id
// order; never 0x7c, which each answer sets for its interface.
void DefaultIds(const LPRB_NASINFO &rec, LPRB_SEND *pSend) noexcept {
    const bool fNetSetting = rec.ulPktType == 3;
    pSend->nPktID = 0;
    auto add = [pSend](uint32_t id) { pSend->rgPktID[pSend->nPktID++] = id; };
    add(0x01);
    add(0xa4);
    if (fNetSetting) {
        add(0x20);
        add(0x21);
        add(0x29);
    }
    const auto *base = reinterpret_cast<const unsigned char *>(&rec);
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
        const uint32_t id = row.ulPktID;
        if (id == 0x01 || id == 0xa4 || id == lprb::disc::kMacFieldId || IsAlias(id)) continue;
        if (fNetSetting && (id == 0x10 || id == 0x11 || id == 0x19)) continue;
        bool fSend = false;
        switch (row.ulType) {
            case FIELD_STRING:
                fSend = HasText(reinterpret_cast<const char *>(base + row.ulOffset));
                break;
            case FIELD_INTEGER:
                fSend = HasBytes(base + row.ulOffset, row.ulSize);
                break;
            case FIELD_ARRAY:
                fSend = ArrayHasText(rec, reinterpret_cast<const char(*)[LPRB_ARRAY_ELEM_SIZE]>(
                                              base + row.ulOffset));
                break;
            default:
                break;
        }
        // A service bitmap travels as both of its words.
        if (id == 0xb0) fSend = rec.rgullServSupp[0] != 0 || rec.rgullServSupp[1] != 0;
        if (id == 0xb8) fSend = rec.rgullServRun[0] != 0 || rec.rgullServRun[1] != 0;
        if (!fSend) continue;
        add(id);
        if (id == 0xb0 || id == 0xb8) add(id + 1);
    }
}

// The fields of a packet the writer built (header already checked by it).
int32_t CountFields(std::span<const unsigned char> packet) noexcept {
    int32_t n = 0;
    for (size_t at = LPRBHeaderSize; at < packet.size();) {
        ++n;
        if (at + 1 >= packet.size()) break;
        at += 2 + packet[at + 1];
    }
    return n;
}

// Takes the record and its send list, after checking that every answer
// will be a packet the reader accepts. 0 or LPRB_E_INVAL / LPRB_E_ENCODE;
// nothing changes on failure.
int32_t TakeRecord(LPRB_RESPONDER &r, const LPRB_NASINFO *pnasInfo,
                   const LPRB_SEND *plprbSend) noexcept {
    const LPRB_LOG *log = r.pLog;
    LPRB_SEND send;
    std::memset(&send, 0, sizeof send);
    if (plprbSend != nullptr) {
        if (plprbSend->nPktID <= 0 || plprbSend->nPktID >= LPRB_SEND_PKTID_MAX) {
            LPRB_ERR(log, "Invaild Argument (%s)=[%d]\n",
                     "0 < plprbSend->nPktID < LPRB_SEND_PKTID_MAX", 0);
            return plprbSend->nPktID <= 0 ? LPRB_E_INVAL : LPRB_E_ENCODE;
        }
        send.nPktID = plprbSend->nPktID;
        std::memcpy(send.rgPktID, plprbSend->rgPktID,
                    sizeof send.rgPktID[0] * static_cast<size_t>(send.nPktID));
    } else {
        DefaultIds(*pnasInfo, &send);
    }
    send.pnasInfo = const_cast<LPRB_NASINFO *>(pnasInfo);

    unsigned char *buf = r.packet.data();
    int32_t cbBuf = static_cast<int32_t>(r.packet.size());
    const int32_t len =
        lprb::disc::WriteWithMac(log, send, "00:00:00:00:00:00", &r.scratch, &buf, &cbBuf);
    if (len <= 0) {
        LPRB_ERR(log, "the record does not fit one packet of %d bytes\n", LPRB_PKT_MAX);
        return LPRB_E_ENCODE;
    }
    const int32_t nFields = CountFields({buf, static_cast<size_t>(len)});
    if (nFields > kMaxFields) {
        LPRB_ERR(log, "the record needs %d fields, receivers accept at most %d\n",
                 static_cast<int>(nFields), static_cast<int>(kMaxFields));
        return LPRB_E_ENCODE;
    }
    if (r.pfnSettings != nullptr && (nFields + kSettingsFields > kMaxFields ||
                                     static_cast<size_t>(len) + kSettingsBytes > LPRB_PKT_MAX)) {
        LPRB_ERR(log, "the record leaves no room for the settings fields of a reply\n");
        return LPRB_E_ENCODE;
    }
    r.nFields = nFields;
    r.cbAnswer = static_cast<size_t>(len);
    r.rec = *pnasInfo;
    r.send = send;
    r.send.pnasInfo = &r.rec;
    return 0;
}

// Rebuilds "every interface", keeping the state of the interfaces that stay.
// Allocates; on failure the old table stays.
int32_t Refresh(LPRB_RESPONDER &r, int64_t now) noexcept {
    r.lastRefresh = now;
    lprb::disc::NetifTable table;
    if (const int32_t rc = lprb::disc::BuildNetifTable(r.pLog, nullptr, 0, &table); rc != 0)
        return rc;
    lprb::disc::HeapArray<IfaceState> state(table.nChosen);
    if (state.data() == nullptr) return LPRB_E_NOMEM;
    for (size_t i = 0; i < table.nChosen; ++i) {
        state[i] = IfaceState{table.chosen[i].nIndex, kNever, 0, kNever, false};
        for (size_t j = 0; j < r.ifaces.nChosen; ++j)
            if (r.state[j].nIndex == state[i].nIndex) state[i] = r.state[j];
    }
    r.ifaces = static_cast<lprb::disc::NetifTable &&>(table);
    r.state = static_cast<lprb::disc::HeapArray<IfaceState> &&>(state);
    return 0;
}

int32_t StateIndex(const LPRB_RESPONDER &r, int32_t nIfIndex) noexcept {
    for (size_t i = 0; i < r.ifaces.nChosen; ++i)
        if (r.state[i].nIndex == nIfIndex) return static_cast<int32_t>(i);
    return -1;
}

void Schedule(LPRB_RESPONDER &r, IfaceState &s, int64_t now) noexcept {
    const int64_t delay =
        kMinDelayMs + static_cast<int64_t>(NextRandom(&r.rng) %
                                           static_cast<uint64_t>(kMaxDelayMs - kMinDelayMs + 1));
    int64_t at = now + delay;
    if (s.last != kNever && at < s.last + kMinSpacingMs) at = s.last + kMinSpacingMs;
    s.due = at;
    s.scheduledAt = now;
}

void OnQuery(LPRB_RESPONDER &r, IfaceState &s, int64_t now) noexcept {
    if (s.due != kNever) {
        if (now - s.scheduledAt > kSameQueryMs) s.fAgain = true;
        return;
    }
    Schedule(r, s, now);
}

// A fresh nonce: 16 bytes from getrandom, or from the delay generator and
// the clock when it has none to give (a nonce needs to be new, not secret).
void NewNonce(LPRB_RESPONDER &r, int64_t now) noexcept {
    if (::getrandom(r.rgbNonce, sizeof r.rgbNonce, GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof r.rgbNonce)) {
        for (size_t i = 0; i < sizeof r.rgbNonce; i += 8) {
            const uint64_t x = NextRandom(&r.rng) ^ static_cast<uint64_t>(now);
            std::memcpy(r.rgbNonce + i, &x, 8);
        }
    }
    r.nonceIssued = now;
    r.fNonce = true;
}

// The nonce answers carry: the current one, or a new one once it expired.
const unsigned char *CurrentNonce(LPRB_RESPONDER &r, int64_t now) noexcept {
    if (!r.fNonce || now - r.nonceIssued > r.nonceMs) NewNonce(r, now);
    return r.rgbNonce;
}

// The record for one interface, with the nonce when settings are taken.
// The packet length, or 0.
size_t WriteAnswer(LPRB_RESPONDER &r, const Netif &netif, int64_t now) noexcept {
    unsigned char *buf = r.packet.data();
    int32_t cbBuf = static_cast<int32_t>(r.packet.size());
    const int32_t len =
        lprb::disc::WriteWithMac(r.pLog, r.send, netif.szMac, &r.scratch, &buf, &cbBuf);
    if (len <= 0) return 0;
    size_t cb = static_cast<size_t>(len);
    if (r.pfnSettings != nullptr)
        (void)lprb::settings::Append(buf, r.packet.size(), &cb, LPRB_SETTINGS_NONCE_ID,
                                     {CurrentNonce(r, now), LPRB_NONCE_SIZE});
    return cb;
}

// Sends the record out of one interface now. True when it went.
bool SendAnswer(LPRB_RESPONDER &r, size_t i) noexcept {
    const Netif &netif = r.ifaces.chosen[i];
    const size_t len = WriteAnswer(r, netif, lprb::disc::NowMs());
    int err = EMSGSIZE;
    if (len > 0)
        err = lprb::disc::SendOutOf(AnswerFd(r), netif, htonl(INADDR_BROADCAST), r.usAnswerPort,
                                    {r.packet.data(), len});
    if (err == 0) {
        ++r.stats.ullSent;
        return true;
    }
    ++r.stats.ullSendFailed;
    LPRB_ERR(r.pLog, "answer not sent out of %s: %d [%s]\n", netif.szName, err, std::strerror(err));
    return false;
}

// Sends every answer that is due; the number sent.
int32_t SendDue(LPRB_RESPONDER &r, int64_t now) noexcept {
    int32_t nSent = 0;
    for (size_t i = 0; i < r.ifaces.nChosen; ++i) {
        IfaceState &s = r.state[i];
        if (s.due == kNever || s.due > now) continue;
        if (SendAnswer(r, i)) ++nSent;
        // The spacing counts from when the answer left, not from when the
        // pass began: a slow pass must not bring the next answer closer.
        s.last = lprb::disc::NowMs();
        s.due = kNever;
        if (s.fAgain) {
            s.fAgain = false;
            Schedule(r, s, now);
        }
    }
    return nSent;
}

// A refused settings request, at level 2 with its sender, at most once a
// second (the lines left out are counted in the next one).
void SettingsRefused(LPRB_RESPONDER &r, const lprb::disc::Batch::View &v, const Netif &netif,
                     const char *szWhy, int64_t now) noexcept {
    if (!lprb::LogEnabled(r.pLog, LPRB_LOG_DEBUG)) return;
    if (r.lastFailLog >= 0 && now - r.lastFailLog < kFailLogMs) {
        ++r.nFailUnlogged;
        return;
    }
    char szAddr[INET_ADDRSTRLEN] = "?";
    (void)::inet_ntop(AF_INET, &v.ulAddr, szAddr, sizeof szAddr);
    LPRB_DBG(r.pLog, "settings request from %s:%u on %.16s refused: %s (%llu more not logged)\n",
             szAddr, static_cast<unsigned>(v.usPort), netif.szName, szWhy,
             static_cast<unsigned long long>(r.nFailUnlogged));
    r.lastFailLog = now;
    r.nFailUnlogged = 0;
}

bool SameMac(const char *a, const char *b) noexcept {
    for (size_t i = 0; i < lprb::disc::kMacTextLength; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'F') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'F') y = static_cast<char>(y - 'A' + 'a');
        if (x != y || x == '\0') return false;
    }
    return a[lprb::disc::kMacTextLength] == '\0';
}

// The reply to an authenticated request, sent at once out of its arrival
// interface: the record answered with from now on, the status with the
// request's nonce and the reason, the next nonce, and the tag.
void SendReply(LPRB_RESPONDER &r, size_t i, uint32_t ulStatus, const unsigned char *pbUsed,
               const char *szReason, int64_t now) noexcept {
    const Netif &netif = r.ifaces.chosen[i];
    unsigned char *buf = r.packet.data();
    int32_t cbBuf = static_cast<int32_t>(r.packet.size());
    const int32_t len =
        lprb::disc::WriteWithMac(r.pLog, r.send, netif.szMac, &r.scratch, &buf, &cbBuf);
    unsigned char reply[lprb::settings::kReplyFixed + LPRB_REASON_MAX - 1];
    reply[0] = static_cast<unsigned char>(ulStatus);
    std::memcpy(reply + 1, pbUsed, LPRB_NONCE_SIZE);
    const size_t nReason = strnlen(szReason, LPRB_REASON_MAX - 1);
    std::memcpy(reply + lprb::settings::kReplyFixed, szReason, nReason);
    size_t cb = len > 0 ? static_cast<size_t>(len) : 0;
    const size_t cap = r.packet.size();
    int err = EMSGSIZE;
    if (cb > 0 &&
        lprb::settings::Append(buf, cap, &cb, LPRB_SETTINGS_REPLY_ID,
                               {reply, lprb::settings::kReplyFixed + nReason}) &&
        lprb::settings::Append(buf, cap, &cb, LPRB_SETTINGS_NONCE_ID,
                               {CurrentNonce(r, now), LPRB_NONCE_SIZE}) &&
        lprb::settings::AppendTag(buf, cap, &cb, r.pfnTag, r.pTagUser))
        err = lprb::disc::SendOutOf(AnswerFd(r), netif, htonl(INADDR_BROADCAST), r.usAnswerPort,
                                    {buf, cb});
    r.state[i].last = lprb::disc::NowMs();
    if (err == 0) {
        ++r.stats.ullSent;
        return;
    }
    ++r.stats.ullSendFailed;
    LPRB_ERR(r.pLog, "settings reply not sent out of %s: %d [%s]\n", netif.szName, err,
             std::strerror(err));
}

// A settings request (packet type 3, decoded into r.query) that arrived on
// chosen interface i. Requests for another MAC are not this host's business.
void OnSettings(LPRB_RESPONDER &r, const lprb::disc::Batch::View &v, size_t i,
                int64_t now) noexcept {
    const Netif &netif = r.ifaces.chosen[i];
    if (!SameMac(r.query.szMacAddr, netif.szMac)) {
        ++r.stats.ullIgnored;
        return;
    }
    LPRB_SETTINGS_STATS &ss = r.settingsStats;
    ++ss.ullRequests;
    IfaceState &s = r.state[i];
    if (now - s.settingsWindow >= kSettingsWindowMs) {
        s.settingsWindow = now;
        s.nSettings = 0;
    }
    if (s.nSettings >= r.nSettingsPerSecond) {
        ++ss.ullCapped;
        SettingsRefused(r, v, netif, "over the rate cap", now);
        return;
    }
    ++s.nSettings;
    if (r.pfnSettings == nullptr) {
        ++ss.ullNoHandler;
        SettingsRefused(r, v, netif, "this host takes no settings", now);
        return;
    }
    LPRB_SETTINGS_AUTH auth;
    lprb::settings::Read(v.bytes, &auth);
    if (auth.fTag == 0) {
        ++ss.ullUntagged;
        SettingsRefused(r, v, netif, "no tag", now);
        return;
    }
    if (auth.fNonce == 0 || !r.fNonce || now - r.nonceIssued > r.nonceMs ||
        !lprb::settings::SameBytes(auth.rgbNonce, r.rgbNonce, LPRB_NONCE_SIZE)) {
        ++ss.ullStaleNonce;
        SettingsRefused(r, v, netif, "no current nonce (replayed, expired or never handed out)",
                        now);
        return;
    }
    if (lprb::settings::Verify(v.bytes, r.pfnTag, r.pTagUser) != 1) {
        ++ss.ullBadTag;
        SettingsRefused(r, v, netif, "the tag does not match", now);
        return;
    }
    // The handler sees only what the tag covers.
    const size_t cbSettings = lprb::settings::DictionaryLength(v.bytes.first(auth.cbSigned));
    if (LPRBPacketRead(nullptr, v.bytes.data(), static_cast<int32_t>(cbSettings), &r.request) <=
            0 ||
        r.request.ulPktType != 3) {
        ++ss.ullBadTag;
        SettingsRefused(r, v, netif, "the tagged bytes are not a settings request", now);
        return;
    }
    // Spent, whatever the handler decides: the reply hands out the next one.
    unsigned char used[LPRB_NONCE_SIZE];
    std::memcpy(used, r.rgbNonce, sizeof used);
    NewNonce(r, now);

    LPRB_SOURCE source;
    std::memset(&source, 0, sizeof source);
    source.ulAddr = v.ulAddr;
    source.usPort = v.usPort;
    source.nIfIndex = v.nIfIndex;
    std::memcpy(source.szIfName, netif.szName, sizeof source.szIfName);
    LPRB_SETTINGS_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    const int32_t verdict = r.pfnSettings(r.pSettingsUser, &r.request, &source, &answer);
    answer.szReason[LPRB_REASON_MAX - 1] = '\0';
    uint32_t status = LPRB_SETTINGS_REFUSED;
    const char *szReason = answer.szReason;
    if (verdict == 1) {
        if (answer.pnasInfo == nullptr)
            szReason = "the host gave no record";
        else if (TakeRecord(r, answer.pnasInfo, answer.plprbSend) != 0)
            szReason = "the new record does not fit a reply";
        else
            status = LPRB_SETTINGS_APPLIED;
    }
    if (status == LPRB_SETTINGS_APPLIED) {
        ++ss.ullAccepted;
        szReason = "";
    } else {
        ++ss.ullRefused;
    }
    // The handler may have taken long: the reply names the nonce current now.
    SendReply(r, i, status, used, szReason, lprb::disc::NowMs());
}

// The socket answers leave from: bound to the client port (where answers
// have always come from) beside any scanner or daemon listening there, and
// connected to 127.0.0.1, so that the kernel never hands it a datagram that
// a listener on that port is waiting for. Empty when that cannot be had.
lprb::UniqueFd OpenAnswerSocket(const LPRB_LOG *log, uint16_t usAnswerPort) noexcept {
    lprb::UniqueFd fd;
    if (lprb::disc::OpenBoundSocket(nullptr, htonl(INADDR_ANY), LPRB_CLIENT_PORT, true, &fd) != 0)
        return {};
    const int rcvbuf = kAnswerReceiveBuffer;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(usAnswerPort);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        const int err = errno;
        LPRB_DBG(log, "answer socket not connected: %d [%s]\n", err, std::strerror(err));
        return {};
    }
    return fd;
}

}  // namespace

extern "C" {

LPRB_API void LPRBResponderOptsInit(LPRB_RESPONDER_OPTS *pOpts) {
    if (pOpts == nullptr) return;
    std::memset(pOpts, 0, sizeof *pOpts);
    pOpts->usListenPort = LPRB_QUERY_PORT;
    pOpts->usAnswerPort = LPRB_CLIENT_PORT;
    pOpts->fdSocket = -1;
}

LPRB_API int32_t LPRBResponderOpen(LPRB_RESPONDER **ppResp, const LPRB_RESPONDER_OPTS *pOpts) {
    if (pOpts == nullptr) return LPRB_E_INVAL;
    const LPRB_LOG *log = pOpts->pLog;
    LPRB_CHECK(log, ppResp != nullptr, "NULL != ppResp", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->pnasInfo != nullptr, "NULL != pOpts->pnasInfo", LPRB_E_INVAL);
    LPRB_CHECK(log, lprb::disc::NamesValid(pOpts->rgszIfName, pOpts->nIfName),
               "valid pOpts->rgszIfName, pOpts->nIfName", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->fdSocket >= -1, "-1 <= pOpts->fdSocket", LPRB_E_INVAL);

    LPRB_RESPONDER *r = new (std::nothrow) LPRB_RESPONDER;
    if (r == nullptr) return LPRB_E_NOMEM;
    r->fAllIfaces = pOpts->nIfName == 0;
    r->pfnQuery = pOpts->pfnQuery;
    r->pUser = pOpts->pUser;
    r->pLog = log;
    r->usAnswerPort = pOpts->usAnswerPort != 0 ? pOpts->usAnswerPort : LPRB_CLIENT_PORT;
    r->rng = lprb::disc::RandomSeed() | 1;
    r->packet = lprb::disc::HeapArray<unsigned char>(LPRB_PKT_MAX);
    const int64_t now = lprb::disc::NowMs();
    r->lastRefresh = now;

    int32_t rc = 0;
    if (!r->batch.Allocate() || r->packet.data() == nullptr) rc = LPRB_E_NOMEM;
    if (rc == 0) rc = TakeRecord(*r, pOpts->pnasInfo, pOpts->plprbSend);
    if (rc == 0)
        rc = lprb::disc::BuildNetifTable(log, pOpts->rgszIfName, pOpts->nIfName, &r->ifaces);
    if (rc == 0) {
        r->state = lprb::disc::HeapArray<IfaceState>(r->ifaces.nChosen);
        if (r->state.data() == nullptr) rc = LPRB_E_NOMEM;
        for (size_t i = 0; rc == 0 && i < r->ifaces.nChosen; ++i)
            r->state[i] = IfaceState{r->ifaces.chosen[i].nIndex, kNever, 0, kNever, false};
    }
    if (rc == 0) {
        // No SO_REUSEADDR: a second responder on this port and host fails
        // here instead of answering with the same interface MACs.
        if (pOpts->fdSocket >= 0) {
            rc = lprb::disc::AdoptSocket(log, pOpts->fdSocket);
        } else {
            const uint16_t port = pOpts->usListenPort != 0 ? pOpts->usListenPort : LPRB_QUERY_PORT;
            rc = lprb::disc::OpenBoundSocket(log, htonl(INADDR_ANY), port, false, &r->fdListen);
        }
    }
    if (rc != 0) {
        delete r;
        return rc;
    }
    if (pOpts->fdSocket >= 0) r->fdListen.reset(pOpts->fdSocket);
    r->usListenPort = lprb::disc::BoundPort(r->fdListen.get());
    r->fdAnswer = OpenAnswerSocket(log, r->usAnswerPort);
    if (!r->fdAnswer)
        LPRB_ERR(log, "UDP port %u is not free to answer from; answers leave from port %u\n",
                 static_cast<unsigned>(LPRB_CLIENT_PORT), static_cast<unsigned>(r->usListenPort));
    *ppResp = r;
    return 0;
}

LPRB_API int32_t LPRBResponderFd(const LPRB_RESPONDER *pResp) {
    if (pResp == nullptr || !pResp->fdListen) return LPRB_E_INVAL;
    return pResp->fdListen.get();
}

LPRB_API int32_t LPRBResponderProcess(LPRB_RESPONDER *pResp) {
    if (pResp == nullptr || !pResp->fdListen) return LPRB_E_INVAL;
    LPRB_RESPONDER &r = *pResp;
    for (int32_t b = 0; b < lprb::disc::Batch::kMaxBatchesPerProcess; ++b) {
        const int n = r.batch.Receive(r.fdListen.get());
        if (n < 0) {
            const int err = errno;
            LPRB_DBG(r.pLog, "recvmmsg error: %d [%s]\n", err, std::strerror(err));
            const int32_t nSent = SendDue(r, lprb::disc::NowMs());
            return nSent > 0 ? nSent : LPRB_E_RECV;
        }
        const int64_t now = lprb::disc::NowMs();
        for (int i = 0; i < n; ++i) {
            const lprb::disc::Batch::View v = r.batch.At(static_cast<size_t>(i));
            ++r.stats.ullDatagrams;
            if (v.fTruncated) {
                ++r.stats.ullIgnored;
                continue;
            }
            // As LPRBPacketRead, clearing only what the previous query wrote.
            // The settings fields that may end it are not the reader's.
            const size_t cbDict = lprb::settings::DictionaryLength(v.bytes);
            if (lprb::packet::ReadReusing(r.pLog, v.bytes.data(), static_cast<int32_t>(cbDict),
                                          &r.query, &r.queryWritten) <= 0 ||
                (r.query.ulPktType != 1 && r.query.ulPktType != 3)) {
                ++r.stats.ullBad;
                continue;
            }
            int32_t at = StateIndex(r, v.nIfIndex);
            if (at < 0 && r.fAllIfaces && v.nIfIndex > 0 && now - r.lastRefresh >= kRefreshMs) {
                (void)Refresh(r, now);
                at = StateIndex(r, v.nIfIndex);
            }
            if (at < 0) {
                ++r.stats.ullIgnored;
                continue;
            }
            if (r.query.ulPktType == 3) {
                OnSettings(r, v, static_cast<size_t>(at), now);
                continue;
            }
            ++r.stats.ullRecords;
            if (r.pfnQuery != nullptr) {
                LPRB_SOURCE source;
                std::memset(&source, 0, sizeof source);
                source.ulAddr = v.ulAddr;
                source.usPort = v.usPort;
                source.nIfIndex = v.nIfIndex;
                std::memcpy(source.szIfName, r.ifaces.chosen[static_cast<size_t>(at)].szName,
                            sizeof source.szIfName);
                r.pfnQuery(r.pUser, &r.query, &source);
            }
            OnQuery(r, r.state[static_cast<size_t>(at)], now);
        }
        if (static_cast<size_t>(n) < lprb::disc::Batch::kDatagrams) break;
    }
    return SendDue(r, lprb::disc::NowMs());
}

LPRB_API int32_t LPRBResponderTimeout(const LPRB_RESPONDER *pResp) {
    // LPRB_E_INVAL is -1, "nothing due": a loop that asks a null responder
    // is not told to wake.
    if (pResp == nullptr || !pResp->fdListen) return LPRB_E_INVAL;
    const int64_t now = lprb::disc::NowMs();
    int64_t next = kNever;
    for (size_t i = 0; i < pResp->ifaces.nChosen; ++i) {
        const IfaceState &s = pResp->state[i];
        if (s.due == kNever) continue;
        const int64_t wait = s.due > now ? s.due - now : 0;
        if (next == kNever || wait < next) next = wait;
    }
    return static_cast<int32_t>(next);
}

LPRB_API int32_t LPRBResponderSetRecord(LPRB_RESPONDER *pResp, const LPRB_NASINFO *pnasInfo,
                                        const LPRB_SEND *plprbSend) {
    if (pResp == nullptr || !pResp->fdListen) return LPRB_E_INVAL;
    LPRB_CHECK(pResp->pLog, pnasInfo != nullptr, "NULL != pnasInfo", LPRB_E_INVAL);
    return TakeRecord(*pResp, pnasInfo, plprbSend);
}

LPRB_API int32_t LPRBResponderAnnounce(LPRB_RESPONDER *pResp) {
    if (pResp == nullptr || !pResp->fdListen) return LPRB_E_INVAL;
    LPRB_RESPONDER &r = *pResp;
    if (r.fAllIfaces) (void)Refresh(r, lprb::disc::NowMs());
    // After the refresh, which may take a while on a busy host.
    const int64_t now = lprb::disc::NowMs();
    int32_t nSent = 0;
    for (size_t i = 0; i < r.ifaces.nChosen; ++i) {
        IfaceState &s = r.state[i];
        if (s.due != kNever) continue;  // the pending answer serves
        if (s.last == kNever || now - s.last >= kMinSpacingMs) {
            if (SendAnswer(r, i)) ++nSent;
            s.last = lprb::disc::NowMs();
        } else {
            s.due = s.last + kMinSpacingMs;
            s.scheduledAt = now;
        }
    }
    return nSent;
}

LPRB_API int32_t LPRBResponderIface(const LPRB_RESPONDER *pResp, int32_t i, LPRB_SOURCE *pSource) {
    if (pResp == nullptr || !pResp->fdListen) return LPRB_E_INVAL;
    const int32_t n = static_cast<int32_t>(pResp->ifaces.nChosen);
    if (pSource == nullptr) return n;
    if (i < 0 || i >= n) return LPRB_E_INVAL;
    lprb::disc::FillSource(pResp->ifaces.chosen[static_cast<size_t>(i)], pSource);
    pSource->usPort = pResp->usListenPort;
    return n;
}

LPRB_API int32_t LPRBResponderStats(const LPRB_RESPONDER *pResp, LPRB_STATS *pStats) {
    if (pResp == nullptr || pStats == nullptr) return LPRB_E_INVAL;
    *pStats = pResp->stats;
    return 0;
}

LPRB_API int32_t LPRBResponderSetSettings(LPRB_RESPONDER *pResp, LPRB_PFN_SETTINGS pfnSettings,
                                          void *pUser, LPRB_PFN_TAG pfnTag, void *pTagUser,
                                          int32_t nNonceMs, int32_t nPerSecond) {
    if (pResp == nullptr || !pResp->fdListen) return LPRB_E_INVAL;
    LPRB_RESPONDER &r = *pResp;
    LPRB_CHECK(r.pLog, pfnSettings == nullptr || pfnTag != nullptr,
               "NULL == pfnSettings || NULL != pfnTag", LPRB_E_INVAL);
    LPRB_CHECK(r.pLog, nNonceMs >= 0, "0 <= nNonceMs", LPRB_E_INVAL);
    LPRB_CHECK(r.pLog, nPerSecond >= 0, "0 <= nPerSecond", LPRB_E_INVAL);
    if (pfnSettings != nullptr &&
        (r.nFields + kSettingsFields > kMaxFields || r.cbAnswer + kSettingsBytes > LPRB_PKT_MAX)) {
        LPRB_ERR(r.pLog, "the record leaves no room for the settings fields of a reply\n");
        return LPRB_E_ENCODE;
    }
    r.pfnSettings = pfnSettings;
    r.pSettingsUser = pUser;
    r.pfnTag = pfnSettings != nullptr ? pfnTag : nullptr;
    r.pTagUser = pTagUser;
    r.nonceMs = nNonceMs != 0 ? nNonceMs : kDefaultNonceMs;
    r.nSettingsPerSecond = nPerSecond != 0 ? nPerSecond : kDefaultSettingsPerSecond;
    r.fNonce = false;  // a nonce handed out before does not carry over
    return 0;
}

LPRB_API int32_t LPRBResponderSettingsStats(const LPRB_RESPONDER *pResp,
                                            LPRB_SETTINGS_STATS *pStats) {
    if (pResp == nullptr || pStats == nullptr) return LPRB_E_INVAL;
    *pStats = pResp->settingsStats;
    return 0;
}

LPRB_API void LPRBResponderClose(LPRB_RESPONDER *pResp) { delete pResp; }

}  // extern "C"
