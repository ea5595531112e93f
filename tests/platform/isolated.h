// A private process world for tests of process, service and syslog code.
//
// RunIsolated, called inside a RunInSandbox body, runs its body in a child
// that is process 1 of a new pid namespace with a mount namespace of its
// own: /proc lists only that child and what it starts (so a process named
// "lanprobed" elsewhere on the machine is invisible, and every process the
// body starts dies with it), and /dev is a private tmpfs holding the usual
// character devices plus a /dev/log socket, so syslog() lands in the
// SyslogCapture the body is given. Failures in the body reach the test
// through the sandbox's reporter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lprb_test {

struct SyslogLine {
    int priority = -1;  // facility | level, as sent
    std::string text;   // the message after "TAG: "
};

class SyslogCapture {
public:
    explicit SyslogCapture(int fd) : fd_(fd) {}
    // Every message received since the last call.
    std::vector<SyslogLine> Take();
    // Only the texts of Take().
    std::vector<std::string> TakeTexts();

private:
    int fd_;
};

void RunIsolated(const std::function<void(SyslogCapture &)> &body);

// A UDP socket bound to 0.0.0.0:port in the current network namespace.
int OpenUdpReceiver(uint16_t port);

struct Datagram {
    std::string bytes;
    std::string source;  // dotted address
    uint16_t sourcePort = 0;
};

// Receives until `want` datagrams arrived or `limit` passed without one,
// then collects whatever else is already queued (after a short grace).
std::vector<Datagram> Receive(int fd, size_t want,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));

// Writes `text` to `path` (created or truncated); false on error.
bool WriteText(const std::string &path, const std::string &text);
// The whole file, or nullopt-like: ok=false when it cannot be read.
bool ReadText(const std::string &path, std::string *text);
bool Exists(const std::string &path);  // lstat: links count as existing

// A child process named `name` (its command name) that waits to be killed.
pid_t StartNamedProcess(const std::string &name);
// Takes the write lock (fcntl, whole file) on the pid file at `path`, as
// lanprobed does, and writes the pid: true on success. For a child that
// stands in for the daemon; the lock lasts while the descriptor is open.
bool LockPidFile(const std::string &path);
// A child process named "lanprobed" that holds the daemon's pid file
// (LockPidFile on "/var/run/lanprobed.pid") and waits to be killed: a
// running daemon as the library tells one.
pid_t StartDaemonStandIn();
// Kills and reaps a process started by this process.
void StopProcess(pid_t pid);

}  // namespace lprb_test
