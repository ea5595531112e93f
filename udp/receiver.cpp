// The event-loop receiver: one non-blocking UDP socket that the caller
// polls, drained in batches by LPRBReceiverProcess, each datagram decoded
// into a record held by the receiver and handed on with where it came from;
// queries sent out of each chosen interface from that same socket.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "discovery_internal.h"
#include "lanprobe.h"
#include "log_internal.h"
#include "packet_internal.h"
#include "settings_internal.h"

namespace {

constexpr char kLogSource[] = "receiver";

// An arrival on an interface the table does not know looks at the
// interfaces again, at most this often (interfaces come and go).
constexpr int64_t kRefreshMs = 1000;

}  // namespace

struct LPRB_RECEIVER {
    lprb::UniqueFd fd;
    uint16_t usPort = 0;
    bool fAllIfaces = true;
    int64_t lastRefresh = 0;
    LPRB_PFN_RECORD pfnRecord = nullptr;
    void *pUser = nullptr;
    const LPRB_LOG *pLog = nullptr;
    lprb::disc::NetifTable ifaces;
    lprb::disc::Batch batch;
    lprb::disc::HeapArray<unsigned char> packet;  // query packets are written here
    LPRB_STATS stats{};
    LPRB_NASINFO nasInfo{};                    // the record of the datagram being handed on
    lprb::packet::Written nasInfoWritten;      // what the last decoding wrote in nasInfo
    LPRB_NASINFO nasQuery{};                   // the copy of a query being written
    LPRB_NASINFO nasSettings{};                // the settings request as written
    const unsigned char *pbCurrent = nullptr;  // the datagram being handed on, in pfnRecord
    int32_t cbCurrent = 0;
    bool fInProcess = false;  // LPRBReceiverProcess is running (pfnRecord may be inside)
    bool fClosing = false;    // closed from inside pfnRecord: freed when Process returns
};

namespace {

using lprb::disc::Netif;

// The batches of one LPRBReceiverProcess call.
int32_t ProcessBatches(LPRB_RECEIVER &r) noexcept;

// The source record of one datagram: sender, arrival interface and its name
// from the table (never looked up per datagram).
void SourceOf(const LPRB_RECEIVER &r, const lprb::disc::Batch::View &v, LPRB_SOURCE *pSource) {
    std::memset(pSource, 0, sizeof *pSource);
    pSource->ulAddr = v.ulAddr;
    pSource->usPort = v.usPort;
    pSource->nIfIndex = v.nIfIndex;
    const Netif *netif = r.ifaces.KnownByIndex(v.nIfIndex);
    if (netif != nullptr) std::memcpy(pSource->szIfName, netif->szName, sizeof pSource->szIfName);
}

}  // namespace

