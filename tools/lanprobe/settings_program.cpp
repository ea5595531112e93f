#include "settings_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io.h"

namespace lprb_cli {

namespace {

using Clock = std::chrono::steady_clock;
using lprb_tools::UniqueFd;

bool MakePipe(UniqueFd *pRead, UniqueFd *pWrite) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    *pRead = UniqueFd(fds[0]);
    *pWrite = UniqueFd(fds[1]);
    return true;
}

// Owns the attribute and file action objects of posix_spawn.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

int Remaining(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &env,
                      const std::string &input, std::chrono::milliseconds limit) {
    ProgramRun run;
    UniqueFd inRead, inWrite, outRead, outWrite;
    if (!MakePipe(&inRead, &inWrite) || !MakePipe(&outRead, &outWrite)) {
        run.failure = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
    // Its own process group (killed whole at the limit), no signal blocked
    // or ignored that we block or ignore.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char *> argv{const_cast<char *>(program.c_str()), nullptr};
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) {
        run.failure = program + ": " + std::strerror(rc);
        return run;
    }
    inRead = UniqueFd();
    outWrite = UniqueFd();
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    const Clock::time_point deadline = Clock::now() + limit;
    // The settings are small (one record); a program that does not read
    // them all and exits gives EPIPE, which is ignored here.
    (void)::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    size_t written = 0;
    bool timedOut = false;
    while (outRead || inWrite) {
        pollfd p[2];
        nfds_t n = 0;
        if (outRead) p[n++] = {outRead.get(), POLLIN, 0};
        if (inWrite) p[n++] = {inWrite.get(), POLLOUT, 0};
        const int ready = ::poll(p, n, Remaining(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (p[i].revents == 0) continue;
            if (p[i].fd == inWrite.get()) {
                const ssize_t w =
                    ::write(inWrite.get(), input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) inWrite = UniqueFd();
                if (written == input.size()) inWrite = UniqueFd();
            } else {
                char buf[4096];
                const ssize_t r = ::read(outRead.get(), buf, sizeof buf);
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (r <= 0) {
                    outRead = UniqueFd();
                    continue;
                }
                if (run.out.size() + static_cast<size_t>(r) > kMaxProgramOutput)
                    run.outTooLong = true;
                else
                    run.out.append(buf, static_cast<size_t>(r));
            }
        }
    }
    inWrite = UniqueFd();
    outRead = UniqueFd();
    int status = 0;
    for (;;) {
        if (timedOut) (void)::kill(-pid, SIGKILL);  // what it started in its group goes too
        const pid_t w = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            run.failure = std::string("waitpid: ") + std::strerror(errno);
            return run;
        }
        // Still running after it closed its output: wait up to the limit,
        // woken when it ends (a pidfd), or in small steps without one.
        if (Remaining(deadline) == 0) {
            timedOut = true;
            continue;
        }
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            (void)::poll(&p, 1, Remaining(deadline));
        } else {
            ::usleep(10 * 1000);
        }
    }
    if (timedOut) {
        run.end = ProgramRun::End::kTimedOut;
        return run;
    }
    if (WIFEXITED(status)) {
        run.end = ProgramRun::End::kExited;
        run.status = WEXITSTATUS(status);
    } else {
        run.end = ProgramRun::End::kSignaled;
        run.status = WTERMSIG(status);
    }
    return run;
}

}  // namespace lprb_cli
