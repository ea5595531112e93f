// The host list reader: the moved list file into the caller's string hash.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "duvo_platform.h"
#include "lanprobe.h"
#include "owners_internal.h"
#include "socket_internal.h"

namespace {

using Fd = lprb::UniqueFd;
using File = lprb::UniqueFile;

constexpr char kLogSource[] = "socket_lprb_get2hash";
constexpr uint32_t kListRoom = 1024;
constexpr size_t kKeySize = 1024;
constexpr int kMinFields = 5;
constexpr long kMinField2 = 240;

class List {
public:
    explicit List(DVLIBC_SZLIST *list) noexcept : list_(list) {}
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List() { DVLIBCSzListFree(list_); }
    DVLIBC_SZLIST *Get() const noexcept { return list_; }
    DVLIBC_SZLIST **Handle() noexcept { return &list_; }

private:
    DVLIBC_SZLIST *list_;
};

class LineBuffer {
public:
    LineBuffer() noexcept = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { std::free(line_); }
    char **Line() noexcept { return &line_; }
    size_t *Room() noexcept { return &room_; }

private:
    char *line_ = nullptr;
    size_t room_ = 0;
};

long Number(const DVLIBC_SZLIST *fields, uint32_t index) noexcept {
    return std::strtol(DVLIBCSzListGet(fields, index), nullptr, 10);
}

// The daemon writes at most 4096 hosts; 8 KiB a line is more than any field
// list renders. A longer file is no list of the daemon's: it is refused
// without being read (a sparse file of any size costs nothing), and reading
// stops there should the file grow meanwhile, so no line buffer grows past it.
constexpr off_t kMaxListBytes = off_t{4096} * 8192;

// The moved list, opened only when it is a regular file reached without a
// link: a link planted in /tmp is not followed, a FIFO cannot block, a
// directory is not read. Its owner must be root, this process's user or the
// daemon's: a list another user left there is no list of the daemon's.
// Nothing there: 0, DVLIBC_ERR_OPENFILE. Something planted there is removed
// when that is safe (RemovePlanted) and reported: -1, DVLIBC_ERR_INTHEWAY,
// so that it can neither pass for "no hosts" nor stay for the next dump.
// A list too large to be the daemon's is deleted unread (-1).
enum class Opened { kList, kMissing, kPlanted, kTooLarge };

Opened OpenMovedList(int *out) noexcept {
    using namespace lprb::hostlist;
    Fd fd(open(kMovedPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && TrustedOwner(st.st_uid)) {
        if (st.st_size > kMaxListBytes) return Opened::kTooLarge;
        *out = fd.release();
        return Opened::kList;
    }
    if (lstat(kMovedPath, &st) != 0) return Opened::kMissing;
    const bool removed = RemovePlanted(kMovedPath, st);
    syslog(LOG_ERR, "%s:%d %s is no host list of the daemon's but %s: %s", kLogSource, __LINE__,
           kMovedPath, KindOf(st), removed ? "removed" : "left in place");
    return Opened::kPlanted;
}

// A read-only stream over the list that ends after kMaxListBytes and tells
// whether the file held more.
struct Bounded {
    int fd;
    off_t left;
    bool over;
};

ssize_t BoundedRead(void *cookie, char *buf, size_t size) noexcept {
    auto *b = static_cast<Bounded *>(cookie);
    if (b->left <= 0) {
        char probe;
        ssize_t n;
        while ((n = read(b->fd, &probe, 1)) < 0 && errno == EINTR) {
        }
        if (n > 0) b->over = true;
        return 0;
    }
    const size_t want = static_cast<size_t>(b->left) < size ? static_cast<size_t>(b->left) : size;
    ssize_t n;
    while ((n = read(b->fd, buf, want)) < 0 && errno == EINTR) {
    }
    if (n > 0) b->left -= n;
    return n;
}

int BoundedClose(void *) noexcept { return 0; }  // the Fd owner closes

FILE *BoundedStream(Bounded *cookie) noexcept {
    cookie_io_functions_t io{};
    io.read = BoundedRead;
    io.close = BoundedClose;
    return fopencookie(cookie, "r", io);
}

// Lines end at a line feed or at the end of the file (a last line without
// one counts the same). A line is text up to its first NUL byte: what
// follows a NUL in the same line is not seen. Keys longer than the key
// buffer are cut to it; values are stored whole.
int32_t ReadLines(FILE *file, List &fields, DVLIBC_SZHASH **hash) noexcept {
    LineBuffer buffer;
    while (getdelim(buffer.Line(), buffer.Room(), '\n', file) != -1) {
        char *line = *buffer.Line();
        if (DVLIBCStrTrimSpace(line, 0) < 0) {
            syslog(LOG_ERR, "%s:%d DVLIBCStrTrimSpace error!!", kLogSource, __LINE__);
            continue;
        }
        DVLIBCSzListRemoveAll(fields.Get());
        if (DVLIBCStrSep(line, ",", fields.Handle()) < kMinFields) {
            syslog(LOG_ERR, "%s:%d field number < 5", kLogSource, __LINE__);
            continue;
        }
        if (Number(fields.Get(), 0) == 0) {
            syslog(LOG_ERR, "%s:%d model number == 0", kLogSource, __LINE__);
            continue;
        }
        if (Number(fields.Get(), 1) < kMinField2) continue;

        const char *value = DVLIBCSzListGet(fields.Get(), 3);
        char key[kKeySize] = {};
        std::snprintf(key, sizeof key, "%s(%s)", DVLIBCSzListGet(fields.Get(), 2), value);
        DVLIBCSzHashSetValue(hash, key, value);
    }
    if (!std::feof(file) || std::ferror(file)) return -1;
    // The entry count as the hash record keeps it; a handle still without a
    // hash (nothing was accepted into it) holds no entries.
    const DVLIBC_SZHASH *table = *hash;
    if (table == nullptr) return 0;
    return table->nCount > INT32_MAX ? INT32_MAX : static_cast<int32_t>(table->nCount);
}

}  // namespace

extern "C" {

LPRB_API int32_t DUVOLPRBGet2Hash(DVLIBC_SZHASH **hash) {
    if (hash == nullptr) {
        DVLIBCErrSet(DVLIBC_ERR_NULLPTR);
        return -1;
    }
    int32_t result = -1;
    {
        int raw = -1;
        const Opened opened = OpenMovedList(&raw);
        Fd fd(raw);
        if (opened == Opened::kMissing) {  // nothing deleted
            DVLIBCErrSet(DVLIBC_ERR_OPENFILE);
            return 0;
        }
        if (opened == Opened::kPlanted) {
            DVLIBCErrSet(DVLIBC_ERR_INTHEWAY);
            return -1;
        }
        if (opened == Opened::kTooLarge) {
            syslog(LOG_ERR, "%s:%d host list larger than %ld bytes", kLogSource, __LINE__,
                   static_cast<long>(kMaxListBytes));
            unlink(lprb::hostlist::kMovedPath);
            return -1;
        }
        Bounded cookie{fd.get(), kMaxListBytes, false};
        File file(BoundedStream(&cookie));
        List fields(file.get() == nullptr ? nullptr : DVLIBCSzListAlloc(kListRoom));
        if (fields.Get() == nullptr) {
            DVLIBCErrSet(DVLIBC_ERR_NOMEM);
        } else {
            result = ReadLines(file.get(), fields, hash);
            if (cookie.over) {
                syslog(LOG_ERR, "%s:%d host list larger than %ld bytes", kLogSource, __LINE__,
                       static_cast<long>(kMaxListBytes));
                result = -1;
            }
        }
    }
    unlink(lprb::hostlist::kMovedPath);
    return result;
}

}  // extern "C"
