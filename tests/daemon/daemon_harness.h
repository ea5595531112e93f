// Running lanprobed and its peers as processes inside a test sandbox.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "sandbox.h"

namespace lprbd_test {

using namespace std::chrono_literals;

// The directories made private (empty tmpfs) in every daemon sandbox: the
// host list and its temporary files, and the pid file.
std::vector<std::string> PrivateDirs();

// The daemon's host (lan0, `local`) and one peer namespace (peer0, `peer`)
// on a veth pair of /24 addresses, with the private folders above.
lprb_test::SandboxSpec OneLink(const char *local, const char *peer);

// Polls pred every 20 ms until it holds or the time is up.
bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit);

std::optional<std::string> ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &contents);

// A child process that is ended (SIGTERM, then SIGKILL) and reaped when the
// object goes, unless Wait() already reaped it.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child &&o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child &operator=(Child &&o) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Waits up to `limit` for the exit; the wait status, or nullopt.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    // True when it has not exited yet (reaps it when it has).
    bool Alive();
    void Signal(int sig) const;

private:
    pid_t pid_ = -1;
};

// Starts argv (no shell) with stdout and stderr appended to `logPath`
// (empty: inherited). With netnsFd >= 0 the child first enters that network
// namespace. Failure is a test failure and an empty Child.
Child Spawn(const std::vector<std::string> &argv, const std::string &logPath = "",
            int netnsFd = -1);

// The daemon binary and the tool of this build.
std::string DaemonPath();
std::string ToolPath();  // empty when the tool was not built

// An answer as a storage host would send it, as one datagram.
struct AnswerSpec {
    std::string mac;
    std::string name;     // szField11
    std::string version;  // szField19
    uint32_t model = 7;   // ulField54
    uint32_t a4 = 0x01020001;
};
std::vector<unsigned char> AnswerPacket(const AnswerSpec &answer);

// Sends datagrams from `fromAddr` (any port) to toAddr:port, from the calling
// thread's network namespace. Returns how many went out.
size_t SendDatagrams(const std::string &fromAddr, const std::string &toAddr, uint16_t port,
                     const std::vector<std::vector<unsigned char>> &datagrams);

// The list line lanprobed writes for an answer under the default fields.
std::string DefaultLine(const AnswerSpec &answer);

// Runs fn as init of a new pid namespace with its own /proc (and its own
// mount namespace for that /proc), so that no process of the machine or of
// another test is visible to it; the daemon that fn starts dies with it.
// Returns fn's result: an empty text for success, else what went wrong.
// nullopt when the kernel refuses the namespaces (the reason in *why).
std::optional<std::string> InPidNamespace(const std::function<std::string()> &fn, std::string *why);

}  // namespace lprbd_test
