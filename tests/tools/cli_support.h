// Running the real lanprobe binary from tests: to completion with its
// output captured, or in the background (optionally inside another network
// namespace) until the test stops it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace lprb_cli_test {

struct CliResult {
    int status = -1;  // exit status; -1 when killed or not started
    std::string out;
    std::string err;
};

// Status, stdout and stderr of a run, for failure output.
std::string Show(const CliResult &r);

// Runs lanprobe with args, feeding input on stdin. netnsFd >= 0: inside
// that network namespace. Killed after timeoutSeconds.
CliResult RunCli(const std::vector<std::string> &args, const std::string &input = "",
                 int netnsFd = -1, int timeoutSeconds = 60);

// The same for any program.
CliResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input = "", int netnsFd = -1, int timeoutSeconds = 60);

// Runs lanprobe with its stdout opened on `stdoutPath` ("/dev/full" to
// make every write fail); only stderr is captured.
CliResult RunCliWithStdout(const std::string &stdoutPath, const std::vector<std::string> &args,
                           const std::string &input = "", int netnsFd = -1);

// A lanprobe process in the background; its stderr is collected (and its
// stdout into the same text with withStdout, for commands that stream).
class Background {
public:
    Background(const std::vector<std::string> &args, int netnsFd = -1, bool withStdout = false);
    // Any program.
    Background(const std::string &program, const std::vector<std::string> &args, int netnsFd = -1,
               bool withStdout = false);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // Waits until stderr holds needle; false on timeout or exit.
    bool WaitForErr(const std::string &needle, int timeoutSeconds = 20);
    // Sends sig, then returns the exit status (-1 when it had to be killed).
    int Stop(int sig = 15);
    const std::string &err() const { return err_; }

private:
    void Drain(int timeoutMs);
    pid_t pid_ = -1;
    int errFd_ = -1;
    std::string err_;
};

// Veth i (1-based) of a sandbox LAN: "lanI" at 198.18.I.1/24 with MAC
// 02:00:00:00:00:0I here, "peerI" at 198.18.I.2/24 with MAC
// 02:00:00:00:01:0I on the far side.
lprb_test::VethSpec SandboxLink(int i);

// A file with these contents in a per-process temporary directory.
std::string TempFile(const std::string &name, const std::string &contents);

// Number of '\n' in s.
int Lines(const std::string &s);

}  // namespace lprb_cli_test
