// Namespace sandbox for tests that touch interfaces, sockets or system files.
//
// RunInSandbox forks a child that enters new network and mount namespaces
// (plus a user namespace when not root), brings up the interfaces and the
// private /etc the test asks for, and runs the body there. GoogleTest
// failures raised in the child (on any of its threads) are reported back to
// the parent test with their file and line; GTEST_SKIP in the child skips the
// parent test; a crash or a non-zero exit of the child is a failure. The
// namespaces die with the child: nothing persists, nothing on the real
// machine changes, and syslog() reaches no one (a /dev/log of the machine
// is covered by /dev/null). Where the kernel refuses namespaces the test is skipped
// with the reason (a failure under CI=true: see skip.h).
//
// Notes for test authors:
//  - "/proc/net/dev" needs no private /proc: it follows the network namespace
//    of the reading process, so the body sees the sandbox's interfaces. It
//    follows the process (its main thread), not a thread that entered
//    another namespace: inside InPeer, "/proc/net/dev" still lists the main
//    sandbox namespace ("/proc/thread-self/net/dev" lists the peer's), so
//    enumerate interfaces in the body, not in InPeer.
//  - Interfaces are created in the order of `veths`, then `tuns`, so they are
//    listed in that order after "lo" in "/proc/net/dev".
//  - A tun device needs /dev/net/tun, which an unprivileged user cannot open
//    even inside a user namespace: a sandbox with tuns is skipped then.
//  - Call RunInSandbox while the test has no other threads running (the
//    child is forked from the calling thread alone).
//  - The body runs in the forked child: state it changes (globals, files
//    outside the private directories) does not reach the parent process.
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
    std::string mac;          // "02:00:00:00:00:01"; empty = kernel's choice
    std::string address;      // this end, e.g. "198.18.1.1/24"
    std::string broadcast;    // empty = derived from the address
    std::string peerAddress;  // far end, e.g. "198.18.1.2/24"
    bool up = true;           // this end administratively up
    bool carrier = true;      // far end up (false = no carrier here)
    std::string peerMac;      // far end's MAC; empty = kernel's choice
};

// A tun device (point-to-point link) in the main namespace. The sandbox
// holds the device open, so an up tun has carrier (IFF_RUNNING).
struct TunSpec {
    std::string name;
    std::string address;  // local address, e.g. "198.19.0.1"
    std::string peer;     // point-to-point peer, e.g. "198.19.0.2"
    bool up = true;
};

struct SandboxSpec {
    // Files of the private /etc, absolute paths under /etc (or under one of
    // `tmpfs`), with contents. Only these exist (plus their parent
    // directories); all else under /etc is absent.
    std::vector<std::pair<std::string, std::string>> files;
    // Directories under /etc to create (empty unless files fill them).
    std::vector<std::string> dirs;
    std::vector<VethSpec> veths;
    std::vector<TunSpec> tuns;
    bool loopbackUp = true;
    // Further directories replaced by an empty private tmpfs, e.g. "/tmp" or
    // "/run"; `files` and `dirs` may lie under them too.
    std::vector<std::string> tmpfs;
};

class Sandbox {
public:
    // Runs fn on a thread that has entered the network namespace holding the
    // peer end `peerName`; sockets created there belong to that namespace.
    // Returns when fn has returned. An unknown peer is a test failure.
    void InPeer(const std::string &peerName, const std::function<void()> &fn);
    // Runs an argv (no shell) inside the main sandbox namespace; returns
    // the exit status (-1 when it could not be started or was killed).
    int Run(const std::vector<std::string> &argv);
    // Runs an argv inside the namespace of the peer end `peerName`.
    int RunInPeer(const std::string &peerName, const std::vector<std::string> &argv);
    // A descriptor of the peer's network namespace (for setns), owned by the
    // sandbox; -1 for an unknown peer.
    int PeerNetns(const std::string &peerName) const;
    // True when the sandbox runs inside a user namespace (test not root).
    bool InUserNamespace() const;

    struct Impl;
    Impl *impl = nullptr;
};

// Forks, builds the sandbox and runs body(sandbox) in the child. Call from a
// TEST body; it skips the test (GTEST_SKIP) when namespaces are refused.
void RunInSandbox(const SandboxSpec &setup, const std::function<void(Sandbox &)> &body);

// Moves the calling process itself into network and mount namespaces of its
// own (plus a user namespace when not root) holding only "lo", up: for
// fixtures whose sockets use 127.0.0.1, so that nothing they send or bind
// is the machine's. Done once per process; later calls give the first
// result. Returns an empty text, or why the kernel refused (the caller
// skips with LPRB_SKIP). Call it while the process has only one thread.
std::string EnterPrivateLoopback();

// Convenience: the test body only (a lambda whose text may hold commas).
#define LPRB_SANDBOX(setup, ...) ::lprb_test::RunInSandbox((setup), (__VA_ARGS__))

}  // namespace lprb_test