extern "C" {

LPRB_API void LPRBReceiverOptsInit(LPRB_RECEIVER_OPTS *pOpts) {
    if (pOpts == nullptr) return;
    std::memset(pOpts, 0, sizeof *pOpts);
    pOpts->usPort = LPRB_CLIENT_PORT;
    pOpts->fdSocket = -1;
}

LPRB_API int32_t LPRBReceiverOpen(LPRB_RECEIVER **ppRecv, const LPRB_RECEIVER_OPTS *pOpts) {
    if (pOpts == nullptr) return LPRB_E_INVAL;
    const LPRB_LOG *log = pOpts->pLog;
    LPRB_CHECK(log, ppRecv != nullptr, "NULL != ppRecv", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->pfnRecord != nullptr, "NULL != pOpts->pfnRecord", LPRB_E_INVAL);
    LPRB_CHECK(log, lprb::disc::NamesValid(pOpts->rgszIfName, pOpts->nIfName),
               "valid pOpts->rgszIfName, pOpts->nIfName", LPRB_E_INVAL);
    LPRB_CHECK(log, pOpts->fdSocket >= -1, "-1 <= pOpts->fdSocket", LPRB_E_INVAL);

    uint32_t ulBind = htonl(INADDR_ANY);
    if (pOpts->szBindAddr != nullptr && lprb::disc::ParseAddress(pOpts->szBindAddr, &ulBind) != 0) {
        LPRB_ERR(log, "bind address %.32s is not a dotted IPv4 address\n", pOpts->szBindAddr);
        return LPRB_E_ADDR;
    }

    LPRB_RECEIVER *r = new (std::nothrow) LPRB_RECEIVER;
    if (r == nullptr) return LPRB_E_NOMEM;
    r->fAllIfaces = pOpts->nIfName == 0;
    r->pfnRecord = pOpts->pfnRecord;
    r->pUser = pOpts->pUser;
    r->pLog = log;
    r->lastRefresh = lprb::disc::NowMs();
    r->packet = lprb::disc::HeapArray<unsigned char>(LPRB_PKT_MAX);
    int32_t rc = 0;
    if (!r->batch.Allocate() || r->packet.data() == nullptr) rc = LPRB_E_NOMEM;
    if (rc == 0) {
        rc = lprb::disc::BuildNetifTable(log, pOpts->rgszIfName, pOpts->nIfName, &r->ifaces);
        // On every interface, a receiver may start before any is up (a
        // daemon at boot): it listens all the same, and each query looks
        // at the interfaces again.
        if (rc == LPRB_E_NOUSABLE && r->fAllIfaces) rc = 0;
    }
    if (rc == 0) {
        if (pOpts->fdSocket >= 0) {
            rc = lprb::disc::AdoptSocket(log, pOpts->fdSocket);
        } else {
            const uint16_t port = pOpts->usPort != 0 ? pOpts->usPort : LPRB_CLIENT_PORT;
            rc = lprb::disc::OpenBoundSocket(log, ulBind, port, true, &r->fd);
        }
    }
    if (rc != 0) {
        delete r;
        return rc;
    }
    if (pOpts->fdSocket >= 0) r->fd.reset(pOpts->fdSocket);
    r->usPort = lprb::disc::BoundPort(r->fd.get());
    *ppRecv = r;
    return 0;
}

LPRB_API int32_t LPRBReceiverFd(const LPRB_RECEIVER *pRecv) {
    if (pRecv == nullptr || !pRecv->fd) return LPRB_E_INVAL;
    return pRecv->fd.get();
}

LPRB_API int32_t LPRBReceiverProcess(LPRB_RECEIVER *pRecv) {
    if (pRecv == nullptr || !pRecv->fd || pRecv->fClosing) return LPRB_E_INVAL;
    // Called again from inside pfnRecord, it would hand on records of a
    // batch that the outer call is still working through: refused.
    if (pRecv->fInProcess) return LPRB_E_BUSY;
    LPRB_RECEIVER &r = *pRecv;
    r.fInProcess = true;
    const int32_t result = ProcessBatches(r);
    r.fInProcess = false;
    if (r.fClosing) delete pRecv;  // LPRBReceiverClose was called inside pfnRecord
    return result;
}

}  // extern "C"

