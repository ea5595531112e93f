// Helpers of the receiver, responder and scan tests: a sandbox with two
// links, sockets on the far side of a link, answer packets, a loop that
// drives a responder.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "sandbox.h"
#include "udp_test_util.h"

namespace lprb_test::disc {

using Clock = std::chrono::steady_clock;

// One link: this end in the sandbox's main namespace, the far end in its own.
struct Link {
    const char *name;         // "lp0"
    const char *peer;         // "lp0p"
    const char *mac;          // this end's MAC
    const char *peerMac;      // far end's MAC
    const char *address;      // this end, CIDR
    const char *peerAddress;  // far end, CIDR
    const char *here;         // this end, dotted
    const char *there;        // far end, dotted
    const char *broadcast;    // the link's broadcast address
};
inline constexpr Link kLink0 = {
    "lp0",           "lp0p",       "02:00:00:00:00:01", "02:00:00:00:00:a1", "198.18.1.1/24",
    "198.18.1.2/24", "198.18.1.1", "198.18.1.2",        "198.18.1.255"};
inline constexpr Link kLink1 = {
    "lp1",           "lp1p",       "02:00:00:00:00:02", "02:00:00:00:00:a2", "198.18.2.1/24",
    "198.18.2.2/24", "198.18.2.1", "198.18.2.2",        "198.18.2.255"};

// The main namespace is on both links (dual-homed).
SandboxSpec TwoLinks();

// A datagram socket with SO_BROADCAST and IP_PKTINFO bound to 0.0.0.0:port,
// made in the namespace of `peer` (or the main one when peer is empty).
// -1 on failure.
int PeerSocket(Sandbox &sb, const std::string &peer, uint16_t port);

// Sends bytes to addr:port from fd; true when all went.
bool SendTo(int fd, const std::string &addr, uint16_t port, const Bytes &bytes);

struct Arrival {
    Clock::time_point at;
    std::string source;
    uint16_t sourcePort = 0;
    Bytes bytes;
};
// Reads what is queued on fd now, without waiting, stamping each datagram.
void Drain(int fd, std::vector<Arrival> *out);
// Reads from fd until *out holds at least n datagrams (waiting for them, 10 s
// at most: the machine may be slow), then whatever else is queued.
void DrainAtLeast(int fd, size_t n, std::vector<Arrival> *out);

// An answer packet: type 2, field 0xa4, the MAC text in 0x7c and a name in
// 0x11.
Bytes AnswerPacket(const std::string &mac, const std::string &name);
// A query packet: type 1 and field 0xa4, as scanners send.
Bytes QueryPacket();

// The MAC text in field 0x7c of a packet, "" when there is none.
std::string MacField(const Bytes &packet);

// A record for a responder: type 2, 0xa4 and the host name in 0x11.
LPRB_NASINFO HostRecord(const char *name);

// Runs a responder for `ms`, calling Process when its descriptor is
// readable or its timeout passed, and `tick` at least every 10 ms.
template <typename Tick>
void Drive(LPRB_RESPONDER *resp, int ms, Tick tick) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        tick();
        pollfd pfd{LPRBResponderFd(resp), POLLIN, 0};
        int wait = LPRBResponderTimeout(resp);
        if (wait < 0 || wait > 10) wait = 10;
        ::poll(&pfd, 1, wait);
        (void)LPRBResponderProcess(resp);
    }
}

}  // namespace lprb_test::disc
