// Processes, services and files.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "duvo_platform.h"
#include "duvo_platform_test.h"
#include "platform_internal.h"

#ifndef LANPROBE_DAEMON_PATH
#error "LANPROBE_DAEMON_PATH must name the installed daemon"
#endif

// Looks up processes through /proc, starts services, probes and reads pid files, and renames
// files. DVLIBServiceStart checks the name first, then takes one of two routes: systemctl where
// systemd is running, otherwise a detached double fork that reports an execve failure through a
// pipe. The daemon path override is the state shared between calls; a mutex guards it, and it is
// copied out before the fork. Failures come back as plain return values, 0 for the queries and -1
// for the actions.
extern char **environ;

namespace {

using duvo::UniqueFd;

// The kernel keeps this many bytes of a command name (TASK_COMM_LEN - 1).
constexpr size_t kCommLen = 15;

// Closes the directory stream on every return path. A failed opendir leaves null, which the user
// must test through Get before reading.
class Dir {
public:
    explicit Dir(const char *path) noexcept : dir_(opendir(path)) {}
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    ~Dir() {
        if (dir_ != nullptr) closedir(dir_);
    }
    DIR *Get() const noexcept { return dir_; }

private:
    DIR *dir_;
};

// Empty text is not a number here, and signs are refused too. This picks the process directories
// out of /proc and validates pid file text.
bool AllDigits(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads "/proc/PID/stat" far enough to see "PID (comm) S": the command
// name ends at the last ')' and the state follows it.
bool ProcessMatches(const char *pid, std::string_view name) noexcept {
    char path[64];
    if (std::snprintf(path, sizeof path, "/proc/%s/stat", pid) >= static_cast<int>(sizeof path))
        return false;
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::array<char, 96> buf{};
    ssize_t n;
    do n = read(fd.Get(), buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    const std::string_view stat(buf.data(), static_cast<size_t>(n));
    const size_t open = stat.find('(');
    // The command name may itself contain parentheses, so the search for its end runs from the
    // back: "42 (a) b) S 1" yields the name "a) b" and the state S.
    const size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    // Zombie and dead entries still show up in /proc but no longer run, so they do not count as a
    // match.
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    return stat.substr(open + 1, close - open - 1) == name;
}

// A leading '-' is refused because systemctl would take the argument for an option. At most 200
// characters pass, which leaves room for ".service" in the 256-byte unit buffer of
// StartWithSystemd.
bool ValidServiceName(const char *name) noexcept {
    if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
    size_t len = 0;
    for (const char *p = name; *p != '\0'; ++p, ++len) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '@' ||
                        c == ':';
        if (!ok || len >= 200) return false;
    }
    return true;
}

// Retries when a signal interrupts the wait. Callers compare the result with the pid, since status
// means nothing after a failed wait.
pid_t WaitFor(pid_t pid, int *status) noexcept {
    pid_t r;
    do r = waitpid(pid, status, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

// Runs systemctl with an argument vector, so no shell interprets the name, and blocks until it
// exits. Only a normal exit with code 0 is success; death by a signal is a failure.
int32_t StartWithSystemd(const char *service) noexcept {
    char unit[256];
    if (std::snprintf(unit, sizeof unit, "%s.service", service) >= static_cast<int>(sizeof unit))
        return -1;
    static constexpr const char *kSystemctl[] = {"/usr/bin/systemctl", "/bin/systemctl"};
    const char *systemctl = nullptr;
    for (const char *candidate : kSystemctl) {
        if (access(candidate, X_OK) == 0) {
            systemctl = candidate;
            break;
        }
    }
    if (systemctl == nullptr) return -1;

    char arg0[] = "systemctl";
    char arg1[] = "start";
    char *argv[] = {arg0, arg1, unit, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, systemctl, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    if (WaitFor(pid, &status) != pid) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// The daemon program of the one service this library starts directly.
std::mutex gDaemonPathLock;
// Guarded by gDaemonPathLock together with gDaemonPath. While false, the compiled-in path applies.
bool gDaemonPathSet = false;
char gDaemonPath[4096];

// Copies the path out under the lock, so the forked child needs no mutex, which another thread
// might have held at the time of the fork. Fails for a service other than "lanprobe" and for a
// path that does not fit.
bool DaemonPathFor(const char *service, std::array<char, 4096> &out) noexcept {
    if (std::strcmp(service, "lanprobe") != 0) return false;
    std::lock_guard<std::mutex> lock(gDaemonPathLock);
    const char *path = gDaemonPathSet ? gDaemonPath : LANPROBE_DAEMON_PATH;
    return std::snprintf(out.data(), out.size(), "%s", path) < static_cast<int>(out.size());
}

// In the detached grandchild: only async-signal-safe calls until execve.
[[noreturn]] void ExecDaemon(char *path, int devnull, int report) noexcept {
    char *argv[] = {path, nullptr};
    char env0[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {env0, nullptr};

    for (int target = 0; target <= 2; ++target) {
        // dup2 onto the same descriptor changes nothing and would leave close-on-exec set. If
        // /dev/null was opened as descriptor 0 because stdin was closed, clearing the flag is what
        // keeps it open across execve.
        if (devnull == target)
            fcntl(target, F_SETFD, 0);
        else
            dup2(devnull, target);
    }
    if (chdir("/") != 0) {
        // Runs from wherever it was started.
    }
    umask(022);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // execve resets caught signals but keeps ignored ones ignored, and the signal mask is
    // inherited as well, so both are put back to defaults for the daemon. The calls for SIGKILL
    // and SIGSTOP fail harmlessly.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    execve(path, argv, envp);
    // Reached only when execve failed. The errno goes into the pipe, where StartDirectly reads it
    // as a failed start.
    const int err = errno;
    ssize_t w = write(report, &err, sizeof err);
    (void)w;
    _exit(127);
}

// Starts the daemon detached (fork, setsid, fork): it is nobody's child here,
// never a zombie of the caller, and may run in the foreground or fork itself.
int32_t StartDirectly(const char *service) noexcept {
    std::array<char, 4096> path{};
    if (!DaemonPathFor(service, path)) return -1;
    UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    UniqueFd reportRead(fds[0]);
    UniqueFd reportWrite(fds[1]);

    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        setsid();
        const pid_t grandchild = fork();
        if (grandchild < 0) {
            const int err = errno;
            ssize_t w = write(reportWrite.Get(), &err, sizeof err);
            (void)w;
            // _exit skips the exit handlers and stdio buffers copied from the parent, which would
            // otherwise run or be flushed a second time.
            _exit(1);
        }
        if (grandchild > 0) _exit(0);
        ExecDaemon(path.data(), devnull.Get(), reportWrite.Get());
    }
    // The parent must drop its own write end first, or the read below would never see end of file.
    reportWrite.Reset();
    int status = 0;
    // Reaps the intermediate child, which exits right after the second fork, so this wait does not
    // last as long as the daemon.
    if (WaitFor(child, &status) != child) return -1;

    // End of file: the daemon's execve closed the pipe. An errno: it failed.
    int err = 0;
    ssize_t n;
    do n = read(reportRead.Get(), &err, sizeof err);
    while (n < 0 && errno == EINTR);
    // Zero bytes count as started, which says nothing about the daemon being ready yet.
    return n == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

DUVO_API int32_t DVLIBCIsProcAlive(const char *szName) {
    if (szName == nullptr || szName[0] == '\0') return 0;
    std::string_view name(szName);
    // The kernel's copy is cut to the same length, so "lanprobe-helper-x" is compared as
    // "lanprobe-helper". Long names that share their first 15 characters therefore match each
    // other.
    if (name.size() > kCommLen) name = name.substr(0, kCommLen);
    Dir proc("/proc");
    if (proc.Get() == nullptr) return 0;
    while (const dirent *entry = readdir(proc.Get())) {
        if (AllDigits(entry->d_name) && ProcessMatches(entry->d_name, name)) return 1;
    }
    return 0;
}

DUVO_API int32_t DVLIBServiceStart(const char *szService, int32_t flags) {
    if (!ValidServiceName(szService) || flags != 0) return -1;
    struct stat st;
    // This directory exists when systemd is the running init, which merely having systemctl
    // installed does not show.
    if (lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode))
        return StartWithSystemd(szService);
    return StartDirectly(szService);
}

DUVO_API int32_t DVLIBCPidFileLocked(const char *szPath) {
    if (szPath == nullptr) return 0;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
    // the last path component. The type is then checked on the open descriptor, so it describes
    // the very file being probed.
    UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return 0;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // Asks which lock a write lock of the whole file would conflict with.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    // The open-file-description lock commands require l_pid to be zero and fail otherwise. Unlike
    // F_GETLK, this query also sees traditional locks held by the calling process itself.
    probe.l_pid = 0;
    if (fcntl(fd.Get(), F_OFD_GETLK, &probe) != 0) return 0;
    // The kernel sets F_UNLCK when nothing conflicts. A read lock conflicts too but is reported as
    // F_RDLCK, and the answer is then 0.
    return probe.l_type == F_WRLCK ? 1 : 0;
}

DUVO_API int32_t DVLIBCReadPidFile(const char *szPath) {
    if (szPath == nullptr) return 0;
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return 0;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;

    // A pid file is short: anything longer is not one.
    std::array<char, 33> buf{};
    size_t len = 0;
    while (len < buf.size()) {
        const ssize_t n = read(fd.Get(), buf.data() + len, buf.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    // A full buffer means 33 bytes or more, so 32 is the longest accepted file, surrounding
    // whitespace included.
    if (len == buf.size()) return 0;

    std::string_view text(buf.data(), len);
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    // INT32_MAX has ten digits, and any ten-digit value fits in int64_t, so the loop below cannot
    // overflow before the range check. Leading zeros count as digits.
    if (!AllDigits(text) || text.size() > 10) return 0;
    int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    if (value <= 0 || value > INT32_MAX) return 0;

    const auto pid = static_cast<pid_t>(value);
    // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
    // another user, so it still counts; a stale pid gives 0.
    if (kill(pid, 0) != 0 && errno != EPERM) return 0;
    return static_cast<int32_t>(pid);
}

DUVO_API int32_t DVLIBCSysRename(const char *szOld, const char *szNew) {
    if (szOld == nullptr || szNew == nullptr) return -1;
    // A failed rename leaves its reason in errno, which DUVOLPRBDumpHost inspects to tell a
    // missing list from other failures. Keep calls that may change errno out of this path.
    return rename(szOld, szNew) == 0 ? 0 : -1;
}

DUVO_API void DUVOTestSetDaemonPath(const char *szPath) {
    std::lock_guard<std::mutex> lock(gDaemonPathLock);
    // Null switches back to the compiled-in path.
    gDaemonPathSet = szPath != nullptr;
    if (gDaemonPathSet) std::snprintf(gDaemonPath, sizeof gDaemonPath, "%s", szPath);
}

}  // extern "C"
