/*
 * Starts a program by fork and exec, moves its standard streams through pipes and turns its end
 * into a status. Runs to completion all pass through RunWith: one poll loop feeds stdin and
 * collects output until the output pipes close or the deadline passes, then the child is reaped.
 * Background keeps the child and one pipe between calls; WaitForErr and Stop read it through Drain
 * into err_, and pid_ is -1 once Stop has reaped the child. Both paths close the parent's copies
 * of the child's pipe ends straight after Spawn, without which end of file would not arrive.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace lprb_cli_test {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps these ends out of other programs started meanwhile, which would hold
        // the pipe open; the copies dup2 makes in Spawn lose the flag and survive execv. On
        // failure both ends stay -1.
        if (pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
};

void CloseFd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// fork + exec; the child joins netnsFd first. Only async-signal-safe calls
// run between fork and exec.
pid_t Spawn(const std::string &program, const std::vector<std::string> &args, int netnsFd, int in,
            int out, int err) {
    // Built before fork, because allocating in the child is not async-signal-safe. cargv points
    // into the strings of argv, so argv must stay unchanged until execv.
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // A caller sees these as ordinary exit statuses: 126 when the namespace could not be joined,
    // 127 when execv failed. A failed fork gives -1 instead.
    if (netnsFd >= 0 && setns(netnsFd, CLONE_NEWNET) != 0) _exit(126);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
}

int StatusOf(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1; }

}  // namespace

std::string Show(const CliResult &r) {
    return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// The MAC takes i in hex, the addresses in decimal: 10 gives 02:00:00:00:00:0a and 198.18.10.1. i
// must not exceed 255, or the address is invalid and the MAC outgrows its 17 characters.
lprb_test::VethSpec SandboxLink(int i) {
    lprb_test::VethSpec v;
    v.name = "lan" + std::to_string(i);
    v.peer = "peer" + std::to_string(i);
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02x", i);
    v.mac = mac;
    std::snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", i);
    v.peerMac = mac;
    v.address = "198.18." + std::to_string(i) + ".1/24";
    v.peerAddress = "198.18." + std::to_string(i) + ".2/24";
    return v;
}

CliResult RunCli(const std::vector<std::string> &args, const std::string &input, int netnsFd,
                 int timeoutSeconds) {
    return RunProgram(LANPROBE_CLI, args, input, netnsFd, timeoutSeconds);
}

namespace {

// stdoutFd >= 0: the child's stdout is that descriptor, not a pipe.
CliResult RunWith(const std::string &program, const std::vector<std::string> &args,
                  const std::string &input, int netnsFd, int timeoutSeconds, int stdoutFd) {
    CliResult res;
    signal(SIGPIPE, SIG_IGN);  // the tool may exit before reading all its input
    Pipe in, out, err;
    if (stdoutFd >= 0) {
        CloseFd(out.r);
        CloseFd(out.w);
    }
    pid_t pid = Spawn(program, args, netnsFd, in.r, stdoutFd >= 0 ? stdoutFd : out.w, err.w);
    CloseFd(in.r);
    CloseFd(out.w);
    CloseFd(err.w);
    if (pid < 0) return res;
    // A blocking write of a large input could stall while the child waits for its own output to be
    // read, and neither side would move.
    fcntl(in.w, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) CloseFd(in.w);
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    bool killed = false;
    while (out.r >= 0 || err.r >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
        if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
        if (in.w >= 0) fds[n++] = {in.w, POLLOUT, 0};
        // Recomputed each round, so steady output cannot push the deadline back. Less than a
        // millisecond truncates to 0 and counts as expired.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, static_cast<nfds_t>(n), left) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.w) {
                ssize_t w = ::write(in.w, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) CloseFd(in.w);
                continue;
            }
            char buf[4096];
            // Read on any event, POLLHUP included: the pipe may still hold data after the writer
            // has gone. Only a result of 0 or below closes this end.
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            std::string &dst = fds[i].fd == out.r ? res.out : res.err;
            if (r > 0) {
                dst.append(buf, static_cast<size_t>(r));
            } else {
                if (fds[i].fd == out.r)
                    CloseFd(out.r);
                else
                    CloseFd(err.r);
            }
        }
    }
    CloseFd(in.w);
    CloseFd(out.r);
    CloseFd(err.r);
    int ws = 0;
    waitpid(pid, &ws, 0);
    res.status = killed ? -1 : StatusOf(ws);
    return res;
}

}  // namespace

CliResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input, int netnsFd, int timeoutSeconds) {
    return RunWith(program, args, input, netnsFd, timeoutSeconds, -1);
}

CliResult RunCliWithStdout(const std::string &stdoutPath, const std::vector<std::string> &args,
                           const std::string &input, int netnsFd) {
    const int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return {};
    CliResult res = RunWith(LANPROBE_CLI, args, input, netnsFd, 60, fd);
    ::close(fd);
    return res;
}

Background::Background(const std::vector<std::string> &args, int netnsFd, bool withStdout)
    : Background(LANPROBE_CLI, args, netnsFd, withStdout) {}

Background::Background(const std::string &program, const std::vector<std::string> &args,
                       int netnsFd, bool withStdout) {
    Pipe err;
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = Spawn(program, args, netnsFd, devnull, withStdout ? err.w : devnull, err.w);
    CloseFd(devnull);
    CloseFd(err.w);
    errFd_ = err.r;
}

Background::~Background() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseFd(errFd_);
}

void Background::Drain(int timeoutMs) {
    if (errFd_ < 0) return;
    pollfd p{errFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t r = ::read(errFd_, buf, sizeof buf);
    if (r > 0)
        err_.append(buf, static_cast<size_t>(r));
    else
        CloseFd(errFd_);
}

bool Background::WaitForErr(const std::string &needle, int timeoutSeconds) {
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (err_.find(needle) == std::string::npos) {
        // Checked after the search, so a needle in the last chunk before exit still counts. The
        // search covers all text since the start: a needle seen earlier returns true at once.
        if (errFd_ < 0 || Clock::now() > deadline) return false;
        Drain(100);
    }
    return true;
}

int Background::Stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int ws = 0;
    // Give it 10 s to leave by itself.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (waitpid(pid_, &ws, WNOHANG) == pid_) {
            // Cleared at once: the id may be reused after the reaping, and the destructor must not
            // signal a stranger.
            pid_ = -1;
            while (errFd_ >= 0) Drain(100);
            return StatusOf(ws);
        }
        // Reading goes on while waiting, since a child blocked on a full pipe could not exit.
        if (errFd_ >= 0)
            Drain(10);
        else
            poll(nullptr, 0, 10);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &ws, 0);
    pid_ = -1;
    return -1;
}

namespace {

// Removed at exit by the process that made it (forked children leave it).
struct TempDir {
    std::string path;
    pid_t owner = getpid();
    TempDir() {
        char tmpl[] = "/tmp/lanprobe-cli-test-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~TempDir() {
        if (getpid() == owner && !path.empty()) std::filesystem::remove_all(path);
    }
};

}  // namespace

std::string TempFile(const std::string &name, const std::string &contents) {
    static TempDir dir;
    std::string path = dir.path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the contents are written out
    // before the path is returned; a repeated name replaces the earlier file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
}

int Lines(const std::string &s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace lprb_cli_test
