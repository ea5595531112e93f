// The query broadcast through every network card, and the host list dump.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "duvo_platform.h"
#include "lanprobe.h"
#include "owners_internal.h"
#include "socket_internal.h"

namespace {

using Fd = lprb::UniqueFd;

constexpr char kLogSource[] = "socket_lprb_dump_host";
constexpr uint16_t kQueryPort = 9999;
constexpr int32_t kMaxCards = 32;

}  // namespace

extern "C" {

LPRB_API int32_t BroadcastUdpByInterface(const unsigned char *packet, uint32_t length,
                                         const uint32_t *address) {
    if (address == nullptr) return -1;
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        syslog(LOG_ERR, "create socket error.");
        return -1;
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    local.sin_addr.s_addr = *address;
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        const int err = errno;
        char text[128];
        syslog(LOG_ERR,
               "bind(sockfd=%d, brdcast.sin_addr.s_addr = %lu) error!! errno=%d, err_str=[%s]",
               sock.get(), static_cast<unsigned long>(ntohl(*address)), err,
               strerror_r(err, text, sizeof text));
        return -1;
    }

    const int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        syslog(LOG_ERR, "set socket option error.");
        return -1;
    }

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(kQueryPort);
    dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const ssize_t sent = sendto(sock.get(), packet, length, 0,
                                reinterpret_cast<const sockaddr *>(&dest), sizeof dest);
    if (sent < 0 || static_cast<size_t>(sent) != length) {
        syslog(LOG_ERR, "sendto error.");
        return -1;
    }
    return 0;
}

LPRB_API int32_t ErrLPRBSendBroadcastUdp(const unsigned char *packet, uint32_t length) {
    uint32_t mask = 0;
    for (int32_t i = 0; i < kMaxCards; ++i) {
        const uint32_t bit = uint32_t{1} << i;
        DUVO_NETCARD card{};
        in_addr address{};
        const int32_t found = DUVONetGetCard1(i, 0, &card);
        if (found == 0) break;
        if (found < 0) {
            mask |= bit;
            continue;
        }
        // The text must end inside the record; an unterminated one is no address.
        const size_t len = strnlen(card.szAddr, sizeof card.szAddr);
        char text[sizeof card.szAddr + 1];
        std::memcpy(text, card.szAddr, len);
        text[len] = '\0';
        if (len == sizeof card.szAddr || inet_aton(text, &address) == 0) {
            mask |= bit;
            continue;
        }
        if (BroadcastUdpByInterface(packet, length, &address.s_addr) == -1) mask |= bit;
    }
    return static_cast<int32_t>(mask);
}

LPRB_API int32_t ErrLPRBSendQueryPkt(void) {
    const int32_t first = ErrLPRBSendBroadcastUdp(stLPRBBroadCastZRA20, LPRBBroadCastSizeZRA20);
    const int32_t second = ErrLPRBSendBroadcastUdp(stLPRBBroadCastZRA20, LPRBBroadCastSizeZRA20);
    return first | second;
}

}  // extern "C"

