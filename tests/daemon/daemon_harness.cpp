/*
 * Supplies the daemon tests with processes, packets and bounded waiting. Spawn forks a program and
 * gives its pid to a Child, which alone signals and reaps it until the pid is moved away or the
 * exit is collected. Child::Wait polls through WaitUntil, so a hung program costs a limited time;
 * InPidNamespace instead blocks until its function ends. One AnswerSpec feeds both AnswerPacket,
 * whose bytes SendDatagrams puts on the wire, and DefaultLine, the text to expect in the list.
 */
#include "daemon_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace lprbd_test {

std::vector<std::string> PrivateDirs() {
    // "/var/run" is usually a link to "/run": a tmpfs on "/run" covers both.
    struct stat st {};
    // lstat, because stat would follow the link and report the directory behind it. Where it is a
    // real directory, it needs a tmpfs of its own.
    if (::lstat("/var/run", &st) == 0 && S_ISLNK(st.st_mode)) return {"/tmp", "/run"};
    return {"/tmp", "/run", "/var/run"};
}

bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of 0,
    // and once more after the last sleep.
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<std::string> ReadFile(const std::string &path) {
    std::ifstream in(path);
    // A file that cannot be opened gives nullopt, while an empty one gives an empty text, so a
    // caller can tell them apart.
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &contents) {
    std::ofstream out(path, std::ios::trunc);
    out << contents;
    ASSERT_TRUE(out.good()) << path;
}

Child &Child::operator=(Child &&o) noexcept {
    // Without this test, a move onto itself would end the very process it should keep. Otherwise
    // the process held so far is ended first, which can take up to 10 seconds.
    if (this != &o) {
        this->~Child();
        pid_ = o.pid_;
        o.pid_ = -1;
    }
    return *this;
}

Child::~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!Wait(5s)) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait is there to reap the process and leave no zombie.
        Wait(5s);
    }
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    std::optional<int> result;
    WaitUntil(
        [&] {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            // ECHILD means there is no such child left to wait for; it counts as ended, with the
            // status still 0.
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                result = status;
                return true;
            }
            return false;
        },
        limit);
    // Once reaped, the number may be given to another process, so it is forgotten before a later
    // signal could reach a stranger.
    if (result) pid_ = -1;
    return result;
}

bool Child::Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // The exit status is dropped here: after Alive() has returned false, Wait() gives nullopt.
        pid_ = -1;
        return false;
    }
    return true;
}

void Child::Signal(int sig) const {
    // The guard matters because kill() with -1 signals every process the caller may signal, and
    // with 0 its whole process group.
    if (pid_ > 0) ::kill(pid_, sig);
}

Child Spawn(const std::vector<std::string> &argv, const std::string &logPath, int netnsFd) {
    // Built before the fork, so that the child allocates nothing for it between fork and exec. The
    // pointers refer to the strings in argv, which live through the call.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return Child();
    }
    if (pid == 0) {
        // Done in the child, so the caller's thread stays in its own namespace. Exit code 126
        // stands for a failure here and 127 for a failed exec; both are seen through Child::Wait.
        if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(126);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        if (!logPath.empty()) {
            const int log =
                ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log >= 0) {
                ::dup2(log, STDOUT_FILENO);
                ::dup2(log, STDERR_FILENO);
            }
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return Child(pid);
}

std::string DaemonPath() { return LANPROBED_BIN; }
std::string ToolPath() { return LANPROBE_TOOL_BIN; }

