// Shared helpers of the UDP tests: receiving sockets that record what
// arrives, raw packet building and splitting, descriptor counting, the
// one-veth sandbox.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "sandbox.h"

namespace lprb_test {

using Bytes = std::vector<uint8_t>;

struct Datagram {
    std::string source;       // dotted source address
    uint16_t sourcePort = 0;  // host order
    std::string destination;  // dotted destination address (from IP_PKTINFO)
    Bytes bytes;
};

// A UDP socket bound to addr:port (port 0: the system picks one) that
// records each datagram's source, destination and bytes.
class Receiver {
public:
    Receiver(const std::string &addr, uint16_t port);
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    // Waits until `count` datagrams have arrived (at most timeoutMs for
    // each), then for quietMs more to catch any that should not be there.
    std::vector<Datagram> Collect(size_t count, int timeoutMs = 2000, int quietMs = 200);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// One field of a packet.
struct Field {
    uint8_t id;
    Bytes value;
};

// The 8-byte header followed by the fields.
Bytes MakePacket(const std::vector<Field> &fields);
// Field of a 32-bit integer, least significant byte first.
Field IntField(uint8_t id, uint32_t v);
Field TextField(uint8_t id, const std::string &text);
// A packet the server accepts: type 1 and field 0xa4, then `extra`.
Bytes ValidPacket(const std::vector<Field> &extra = {});

// Splits a packet after its header into fields; false (with *why) when the
// header is wrong or a field runs past the end.
bool SplitPacket(const Bytes &packet, std::vector<Field> *fields, std::string *why);
std::string FieldText(const Field &f);

// Descriptors open in this process.
int CountOpenFds();

// Sends bytes to 127.0.0.1:port from a fresh socket; true when all went.
bool SendToLoopback(uint16_t port, const Bytes &bytes);
// Sends from an already open socket (no allocation, usable while counting).
bool SendFrom(int fd, uint16_t port, const void *data, size_t len);

// A free UDP port on 127.0.0.1 at the time of the call.
uint16_t FreeLoopbackPort();

// A send descriptor and its host record: packet type 1, field 0xa4 and
// the host name "nas-one" in field 0x11, listed in that order.
struct QueryDescriptor {
    QueryDescriptor();
    std::unique_ptr<LPRB_NASINFO> nas;
    LPRB_SEND send{};
};

// Fills a connection descriptor.
LPRB_CONN MakeConn(const std::string &addr, uint16_t port, int32_t seconds = 0,
                   LPRB_PFN_CANCEL cancel = nullptr, LPRB_LOG *log = nullptr);

// Messages of `level` that come from the UDP code ("udp:<line> ..."), with
// the "udp:<line> " prefix removed.
std::vector<std::string> UdpMessages(const std::vector<std::string> &texts);

std::string Dotted(uint32_t networkOrder);

// A sandbox with one veth: lp0 (02:00:00:00:00:01, 198.18.1.1/24) and its
// peer lp0p (198.18.1.2/24).
SandboxSpec OneVeth();

}  // namespace lprb_test
