/*
 * Runs a test body as the first process of a new pid namespace with private mounts, and gives such
 * bodies helpers for UDP, text files, pid files and child processes. RunIsolated forks twice: the
 * outer child creates the namespace and waits, while the inner one builds /proc and /dev, binds
 * the log socket and only then calls the body with a SyslogCapture reading that socket. This order
 * matters, since the socket's path lies in the private /dev. Helpers that fail either fill a
 * reason string or add a test failure themselves.
 */
#include "isolated.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

// Weak, so the address is null in a build without LeakSanitizer; compare it with null before
// calling.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace lprb_test {
namespace {

// Reads errno when called, so use it before any cleanup: callers build the message first and close
// their descriptor afterwards.
std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

bool Mount(const char *src, const char *dst, const char *type, unsigned long flags,
           const char *data, std::string *why) {
    // A null src is valid for calls that only change flags. `why` is written on failure alone,
    // which BuildWorld relies on to tell which of two steps failed.
    if (::mount(src, dst, type, flags, data) == 0) return true;
    *why = Errno(std::string("mount ") + (src ? src : "") + " on " + dst);
    return false;
}

// Makes the empty file that a device is bind-mounted onto: a bind mount needs an existing target.
bool Touch(const std::string &path, std::string *why) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = Errno("create " + path);
        return false;
    }
    ::close(fd);
    return true;
}

// /proc for the new pid namespace; /dev as a private tmpfs with the devices
// that programs expect and no /dev/log but ours.
bool BuildWorld(std::string *why) {
    if (::unshare(CLONE_NEWNS) != 0) {
        *why = Errno("unshare(CLONE_NEWNS)");
        return false;
    }
    // Has to precede the other mounts: where / is shared, the tmpfs put on /dev below would
    // otherwise propagate to the parent's namespace.
    if (!Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr, why)) return false;
    // A proc mount shows the pid namespace of the process that mounts it, so this works only in
    // the inner child. The /proc/self/fd paths below depend on it too.
    if (!Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr, why))
        return false;

    // The devices are reached again through descriptors opened before the
    // tmpfs covers /dev.
    struct Device {
        const char *name;
        int fd;
    };
    Device devices[] = {{"null", -1},   {"zero", -1},    {"full", -1},
                        {"random", -1}, {"urandom", -1}, {"tty", -1}};
    // O_PATH refers to the node without opening the device, so "tty" works even with no
    // controlling terminal. A device this machine lacks stays at -1 and is skipped below.
    for (auto &d : devices)
        d.fd = ::open((std::string("/dev/") + d.name).c_str(), O_PATH | O_CLOEXEC);
    bool ok = Mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755", why);
    for (auto &d : devices) {
        if (d.fd < 0) continue;
        const std::string target = std::string("/dev/") + d.name;
        const std::string source = "/proc/self/fd/" + std::to_string(d.fd);
        // After a first failure `ok` skips the remaining mounts, so `why` keeps the first reason,
        // but the loop goes on to close every descriptor.
        ok = ok && Touch(target, why) &&
             Mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr, why);
        ::close(d.fd);
    }
    if (!ok) return false;
    if (::mkdir("/dev/shm", 01777) != 0 ||
        !Mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", why)) {
        // An empty `why` means that mkdir failed, because Mount would have filled it in.
        if (why->empty()) *why = Errno("mkdir /dev/shm");
        return false;
    }
    // Each pair is link target, then link path. Going through /proc/self makes a link resolve to
    // the descriptors of whichever process opens it.
    const char *const links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                    {"/proc/self/fd/0", "/dev/stdin"},
                                    {"/proc/self/fd/1", "/dev/stdout"},
                                    {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto &l : links) {
        if (::symlink(l[0], l[1]) != 0) {
            *why = Errno(std::string("symlink ") + l[1]);
            return false;
        }
    }
    return true;
}

// Messages queue in this socket from bind on, so the body may log first and read later. The caller
// owns the returned descriptor.
int BindLogSocket(std::string *why) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = Errno("socket(AF_UNIX)");
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/dev/log");
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *why = Errno("bind /dev/log");
        ::close(fd);
        return -1;
    }
    return fd;
}

// Leaves through _exit, so exit handlers and static destructors inherited from the test process
// don't run here. Status 1 means the world could not be built; failed expectations in the body do
// not change the status.
[[noreturn]] void IsolatedMain(const std::function<void(SyslogCapture &)> &body) {
    std::string why;
    if (!BuildWorld(&why)) {
        ADD_FAILURE() << "isolated world: " << why;
        std::fflush(nullptr);
        ::_exit(1);
    }
    const int logFd = BindLogSocket(&why);
    if (logFd < 0) {
        ADD_FAILURE() << "isolated world: " << why;
        std::fflush(nullptr);
        ::_exit(1);
    }
    // Whatever the parent had connected before goes; the next syslog()
    // connects to our /dev/log.
    ::closelog();
    {
        // The capture only borrows logFd, so its scope ends before the descriptor is closed.
        SyslogCapture capture(logFd);
        body(capture);
    }
    ::closelog();
    ::close(logFd);
    std::fflush(nullptr);
    // _exit bypasses the leak check that LeakSanitizer makes at a normal exit, so it is requested
    // here, after the body and its capture are gone.
    if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0)
        ADD_FAILURE() << "LeakSanitizer found leaks in the isolated child";
    ::_exit(0);
}

