#include "files.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace lanprobed {
namespace {

std::string ErrnoText(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// A name no other file in the directory has yet: 12 random letters or digits.
bool RandomSuffix(std::string *out) {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, 12> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    out->clear();
    for (unsigned char b : bytes) out->push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return true;
}

ListFile::Identity IdentityOf(const struct stat &st) {
    ListFile::Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeSec = static_cast<long>(st.st_mtim.tv_sec);
    id.mtimeNsec = st.st_mtim.tv_nsec;
    id.ctimeSec = static_cast<long>(st.st_ctim.tv_sec);
    id.ctimeNsec = st.st_ctim.tv_nsec;
    return id;
}

}  // namespace

Fd &Fd::operator=(Fd &&o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

int Fd::reset() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
}

int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

ListFile::ListFile(std::string path) : path_(std::move(path)) {
    const size_t slash = path_.rfind('/');
    if (slash == std::string::npos) {
        dir_ = ".";
        base_ = path_;
    } else {
        dir_ = slash == 0 ? "/" : path_.substr(0, slash);
        base_ = path_.substr(slash + 1);
    }
}

bool ListFile::Replace(std::string_view contents, std::string *error) {
    std::string temp;
    Fd fd;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        std::string suffix;
        if (!RandomSuffix(&suffix)) {
            *error = std::string("no random name for the temporary list: ") + std::strerror(errno);
            return false;
        }
        temp = dir_ + "/." + base_ + "." + suffix;
        fd = Fd(::open(temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
        if (!fd.valid() && errno != EEXIST) {
            *error = ErrnoText("cannot create", temp);
            return false;
        }
    }
    if (!fd.valid()) {
        *error = "cannot create a temporary list in " + dir_ + ": every name taken";
        return false;
    }
    if (WriteAll(fd.get(), contents) != 0) {
        *error = ErrnoText("cannot write", temp);
        ::unlink(temp.c_str());
        return false;
    }
    // A directory at the list path (which no rename replaces) is removed
    // when it is empty: rmdir follows nothing and removes nothing else.
    bool renamed = ::rename(temp.c_str(), path_.c_str()) == 0;
    if (!renamed && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
        ::rmdir(path_.c_str()) == 0)
        renamed = ::rename(temp.c_str(), path_.c_str()) == 0;
    if (!renamed) {
        *error = ErrnoText("cannot rename the new list onto", path_);
        ::unlink(temp.c_str());
        return false;
    }
    // Taken after the rename, which changes the inode's change time.
    struct stat st {};
    const bool known = ::fstat(fd.get(), &st) == 0;
    if (fd.reset() != 0) {
        *error = ErrnoText("cannot close", path_);
        written_ = false;
        return false;
    }
    written_ = known;
    if (known) identity_ = IdentityOf(st);
    return true;
}

bool ListFile::Exists() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0;
}

bool ListFile::Stale() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return true;
    return !written_ || !(IdentityOf(st) == identity_);
}

void ListWriter::OnPass(Clock::time_point now, bool empty,
                        const std::function<std::string()> &contents) {
    const bool due = dirty_ || ((!empty || keepList_) && list_.Stale());
    if (!due) return;
    if (empty && !keepList_ && !list_.Exists()) {
        dirty_ = false;  // nothing to tell, and no list to correct
        return;
    }
    if (wrote_ && now - lastWrite_ < minWriteGap_) return;  // a later pass
    wrote_ = true;
    lastWrite_ = now;
    std::string error;
    if (!list_.Replace(contents(), &error)) {
        LPRBLog(log_, LPRB_LOG_ERR, "host list not written: %s\n", error.c_str());
        return;  // still due: tried again after the gap
    }
    dirty_ = false;
    ++writes_;
    ReleaseFreedMemory();
}

PidFile::PidFile(std::string path, Fd fd, dev_t dev, ino_t ino)
    : path_(std::move(path)), fd_(std::move(fd)), dev_(dev), ino_(ino) {}

PidFile::PidFile(PidFile &&o) noexcept
    : path_(std::move(o.path_)), fd_(std::move(o.fd_)), dev_(o.dev_), ino_(o.ino_) {
    o.path_.clear();
}

namespace {

// A write lock of the whole file, held by the open file description (so it
// survives fork() and ends when the last descriptor of it is closed). The
// library's "is the daemon running" test looks for exactly this lock.
struct flock WholeFile(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;
    return fl;
}

// The type of the lock that keeps us from locking: F_WRLCK (another
// daemon), F_RDLCK (a reader: anyone who may read the file can take one),
// or F_UNLCK when none is seen any more.
short Blocker(int fd) {
    struct flock probe = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return F_WRLCK;
    return probe.l_type;
}

// Created 0600: nobody else can open it, so nobody can take a read lock
// before the daemon holds its write lock; readable by all (0644) only then.
Fd OpenPidFile(const std::string &path, int extra) {
    return Fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | extra, 0600));
}

}  // namespace

std::optional<PidFile> PidFile::Acquire(const std::string &path, std::string *error) {
    Fd fd = OpenPidFile(path, 0);
    for (int attempt = 0;; ++attempt) {
        if (!fd.valid()) {
            *error = ErrnoText("cannot open the pid file", path);
            return std::nullopt;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            *error = ErrnoText("cannot stat the pid file", path);
            return std::nullopt;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = "the pid file " + path + " is not a regular file";
            return std::nullopt;
        }
        struct flock lock = WholeFile(F_WRLCK);
        if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) {
            // Locked: others may read it now (`lanprobe hosts` of any user
            // tells from it whether the daemon runs); a read lock they take
            // no longer keeps a daemon out.
            if ((st.st_mode & 07777) != 0644 && ::fchmod(fd.get(), 0644) != 0) {
                *error = ErrnoText("cannot make readable the pid file", path);
                return std::nullopt;
            }
            return PidFile(path, std::move(fd), st.st_dev, st.st_ino);
        }
        if (errno != EAGAIN && errno != EACCES) {
            *error = ErrnoText("cannot lock the pid file", path);
            return std::nullopt;
        }
        // Only a read lock is in the way: no daemon holds the file, someone
        // who may read it does. A new file takes its name (once).
        if (Blocker(fd.get()) == F_RDLCK && attempt == 0) {
            if (::unlink(path.c_str()) != 0) {
                *error = ErrnoText("cannot replace the read-locked pid file", path);
                return std::nullopt;
            }
            fd = OpenPidFile(path, O_EXCL);
            continue;
        }
        char text[32] = {};
        const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
        std::string holder = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
            holder.pop_back();
        *error = "another lanprobed holds " + path +
                 (holder.empty() ? std::string() : " (pid " + holder + ")");
        return std::nullopt;
    }
}

bool PidFile::Write(pid_t pid, std::string *error) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(pid));
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0 ||
        WriteAll(fd_.get(), std::string_view(text, static_cast<size_t>(n))) != 0) {
        *error = ErrnoText("cannot write the pid file", path_);
        return false;
    }
    return true;
}

void PidFile::Abandon() {
    fd_.reset();
    path_.clear();
}

PidFile::~PidFile() {
    if (path_.empty()) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(path_.c_str());
}

void ReleaseFreedMemory() { (void)::malloc_trim(0); }

}  // namespace lanprobed