namespace {

using namespace lprb::hostlist;

// A directory at either path would blind the road: the daemon cannot
// rename its list onto one at the list's path (and the move below would
// carry it to the moved path), and the move cannot replace one at the moved
// path. An empty one is removed; one with contents is reported: -1 with
// DVLIBC_ERR_INTHEWAY. Everything else is replaced by a rename and left.
bool NoDirectoryAt(const char *path, int line) noexcept {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    if (RemovePlanted(path, st)) return true;
    syslog(LOG_ERR, "%s(%d): %s is in the way of the host list: %s that is not empty", kLogSource,
           line, path, KindOf(st));
    DVLIBCErrSet(DVLIBC_ERR_INTHEWAY);
    return false;
}

// The daemon's user: the owner of its pid file (root when there is none).
void DaemonOwner(uid_t *uid, gid_t *gid) noexcept {
    struct stat st;
    *uid = 0;
    *gid = 0;
    if (lstat(kPidPath, &st) == 0 && S_ISREG(st.st_mode)) {
        *uid = st.st_uid;
        *gid = st.st_gid;
    }
}

// Before the query, the list's path must hold a list the daemon can
// replace, or nothing the daemon cannot. What is there and is no regular
// file of the daemon's user (another user's list, a link, a FIFO, root's
// file under a daemon of its own user, which in sticky /tmp cannot replace
// it) is removed by name, nothing followed, and said; one that cannot be
// removed is reported: -1 with DVLIBC_ERR_INTHEWAY. When the path is free
// the empty list is created for the daemon's user (a link planted meanwhile
// is not followed: O_EXCL), and given up when it cannot be given to that
// user, since a daemon of its own user keeps a list of its own anyway. A
// local user who plants again in the moment between is cleared again, a
// few times.
bool ListReadyForTheDaemon() noexcept {
    uid_t daemonUid;
    gid_t daemonGid;
    DaemonOwner(&daemonUid, &daemonGid);
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st;
        if (lstat(kListPath, &st) == 0) {
            if (S_ISREG(st.st_mode) && st.st_uid == daemonUid) return true;
            if (S_ISDIR(st.st_mode)) return NoDirectoryAt(kListPath, __LINE__);
            char text[128];
            if (!RemovePlanted(kListPath, st)) {
                const int err = errno;
                syslog(LOG_ERR,
                       "%s(%d): %s is in the way of the host list: %s (uid %u) that cannot be "
                       "removed: %s",
                       kLogSource, __LINE__, kListPath, KindOf(st),
                       static_cast<unsigned>(st.st_uid), strerror_r(err, text, sizeof text));
                DVLIBCErrSet(DVLIBC_ERR_INTHEWAY);
                return false;
            }
            syslog(LOG_ERR,
                   "%s(%d): %s was no host list of the daemon's (uid %u) but %s (uid %u): removed "
                   "before the query",
                   kLogSource, __LINE__, kListPath, static_cast<unsigned>(daemonUid), KindOf(st),
                   static_cast<unsigned>(st.st_uid));
            continue;
        }
        Fd created(open(kListPath,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
        if (!created) {
            if (errno == EEXIST) continue;  // planted meanwhile
            return true;                    // the daemon's own write makes the list
        }
        if (daemonUid != geteuid() && fchown(created.get(), daemonUid, daemonGid) != 0)
            (void)unlink(kListPath);
        return true;
    }
    return true;  // the reader refuses what is still there, and says so
}

}  // namespace

extern "C" {

LPRB_API int32_t DUVOLPRBDumpHost(void) {
    // The daemon runs when its pid file is write-locked: a process that is
    // merely named "lanprobed" (anyone can start one) does not count.
    if (DVLIBCPidFileLocked(kPidPath) == 0) {
        syslog(LOG_ERR, "%s(%d): lanprobed daemon is not running ....", kLogSource, __LINE__);
        DVLIBServiceStart("lanprobe", 0);
        SleepSeconds(3);
        if (DVLIBCReadPidFile(kPidPath) <= 0) return -1;
    }

    if (!NoDirectoryAt(kListPath, __LINE__) || !NoDirectoryAt(kMovedPath, __LINE__)) return -1;
    if (!ListReadyForTheDaemon()) return -1;

    if (ErrLPRBSendQueryPkt() != 0) {
        syslog(LOG_ERR, "%s(%d): ErrLPRBSendQueryPkt() failed!", kLogSource, __LINE__);
        return -1;
    }
    SleepSeconds(10);
    // A directory planted at the moved path during the wait: removed when
    // empty, reported otherwise. A list that is not there (nothing to move)
    // is no failure.
    if (DVLIBCSysRename(kListPath, kMovedPath) != 0 && errno != ENOENT) {
        if (!NoDirectoryAt(kMovedPath, __LINE__)) return -1;
        DVLIBCSysRename(kListPath, kMovedPath);
    }
    return 0;
}

}  // extern "C"