// A signal may interrupt waitpid, which is then repeated; any other error gives false and leaves
// no usable status.
bool WaitExit(pid_t pid, int *status) {
    while (::waitpid(pid, status, 0) < 0)
        if (errno != EINTR) return false;
    return true;
}

std::string Describe(int status) {
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

// Drains the socket without blocking: one datagram is one message, and the first failing recv,
// normally because the queue is empty, ends the loop.
std::vector<SyslogLine> SyslogCapture::Take() {
    std::vector<SyslogLine> lines;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        std::string raw(buf, static_cast<size_t>(n));
        SyslogLine line;
        // For "<30>Jan  1 00:00:00 tag: up", close is 3, the priority is 30 and the text is "up".
        // The search for a colon followed by a space passes over the colons within the time.
        size_t close = raw.find('>');
        if (raw.size() > 2 && raw[0] == '<' && close != std::string::npos)
            line.priority = std::atoi(raw.substr(1, close - 1).c_str());
        // "<PRI>Mmm dd hh:mm:ss TAG: message"
        size_t colon = raw.find(": ", close == std::string::npos ? 0 : close);
        line.text = colon == std::string::npos ? raw : raw.substr(colon + 2);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Empties the same queue as Take, so the priorities of these messages are lost to a later call.
std::vector<std::string> SyslogCapture::TakeTexts() {
    std::vector<std::string> texts;
    for (auto &l : Take()) texts.push_back(std::move(l.text));
    return texts;
}

void RunIsolated(const std::function<void(SyslogCapture &)> &body) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0) << std::strerror(errno);
    if (outer == 0) {
        // Only children enter a new pid namespace: this process stays
        // outside and waits for the namespace's first process.
        if (::unshare(CLONE_NEWPID) != 0) {
            ADD_FAILURE() << Errno("unshare(CLONE_NEWPID)");
            std::fflush(nullptr);
            ::_exit(1);
        }
        // This child is process 1 of the namespace: when it ends, the kernel kills whatever else
        // still runs in there.
        const pid_t inner = ::fork();
        if (inner < 0) {
            ADD_FAILURE() << Errno("fork into the pid namespace");
            std::fflush(nullptr);
            ::_exit(1);
        }
        if (inner == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            IsolatedMain(body);
        }
        int status = 0;
        // A bad end of the inner child is reported here while this process still exits with 0, so
        // the check at the end of RunIsolated doesn't report it again.
        if (!WaitExit(inner, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ADD_FAILURE() << "isolated child ended with " << Describe(status);
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(WaitExit(outer, &status)) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}

int OpenUdpReceiver(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << Errno("socket");
        return -1;
    }
    // Takes effect only if set before bind.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << Errno("bind receiver");
        ::close(fd);
        return -1;
    }
    return fd;
}

// The limit restarts with each datagram: with want 2 and 5 s, the first phase can last nearly 10
// s. The result may hold more than `want`, which lets a test notice surplus datagrams.
std::vector<Datagram> Receive(int fd, size_t want, std::chrono::milliseconds limit) {
    std::vector<Datagram> got;
    auto take = [&](int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) return false;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        got.push_back(
            Datagram{std::string(buf, static_cast<size_t>(n)), text, ntohs(from.sin_port)});
        return true;
    };
    while (got.size() < want && take(static_cast<int>(limit.count()))) {
    }
    // Anything sent together with the expected datagrams is queued by now.
    while (take(100)) {
    }
    return got;
}

bool WriteText(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the file is closed even after a short write; it also reports
    // errors that appear only when the buffer is flushed.
    return std::fclose(f) == 0 && ok;
}

bool ReadText(const std::string &path, std::string *text) {
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    text->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
    std::fclose(f);
    return true;
}

bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool LockPidFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Zeroed start and length make the lock cover the whole file, and F_OFD_SETLK requires l_pid
    // to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    // The lock comes before the truncation, so a file locked by another holder keeps its pid text.
    // An F_OFD lock belongs to the open file description, so closing some other descriptor of the
    // same file doesn't drop it.
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 && ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, text, static_cast<size_t>(n), 0) == n;  // fd stays open: the lock lasts
}

namespace {

// A child named `name` that waits to be killed, holding the pid file
// `pidFile` (LockPidFile) unless that is empty; -1 and a test failure when
// it could not start.
pid_t StartWaitingChild(const std::string &name, const std::string &pidFile) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << Errno("pipe");
        return -1;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::prctl(PR_SET_NAME, name.c_str());
        // Sent only after the name is set and the lock attempted, so a parent that has read 1 can
        // rely on both.
        const char c = pidFile.empty() || LockPidFile(pidFile) ? 1 : 0;
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0
    // instead of blocking.
    const bool ok = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 1;
    ::close(ready[0]);
    if (!ok)
        ADD_FAILURE() << "could not start a process named " << name
                      << (pidFile.empty() ? "" : " holding " + pidFile);
    return pid;
}

}  // namespace

pid_t StartNamedProcess(const std::string &name) { return StartWaitingChild(name, ""); }

pid_t StartDaemonStandIn() { return StartWaitingChild("lanprobed", "/var/run/lanprobed.pid"); }

void StopProcess(pid_t pid) {
    // kill with 0 or -1 would signal a whole group or every process it may reach, so the result of
    // a failed start is ignored here.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    // Reaping removes the zombie; this also works for a process that was already killed but not
    // yet waited for.
    WaitExit(pid, &status);
}

}  // namespace lprb_test
