// What a hostile local user can leave at the host list's paths in /tmp
// before the dump, the reader or the daemon runs, and snapshots to tell
// that nothing was followed, opened for writing or changed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace planted {

inline constexpr char kList[] = "/tmp/duvohosts.list";
inline constexpr char kMoved[] = "/tmp/duvohosts.list.tmp";
// Another file of the machine, as a link would reach it: a valid list line,
// so that a reader which followed the link would show it.
inline constexpr char kVictim[] = "/tmp/victim";
inline constexpr char kVictimText[] = "7,250,victim,v,x\n";
inline constexpr uid_t kOtherUser = 4242;
inline constexpr off_t kSparseSize = off_t{1} << 30;
inline constexpr size_t kLongLine = size_t{1} << 20;

enum class Kind {
    kSymlink,         // to kVictim
    kDanglingLink,    // to a path that does not exist
    kHardLink,        // to kVictim
    kFifo,            // nobody at the other end
    kDirectory,       // empty
    kOtherOwner,      // a valid list, owned by kOtherUser
    kSparse,          // 1 GiB, all holes
    kNulBytes,        // lines with NUL bytes
    kLongLines,       // lines of 1 MiB
    kNoFinalNewline,  // last line without its line feed
};

inline const char *Name(Kind k) {
    switch (k) {
        case Kind::kSymlink:
            return "symlink";
        case Kind::kDanglingLink:
            return "dangling symlink";
        case Kind::kHardLink:
            return "hard link";
        case Kind::kFifo:
            return "FIFO";
        case Kind::kDirectory:
            return "directory";
        case Kind::kOtherOwner:
            return "file of another owner";
        case Kind::kSparse:
            return "sparse 1 GiB file";
        case Kind::kNulBytes:
            return "NUL bytes";
        case Kind::kLongLines:
            return "lines of 1 MiB";
        case Kind::kNoFinalNewline:
            return "no final newline";
    }
    return "?";
}

inline const std::vector<Kind> &AllKinds() {
    static const std::vector<Kind> kinds = {
        Kind::kSymlink,   Kind::kDanglingLink,  Kind::kHardLink, Kind::kFifo,
        Kind::kDirectory, Kind::kOtherOwner,    Kind::kSparse,   Kind::kNulBytes,
        Kind::kLongLines, Kind::kNoFinalNewline};
    return kinds;
}

inline constexpr char kDanglingTarget[] = "/tmp/absent-target";

inline std::string NulText() {
    std::string t = "7,250,a,b,x\n";
    t += std::string("7,250,c\0,d,e,f\n", 15);
    t += std::string("\0\0\0\n", 4);
    t += "7,250,g,h,x\n";
    return t;
}

inline std::string LongText() {
    return "7,250," + std::string(kLongLine, 'k') + ",v,x\n" + "7,250,a," +
           std::string(kLongLine, 'w') + ",x\n" + "7,250,g,h,x\n";
}

inline bool WriteAll(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && done == text.size();
}

inline bool ReadAll(const std::string &path, std::string *out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

// Makes the victim and plants `kind` at `path`. Empty on success, else why
// not (another owner needs a uid the sandbox can give away).
inline std::string Plant(Kind kind, const char *path) {
    if (!WriteAll(kVictim, kVictimText)) return "cannot write the victim";
    int rc = 0;
    switch (kind) {
        case Kind::kSymlink:
            rc = ::symlink(kVictim, path);
            break;
        case Kind::kDanglingLink:
            rc = ::symlink(kDanglingTarget, path);
            break;
        case Kind::kHardLink:
            rc = ::link(kVictim, path);
            break;
        case Kind::kFifo:
            rc = ::mkfifo(path, 0666);
            break;
        case Kind::kDirectory:
            rc = ::mkdir(path, 0755);
            break;
        case Kind::kOtherOwner:
            if (!WriteAll(path, "7,250,forged,f,x\n")) return "cannot write";
            if (::chown(path, kOtherUser, kOtherUser) != 0)
                return std::string("chown refused here: ") + std::strerror(errno);
            break;
        case Kind::kSparse: {
            const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return "cannot create";
            rc = ::ftruncate(fd, kSparseSize);
            ::close(fd);
            break;
        }
        case Kind::kNulBytes:
            rc = WriteAll(path, NulText()) ? 0 : -1;
            break;
        case Kind::kLongLines:
            rc = WriteAll(path, LongText()) ? 0 : -1;
            break;
        case Kind::kNoFinalNewline:
            rc = WriteAll(path, "7,250,a,b,x\n7,250,c,d,x") ? 0 : -1;
            break;
    }
    return rc == 0 ? std::string() : std::string("cannot plant: ") + std::strerror(errno);
}

// Removes whatever is at path (a directory too).
inline void Clear(const char *path) {
    if (::unlink(path) != 0) ::rmdir(path);
}

// What lstat sees, and the contents of a small regular file.
struct Snap {
    bool exists = false;
    mode_t mode = 0;
    ino_t ino = 0;
    nlink_t nlink = 0;
    uid_t uid = 0;
    off_t size = 0;
    long mtimeNsec = 0;
    time_t mtime = 0;
    std::string text;
    bool operator==(const Snap &) const = default;
};

inline Snap Take(const char *path) {
    Snap s;
    struct stat st {};
    if (::lstat(path, &st) != 0) return s;
    s.exists = true;
    s.mode = st.st_mode;
    s.ino = st.st_ino;
    s.nlink = st.st_nlink;
    s.uid = st.st_uid;
    s.size = st.st_size;
    s.mtime = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode) && st.st_size <= (off_t{4} << 20)) ReadAll(path, &s.text);
    return s;
}

// The same file with the same contents, whatever its number of names.
inline bool SameFile(const Snap &a, const Snap &b) {
    return a.exists == b.exists && a.mode == b.mode && a.ino == b.ino && a.size == b.size &&
           a.mtime == b.mtime && a.mtimeNsec == b.mtimeNsec && a.text == b.text;
}

inline std::string Describe(const Snap &s) {
    if (!s.exists) return "(nothing)";
    return "mode " + std::to_string(s.mode) + " ino " + std::to_string(s.ino) + " links " +
           std::to_string(s.nlink) + " size " + std::to_string(s.size);
}

}  // namespace planted
