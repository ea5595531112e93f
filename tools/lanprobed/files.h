// Files the daemon owns: the host list (replaced atomically), when it is
// written, and the pid file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lanprobe.h"

namespace lanprobed {

// A file descriptor with one owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor; returns close()'s result (0 when none was open).
    int reset();

private:
    int fd_ = -1;
};

// Writes the whole buffer, retrying short writes and EINTR. 0 or -1 (errno).
int WriteAll(int fd, std::string_view data);

// The host list at a fixed path, always replaced whole: the contents go to a
// new file with a random name in the same directory (created exclusively,
// never through a symbolic link), which is then renamed onto the list. A
// reader sees either the previous list or the new one, never part of one;
// a symbolic link at the list path is replaced, not followed.
class ListFile {
public:
    explicit ListFile(std::string path);

    const std::string &path() const { return path_; }
    // Replaces the list with `contents`. On failure returns false, leaves no
    // temporary file behind and says why in *error.
    bool Replace(std::string_view contents, std::string *error);
    // True when something is at the list path (a link is not followed).
    bool Exists() const;
    // True when the list path no longer holds the file this object wrote
    // last: it was moved away, deleted, or replaced by another file. A new
    // file may get the inode number of a deleted one, so the size and the
    // change and modification times are compared too.
    bool Stale() const;

    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const Identity &) const = default;
    };

private:
    std::string path_;
    std::string dir_;
    std::string base_;
    bool written_ = false;
    Identity identity_{};
};

// When the host list is written, so that it always mirrors the table:
//  - after a change of the table (MarkChanged), at the next pass, but at
//    most once per `minWriteGap` (a write held back goes out at the first
//    pass after the gap);
//  - when the list path no longer holds the file last written (the dump
//    moved it aside, or created it afresh before its query), at the next
//    pass, so that a dump finds every host the table holds;
//  - an empty table never creates a list that is not there, unless
//    `keepList`: a daemon of its own user keeps one always, since in a
//    sticky folder (/tmp) it could not replace an empty list that the dump
//    created as another user.
// A write that fails is logged and tried again at the next pass after the
// gap.
class ListWriter {
public:
    using Clock = std::chrono::steady_clock;

    // `log` may be null; borrowed for the writer's life.
    ListWriter(std::string path, Clock::duration minWriteGap, bool keepList, const LPRB_LOG *log)
        : list_(std::move(path)), minWriteGap_(minWriteGap), keepList_(keepList), log_(log) {}

    void MarkChanged() { dirty_ = true; }
    // Writes the list when due; `contents` is asked only then.
    void OnPass(Clock::time_point now, bool empty, const std::function<std::string()> &contents);
    // True while a change waits for its write.
    bool WriteHeld() const { return dirty_; }
    size_t writes() const { return writes_; }

private:
    ListFile list_;
    Clock::duration minWriteGap_;
    bool keepList_;
    const LPRB_LOG *log_;
    bool dirty_ = false;
    bool wrote_ = false;
    Clock::time_point lastWrite_{};
    size_t writes_ = 0;
};

// The daemon's pid file: opened without following a link, write-locked
// (fcntl, whole file, for as long as the daemon runs) so that a second
// daemon refuses to start and the library can tell that the daemon runs,
// holding the pid as decimal text and a line feed. It is created 0600 and
// made 0644 only once locked, so that no other user can open it before;
// the unit makes it afresh, 0600, before each start. A read lock that
// another process took on an older file (no daemon can hold one) does not
// keep a daemon that may replace it out: the file is replaced by a new one.
// The destructor removes it if the path still names this file.
class PidFile {
public:
    // Opens (creating when missing) and locks the file. nullopt with *error
    // when it cannot be opened, is not a regular file, or another process
    // holds its lock.
    static std::optional<PidFile> Acquire(const std::string &path, std::string *error);

    PidFile(PidFile &&o) noexcept;
    PidFile &operator=(PidFile &&) = delete;
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;
    ~PidFile();

    // Replaces the contents with `pid`. false with *error on failure.
    bool Write(pid_t pid, std::string *error);
    // Lets go of the file without removing it (a parent after fork()).
    void Abandon();

private:
    PidFile(std::string path, Fd fd, dev_t dev, ino_t ino);
    std::string path_;
    Fd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Gives the memory freed since the last call back to the system: glibc
// keeps freed memory resident inside its heap until asked, and the texts of
// a write (the list, the exports) are freed once it is done, so that at rest
// the daemon holds little more than its table.
void ReleaseFreedMemory();

}  // namespace lanprobed