namespace {

int32_t ProcessBatches(LPRB_RECEIVER &r) noexcept {
    int32_t nHanded = 0;
    for (int b = 0; b < lprb::disc::Batch::kMaxBatchesPerProcess; ++b) {
        const int n = r.batch.Receive(r.fd.get());
        if (n < 0) {
            const int err = errno;
            LPRB_DBG(r.pLog, "recvmmsg error: %d [%s]\n", err, std::strerror(err));
            return nHanded > 0 ? nHanded : LPRB_E_RECV;
        }
        for (int i = 0; i < n; ++i) {
            const lprb::disc::Batch::View v = r.batch.At(static_cast<size_t>(i));
            ++r.stats.ullDatagrams;
            if (v.fTruncated || (!r.fAllIfaces && r.ifaces.ChosenByIndex(v.nIfIndex) == nullptr)) {
                ++r.stats.ullIgnored;
                continue;
            }
            // As LPRBPacketRead, clearing only what the previous datagram
            // wrote rather than the whole 16 KiB record.
            if (lprb::packet::ReadReusing(r.pLog, v.bytes.data(),
                                          static_cast<int32_t>(v.bytes.size()), &r.nasInfo,
                                          &r.nasInfoWritten) <= 0) {
                ++r.stats.ullBad;
                // The reader's complaint names no sender: this line does.
                if (r.pLog != nullptr && r.pLog->rgpfnLogFunc[LPRB_LOG_DEBUG] != nullptr) {
                    LPRB_SOURCE source;
                    SourceOf(r, v, &source);
                    char szAddr[INET_ADDRSTRLEN] = "?";
                    (void)::inet_ntop(AF_INET, &source.ulAddr, szAddr, sizeof szAddr);
                    LPRB_DBG(r.pLog, "datagram of %d bytes from %s:%u on %.16s refused\n",
                             static_cast<int>(v.bytes.size()), szAddr, source.usPort,
                             source.szIfName[0] != '\0' ? source.szIfName : "?");
                }
                continue;
            }
            ++r.stats.ullRecords;
            // On every interface, a new one is named once it is in the table
            // (this allocates, at most once per kRefreshMs).
            if (r.fAllIfaces && v.nIfIndex > 0 && r.ifaces.KnownByIndex(v.nIfIndex) == nullptr) {
                const int64_t now = lprb::disc::NowMs();
                if (now - r.lastRefresh >= kRefreshMs) {
                    r.lastRefresh = now;
                    (void)lprb::disc::BuildNetifTable(r.pLog, nullptr, 0, &r.ifaces);
                }
            }
            LPRB_SOURCE source;
            SourceOf(r, v, &source);
            ++nHanded;
            r.pbCurrent = v.bytes.data();
            r.cbCurrent = static_cast<int32_t>(v.bytes.size());
            r.pfnRecord(r.pUser, &r.nasInfo, &source);
            r.pbCurrent = nullptr;
            r.cbCurrent = 0;
            if (r.fClosing) return nHanded;  // closed inside: nothing more is handed on
        }
        if (static_cast<size_t>(n) < lprb::disc::Batch::kDatagrams) break;
    }
    return nHanded;
}

}  // namespace