std::vector<unsigned char> AnswerPacket(const AnswerSpec &answer) {
    LPRB_NASINFO rec{};
    rec.ulPktType = 2;
    rec.ulFieldA4 = answer.a4;
    rec.ulField54 = answer.model;
    std::snprintf(rec.szMacAddr, sizeof rec.szMacAddr, "%s", answer.mac.c_str());
    std::snprintf(rec.szField11, sizeof rec.szField11, "%s", answer.name.c_str());
    std::snprintf(rec.szField19, sizeof rec.szField19, "%s", answer.version.c_str());
    LPRB_SEND send{};
    send.pnasInfo = &rec;
    // The 0 ends the id list. These three ids go into each answer, while a text below is sent only
    // when it is not empty, so an empty name gives a packet without that field.
    LPRBSendPktIDAdd(nullptr, &send, 0x01u, 0xa4u, 0x54u, 0u);
    if (!answer.mac.empty()) LPRBSendPktIDAdd(nullptr, &send, 0x7cu, 0u);
    if (!answer.name.empty()) LPRBSendPktIDAdd(nullptr, &send, 0x11u, 0u);
    if (!answer.version.empty()) LPRBSendPktIDAdd(nullptr, &send, 0x19u, 0u);
    auto *buf = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
    if (buf == nullptr) return {};
    int32_t cb = LPRB_PKT_MAX;
    const int32_t len = LPRBPacketWrite(nullptr, &buf, &cb, &send);
    std::vector<unsigned char> out;
    if (len > 0) out.assign(buf, buf + len);
    std::free(buf);
    EXPECT_GT(len, 0) << "the answer of " << answer.mac << " did not encode";
    return out;
}

size_t SendDatagrams(const std::string &fromAddr, const std::string &toAddr, uint16_t port,
                     const std::vector<std::vector<unsigned char>> &datagrams) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return 0;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromAddr.c_str(), &from.sin_addr);
    // The port was left 0, so the kernel picks one; the bind is there to fix the source address.
    if (::bind(sock, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
        ADD_FAILURE() << "bind " << fromAddr << ": " << std::strerror(errno);
        ::close(sock);
        return 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, toAddr.c_str(), &to.sin_addr);
    size_t sent = 0;
    for (const auto &d : datagrams) {
        // Counts what the kernel accepted for sending, which says nothing about arrival.
        if (::sendto(sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to) >= 0)
            ++sent;
    }
    ::close(sock);
    return sent;
}

std::string DefaultLine(const AnswerSpec &answer) {
    // With the default model and a4 the line reads 7,16908289,name,mac,version: the numbers are in
    // decimal.
    return std::to_string(answer.model) + "," + std::to_string(answer.a4) + "," + answer.name +
           "," + answer.mac + "," + answer.version;
}

std::optional<std::string> InPidNamespace(const std::function<std::string()> &fn,
                                          std::string *why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    const pid_t outer = ::fork();
    if (outer < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (outer == 0) {
        ::close(fds[0]);
        auto report = [&](const std::string &text) {
            (void)!::write(fds[1], text.data(), text.size());
        };
        // unshare leaves the caller in its old pid namespace and affects just the children it
        // forks later, hence the second fork. That child is pid 1 there, and when it exits the
        // kernel kills whatever is left in the namespace.
        if (::unshare(CLONE_NEWPID) != 0) {
            report(std::string("skip:unshare(CLONE_NEWPID): ") + std::strerror(errno));
            ::_exit(0);
        }
        const pid_t init = ::fork();
        if (init < 0) {
            report(std::string("skip:fork into the pid namespace: ") + std::strerror(errno));
            ::_exit(0);
        }
        if (init == 0) {
            // The order counts: the mounts are made private before the new /proc goes on, or it
            // could propagate out to the machine's own mount tree.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                report(std::string("skip:a private /proc: ") + std::strerror(errno));
                ::_exit(0);
            }
            std::string result = fn();
            report(result.empty() ? "ok" : "fail:" + result);
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // The read ends when every copy of the write end is closed, so the parent closes its own
    // first, and O_CLOEXEC keeps it out of programs that fn executes. Reading before waitpid lets
    // a result larger than the pipe get through.
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
    }
    if (text.rfind("skip:", 0) == 0) {
        *why = text.substr(5);
        return std::nullopt;
    }
    if (text == "ok") return std::string();
    if (text.rfind("fail:", 0) == 0) return text.substr(5);
    // Reached, for example, when fn crashes before it can report and the pipe closes with no text.
    return "the pid namespace child ended without a result: " + text;
}

lprb_test::SandboxSpec OneLink(const char *local, const char *peer) {
    lprb_test::SandboxSpec setup;
    lprb_test::VethSpec v;
    v.name = "lan0";
    v.peer = "peer0";
    v.address = std::string(local) + "/24";
    v.peerAddress = std::string(peer) + "/24";
    setup.veths.push_back(v);
    setup.tmpfs = PrivateDirs();
    return setup;
}

}  // namespace lprbd_test
