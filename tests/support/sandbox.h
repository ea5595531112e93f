// Namespace sandbox for tests that touch interfaces, sockets or system files.
//
// RunInSandbox forks a child that enters new network and mount namespaces
// (plus a user namespace when not root), brings up the interfaces and the
// private /etc the spec asks for, and runs the body there. GoogleTest
// failures raised in the child are reported back to the parent test. The
// namespaces die with the child: nothing persists, nothing on the real
// machine changes. Where the kernel refuses namespaces the test is skipped
// with the reason.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lprb_test {

// One veth pair. `name` lives in the sandbox's main namespace; `peer` lives
// in its own namespace (the "far side"), where sockets can be opened with
// Sandbox::InPeer. Addresses are IPv4 in CIDR form ("198.18.0.1/24"); an
// empty address leaves that end without IPv4.
struct VethSpec {
    std::string name;
    std::string peer;
    std::string mac;                 // "02:00:00:00:00:01"; empty = kernel's choice
    std::string address;             // this end, e.g. "198.18.1.1/24"
    std::string broadcast;           // empty = derived from the address
    std::string peerAddress;         // far end, e.g. "198.18.1.2/24"
    bool up = true;                  // this end administratively up
    bool carrier = true;             // far end up (false = no carrier here)
};

// A tun device (point-to-point link) in the main namespace.
struct TunSpec {
    std::string name;
    std::string address;  // local address, e.g. "198.19.0.1"
    std::string peer;     // point-to-point peer, e.g. "198.19.0.2"
    bool up = true;
};

struct SandboxSpec {
    // Files of the private /etc, absolute paths under /etc, with contents.
    // Only these exist (plus their parent directories); all else under /etc
    // is absent.
    std::vector<std::pair<std::string, std::string>> files;
    // Directories under /etc to create (empty unless files fill them).
    std::vector<std::string> dirs;
    std::vector<VethSpec> veths;
    std::vector<TunSpec> tuns;
    bool loopbackUp = true;
};

class Sandbox {
public:
    // Runs fn on a thread that has entered the network namespace holding the
    // peer end `peerName`; sockets created there belong to that namespace.
    void InPeer(const std::string &peerName, const std::function<void()> &fn);
    // Runs an argv (no shell) inside the main sandbox namespace; returns
    // the exit status.
    int Run(const std::vector<std::string> &argv);

    struct Impl;
    Impl *impl = nullptr;
};

// Forks, builds the sandbox and runs body(sandbox) in the child. Call from a
// TEST body; it skips the test (GTEST_SKIP) when namespaces are refused.
void RunInSandbox(const SandboxSpec &spec, const std::function<void(Sandbox &)> &body);

// Convenience: the test body only.
#define LPRB_SANDBOX(spec, body) ::lprb_test::RunInSandbox((spec), (body))

}  // namespace lprb_test