extern "C" {

LPRB_API int32_t LPRBReceiverQuery(LPRB_RECEIVER *pRecv, const LPRB_SEND *plprbSend,
                                   const char *szAddr, uint16_t usPort) {
    if (pRecv == nullptr || !pRecv->fd) return LPRB_E_INVAL;
    LPRB_RECEIVER &r = *pRecv;
    const LPRB_LOG *log = r.pLog;
    LPRB_CHECK(log, plprbSend != nullptr, "NULL != plprbSend", LPRB_E_INVAL);
    LPRB_CHECK(log, plprbSend->pnasInfo != nullptr, "NULL != plprbSend->pnasInfo", LPRB_E_INVAL);
    LPRB_CHECK(log, plprbSend->nPktID > 0 && plprbSend->nPktID < LPRB_SEND_PKTID_MAX,
               "0 < plprbSend->nPktID < LPRB_SEND_PKTID_MAX", LPRB_E_INVAL);

    uint32_t ulDest = htonl(INADDR_BROADCAST);
    if (szAddr != nullptr && lprb::disc::ParseAddress(szAddr, &ulDest) != 0) {
        LPRB_ERR(log, "destination %.32s is not a dotted IPv4 address\n", szAddr);
        return LPRB_E_ADDR;
    }
    const uint16_t port = usPort != 0 ? usPort : LPRB_QUERY_PORT;

    // Interfaces come and go under a long-running program: "every interface"
    // is looked at again for each query.
    if (r.fAllIfaces) {
        if (const int32_t rc = lprb::disc::BuildNetifTable(log, nullptr, 0, &r.ifaces); rc != 0)
            return rc;
    }

    int32_t nSent = 0;
    int lastErr = 0;
    for (size_t i = 0; i < r.ifaces.nChosen; ++i) {
        const Netif &netif = r.ifaces.chosen[i];
        unsigned char *buf = r.packet.data();
        int32_t cbBuf = static_cast<int32_t>(r.packet.size());
        const int32_t len =
            lprb::disc::WriteWithMac(log, *plprbSend, netif.szMac, &r.nasQuery, &buf, &cbBuf);
        if (len <= 0) {
            LPRB_ERR(log, "the query does not fit a packet\n");
            return LPRB_E_ENCODE;
        }
        const int err =
            lprb::disc::SendOutOf(r.fd.get(), netif, ulDest, port, {buf, static_cast<size_t>(len)});
        if (err == 0) {
            ++nSent;
            ++r.stats.ullSent;
        } else {
            lastErr = err;
            ++r.stats.ullSendFailed;
            LPRB_ERR(log, "query not sent out of %s: %d [%s]\n", netif.szName, err,
                     std::strerror(err));
        }
    }
    if (nSent == 0) return lastErr == EACCES || lastErr == EPERM ? LPRB_E_ACCESS : LPRB_E_SEND;
    return nSent;
}

LPRB_API int32_t LPRBReceiverSettings(LPRB_RECEIVER *pRecv, const char *szIfName,
                                      const LPRB_SEND *plprbSend, const char *szMac,
                                      const unsigned char *pbNonce, uint16_t usPort,
                                      LPRB_PFN_TAG pfnTag, void *pTagUser) {
    if (pRecv == nullptr || !pRecv->fd) return LPRB_E_INVAL;
    LPRB_RECEIVER &r = *pRecv;
    const LPRB_LOG *log = r.pLog;
    LPRB_CHECK(log, szIfName != nullptr, "NULL != szIfName", LPRB_E_INVAL);
    LPRB_CHECK(log, plprbSend != nullptr, "NULL != plprbSend", LPRB_E_INVAL);
    LPRB_CHECK(log, plprbSend->pnasInfo != nullptr, "NULL != plprbSend->pnasInfo", LPRB_E_INVAL);
    LPRB_CHECK(log, plprbSend->nPktID >= 0 && plprbSend->nPktID < LPRB_SEND_PKTID_MAX,
               "0 <= plprbSend->nPktID < LPRB_SEND_PKTID_MAX", LPRB_E_INVAL);
    LPRB_CHECK(log, szMac != nullptr && lprb::disc::WellFormedMac(szMac), "well-formed szMac",
               LPRB_E_INVAL);

    if (r.fAllIfaces) {
        if (const int32_t rc = lprb::disc::BuildNetifTable(log, nullptr, 0, &r.ifaces); rc != 0)
            return rc;
    }
    const Netif *netif = nullptr;
    for (size_t i = 0; i < r.ifaces.nChosen; ++i)
        if (std::strncmp(r.ifaces.chosen[i].szName, szIfName, sizeof r.ifaces.chosen[i].szName) ==
            0)
            netif = &r.ifaces.chosen[i];
    if (netif == nullptr) {
        LPRB_ERR(log, "interface %.16s is not one this receiver uses\n", szIfName);
        return LPRB_E_NOIFACE;
    }

    // The required fields first, then the caller's other ids; 0x7c last,
    // naming the target, and the record's packet type is 3.
    LPRB_SEND send;
    std::memset(&send, 0, sizeof send);
    constexpr uint32_t kRequired[] = {0x01, 0xa4, 0x20, 0x21, 0x29};
    for (uint32_t id : kRequired) send.rgPktID[send.nPktID++] = id;
    for (int32_t i = 0; i < plprbSend->nPktID; ++i) {
        const uint32_t id = plprbSend->rgPktID[i];
        bool fDup = id == lprb::disc::kMacFieldId;
        for (uint32_t req : kRequired) fDup = fDup || id == req;
        if (fDup) continue;
        if (send.nPktID + 1 >= LPRB_SEND_PKTID_MAX) {
            LPRB_ERR(log, "the settings request has too many field ids\n");
            return LPRB_E_ENCODE;
        }
        send.rgPktID[send.nPktID++] = id;
    }
    LPRB_NASINFO *pRequest = &r.nasQuery;
    *pRequest = *plprbSend->pnasInfo;
    pRequest->ulPktType = 3;
    send.pnasInfo = pRequest;

    // The packet names the MAC in lower case, as hosts write their own.
    char szLower[lprb::disc::kMacTextLength + 1];
    for (size_t i = 0; i < lprb::disc::kMacTextLength; ++i) {
        const char c = szMac[i];
        szLower[i] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    szLower[lprb::disc::kMacTextLength] = '\0';
    unsigned char *buf = r.packet.data();
    int32_t cbBuf = static_cast<int32_t>(r.packet.size());
    const int32_t len = lprb::disc::WriteWithMac(log, send, szLower, &r.nasSettings, &buf, &cbBuf);
    if (len <= 0) {
        LPRB_ERR(log, "the settings request does not fit a packet\n");
        return LPRB_E_ENCODE;
    }
    size_t cb = static_cast<size_t>(len);
    const size_t cap = r.packet.size();
    if (pbNonce != nullptr && !lprb::settings::Append(buf, cap, &cb, LPRB_SETTINGS_NONCE_ID,
                                                      {pbNonce, LPRB_NONCE_SIZE})) {
        LPRB_ERR(log, "the settings request does not fit a packet\n");
        return LPRB_E_ENCODE;
    }
    if (pfnTag != nullptr && !lprb::settings::AppendTag(buf, cap, &cb, pfnTag, pTagUser)) {
        LPRB_ERR(log, "the settings request could not be tagged\n");
        return LPRB_E_ENCODE;
    }
    const int err = lprb::disc::SendOutOf(r.fd.get(), *netif, htonl(INADDR_BROADCAST),
                                          usPort != 0 ? usPort : LPRB_QUERY_PORT, {buf, cb});
    if (err != 0) {
        ++r.stats.ullSendFailed;
        LPRB_ERR(log, "settings request not sent out of %s: %d [%s]\n", netif->szName, err,
                 std::strerror(err));
        return err == EACCES || err == EPERM ? LPRB_E_ACCESS : LPRB_E_SEND;
    }
    ++r.stats.ullSent;
    return static_cast<int32_t>(cb);
}

LPRB_API int32_t LPRBReceiverDatagram(const LPRB_RECEIVER *pRecv, const unsigned char **ppbBytes,
                                      int32_t *pcbBytes) {
    if (pRecv == nullptr || ppbBytes == nullptr || pcbBytes == nullptr ||
        pRecv->pbCurrent == nullptr)
        return LPRB_E_INVAL;
    *ppbBytes = pRecv->pbCurrent;
    *pcbBytes = pRecv->cbCurrent;
    return 0;
}

LPRB_API int32_t LPRBReceiverIface(const LPRB_RECEIVER *pRecv, int32_t i, LPRB_SOURCE *pSource) {
    if (pRecv == nullptr || !pRecv->fd) return LPRB_E_INVAL;
    const int32_t n = static_cast<int32_t>(pRecv->ifaces.nChosen);
    if (pSource == nullptr) return n;
    if (i < 0 || i >= n) return LPRB_E_INVAL;
    lprb::disc::FillSource(pRecv->ifaces.chosen[static_cast<size_t>(i)], pSource);
    pSource->usPort = pRecv->usPort;
    return n;
}

LPRB_API int32_t LPRBReceiverStats(const LPRB_RECEIVER *pRecv, LPRB_STATS *pStats) {
    if (pRecv == nullptr || pStats == nullptr) return LPRB_E_INVAL;
    *pStats = pRecv->stats;
    return 0;
}

LPRB_API void LPRBReceiverClose(LPRB_RECEIVER *pRecv) {
    if (pRecv == nullptr || pRecv->fClosing) return;
    if (pRecv->fInProcess) {
        // Inside pfnRecord: the descriptor is closed now, the rest once
        // LPRBReceiverProcess returns.
        pRecv->fClosing = true;
        pRecv->fd.reset();
        return;
    }
    delete pRecv;
}

}  // extern "C"
