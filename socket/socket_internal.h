// Shared by the host list sources: the fixed paths and a sleep.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace lprb::hostlist {

inline constexpr char kPidPath[] = "/var/run/lanprobed.pid";
inline constexpr char kListPath[] = "/tmp/duvohosts.list";
inline constexpr char kMovedPath[] = "/tmp/duvohosts.list.tmp";

// Sleeps the whole time even when signals interrupt the wait.
inline void SleepSeconds(time_t seconds) noexcept {
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Owners whose regular files at the list's paths are lists: root, this
// process's user, and the daemon's user (the owner of the daemon's pid
// file, which only root can place in /var/run).
inline bool TrustedOwner(uid_t uid) noexcept {
    if (uid == 0 || uid == geteuid()) return true;
    struct stat st;
    return lstat(kPidPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

// What a name at one of the list's paths is, for messages.
inline const char *KindOf(const struct stat &st) noexcept {
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device node";
    if (S_ISREG(st.st_mode)) return "a file of another user";
    return "something that is no file";
}

// Removes what a local user planted at `path` when that can be done
// without following anything: a link, FIFO, socket or device node, or a
// regular file of an untrusted owner, is unlinked (the name only); a
// directory is removed when empty. Something else at the path (a directory
// with contents) is left. True when the path is free afterwards.
inline bool RemovePlanted(const char *path, const struct stat &st) noexcept {
    if (S_ISDIR(st.st_mode))
        (void)rmdir(path);
    else
        (void)unlink(path);
    struct stat now;
    return lstat(path, &now) != 0 && errno == ENOENT;
}

}  // namespace lprb::hostlist
