#include "discovery_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace lprb_test::disc {

SandboxSpec TwoLinks() {
    SandboxSpec setup;
    // Unlike a plain veth, the far end gets a fixed MAC too, so tests can compare both.
    for (const Link *l : {&kLink0, &kLink1}) {
        VethSpec v;
        v.name = l->name;
        v.peer = l->peer;
        v.mac = l->mac;
        v.peerMac = l->peerMac;
        v.address = l->address;
        v.peerAddress = l->peerAddress;
        setup.veths.push_back(v);
    }
    return setup;
}

namespace {

int OpenSocket(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Address reuse has to be set before bind to count for it, and without SO_BROADCAST a send to
    // a broadcast address fails with EACCES.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // Arrival times from the kernel: a datagram read late is still stamped
    // when it came.
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int PeerSocket(Sandbox &sb, const std::string &peer, uint16_t port) {
    if (peer.empty()) return OpenSocket(port);
    // Stays -1 unless the callback opens a socket, which then remains in the peer's namespace.
    int fd = -1;
    sb.InPeer(peer, [&] { fd = OpenSocket(port); });
    return fd;
}

bool SendTo(int fd, const std::string &addr, uint16_t port, const Bytes &bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) return false;
    // The size is cast to the signed type so that an error result of -1 compares as a mismatch.
    return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
}

void Drain(int fd, std::vector<Arrival> *out) {
    for (;;) {
        // One byte over the limit, so an oversized datagram shows up as too long instead of being
        // cut to a valid size.
        Bytes buf(LPRB_PKT_MAX + 1);
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) unsigned char control[256];
        // Rebuilt on each pass because recvmsg overwrites the name and control lengths.
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        // An empty queue ends the loop, as does any other error. An empty datagram gives 0 and is
        // kept.
        if (n < 0) return;
        buf.resize(static_cast<size_t>(n));
        // The kernel's stamp is on the real-time clock: carried over to the
        // steady clock by the distance from now.
        Clock::time_point at = Clock::now();
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            timespec real{};
            ::clock_gettime(CLOCK_REALTIME, &real);
            // Seconds and nanoseconds are subtracted separately and may differ in sign: stamp 10.9
            // s and now 11.1 s give 1 s - 0.8 s = 0.2 s.
            const auto ago = std::chrono::seconds(real.tv_sec - stamp.tv_sec) +
                             std::chrono::nanoseconds(real.tv_nsec - stamp.tv_nsec);
            // A negative distance, after the real-time clock was set back, is ignored so no
            // arrival lies in the future.
            if (ago.count() > 0) at -= std::chrono::duration_cast<Clock::duration>(ago);
        }
        out->push_back({at, Dotted(from.sin_addr.s_addr), ntohs(from.sin_port), buf});
    }
}

void DrainAtLeast(int fd, size_t n, std::vector<Arrival> *out) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    Drain(fd, out);
    while (out->size() < n && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        Drain(fd, out);
    }
}

Bytes AnswerPacket(const std::string &mac, const std::string &name) {
    return MakePacket({IntField(0x01, 2), IntField(0xa4, 0x00020000), TextField(0x7c, mac),
                       TextField(0x11, name)});
}

Bytes QueryPacket() { return ValidPacket(); }

std::string MacField(const Bytes &packet) {
    std::vector<Field> fields;
    std::string why;
    if (!SplitPacket(packet, &fields, &why)) return "";
    // Searches by id, so the field's position does not matter; the first match wins.
    for (const auto &f : fields)
        if (f.id == 0x7c) return FieldText(f);
    return "";
}

LPRB_NASINFO HostRecord(const char *name) {
    LPRB_NASINFO rec{};
    rec.ulPktType = 2;
    rec.ulFieldA4 = 0x00020000;
    // Cuts a long name to fit and still terminates it.
    std::snprintf(rec.szField11, sizeof rec.szField11, "%s", name);
    return rec;
}

}  // namespace lprb_test::disc
