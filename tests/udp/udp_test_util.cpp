/*
 * Gives a test both ends of a UDP exchange: it builds packets byte by byte, sends them over
 * loopback, and captures what a bound socket receives. Received bytes go from Receiver::Collect to
 * SplitPacket, which undoes the id, length, value framing that MakePacket writes. Failures come
 * back as return values or a closed Receiver rather than exceptions, so a caller checks ok()
 * before relying on port(). The remaining helpers fill the library's descriptors and the sandbox
 * description with fixed values.
 */
#include "udp_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace lprb_test {

// On failure fd_ is -1 and port_ stays 0, and Collect then returns an empty list at once.
Receiver::Receiver(const std::string &addr, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // 1 MiB is requested so that a burst arriving before Collect runs can queue in the kernel.
    const int rcvbuf = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // With port 0 the kernel chooses the number during bind, so it has to be read back afterwards.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

Receiver::~Receiver() {
    if (fd_ >= 0) ::close(fd_);
}

// Each datagram restarts the wait, so timeoutMs and quietMs bound the gap between arrivals, not
// the whole call. With count 2, the first two polls use timeoutMs and later ones quietMs; with
// count 0 only the quiet wait applies. A timeout or error returns what has been gathered so far.
std::vector<Datagram> Receiver::Collect(size_t count, int timeoutMs, int quietMs) {
    std::vector<Datagram> out;
    while (fd_ >= 0) {
        pollfd pfd{fd_, POLLIN, 0};
        const int wait = out.size() < count ? timeoutMs : quietMs;
        if (::poll(&pfd, 1, wait) <= 0) break;
        // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut short.
        Bytes buf(70000);
        sockaddr_in from{};
        char control[256];
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n < 0) break;
        Datagram d;
        d.source = Dotted(from.sin_addr.s_addr);
        d.sourcePort = ntohs(from.sin_port);
        // The destination is available only as ancillary data, which the IP_PKTINFO option set in
        // the constructor makes the kernel attach.
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                d.destination = Dotted(info.ipi_addr.s_addr);
            }
        }
        // Shrinks the buffer to the received size; an empty datagram is still recorded, with no
        // bytes.
        buf.resize(static_cast<size_t>(n));
        d.bytes = std::move(buf);
        out.push_back(std::move(d));
    }
    return out;
}

// The length is a single byte, so a value may hold at most 255 bytes for the framing to match its
// contents.
Bytes MakePacket(const std::vector<Field> &fields) {
    Bytes p(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    for (const auto &f : fields) {
        p.push_back(f.id);
        p.push_back(static_cast<uint8_t>(f.value.size()));
        p.insert(p.end(), f.value.begin(), f.value.end());
    }
    return p;
}

// Shifting makes the byte order independent of the host: 0x00020000 becomes 00 00 02 00.
Field IntField(uint8_t id, uint32_t v) {
    return {id,
            {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 24)}};
}

Field TextField(uint8_t id, const std::string &text) {
    return {id, Bytes(text.begin(), text.end())};
}

// Without extra fields this is 20 bytes: the 8-byte header and two fields of 2 + 4 bytes.
Bytes ValidPacket(const std::vector<Field> &extra) {
    std::vector<Field> fields = {IntField(0x01, 1), IntField(0xa4, 0x00020000)};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return MakePacket(fields);
}

// On failure the fields split before the bad one remain in the output. A packet of the header
// alone succeeds with no fields.
bool SplitPacket(const Bytes &packet, std::vector<Field> *fields, std::string *why) {
    fields->clear();
    if (packet.size() < LPRBHeaderSize ||
        std::memcmp(packet.data(), stLPRBHeader, LPRBHeaderSize) != 0) {
        *why = "bad header";
        return false;
    }
    size_t pos = LPRBHeaderSize;
    while (pos < packet.size()) {
        if (pos + 2 > packet.size()) {
            *why = "id byte without length at " + std::to_string(pos);
            return false;
        }
        const size_t len = packet[pos + 1];
        if (pos + 2 + len > packet.size()) {
            *why = "field runs past the end at " + std::to_string(pos);
            return false;
        }
        fields->push_back({packet[pos], Bytes(packet.begin() + static_cast<long>(pos + 2),
                                              packet.begin() + static_cast<long>(pos + 2 + len))});
        // A field at 8 with length 4 takes 6 bytes, so the next id is at 14.
        pos += 2 + len;
    }
    return true;
}

std::string FieldText(const Field &f) { return std::string(f.value.begin(), f.value.end()); }

// Returns -1 when the directory cannot be opened. Only names starting with a digit count, which
// leaves out "." and "..".
int CountOpenFds() {
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = ::readdir(d))
        if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) ++n;
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
}

bool SendFrom(int fd, uint16_t port, const void *data, size_t len) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(len);
}

bool SendToLoopback(uint16_t port, const Bytes &bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = SendFrom(fd, port, bytes.data(), bytes.size());
    ::close(fd);
    return ok;
}

// The Receiver closes its socket on return, so the port is free but not reserved. The result is 0
// if binding failed.
uint16_t FreeLoopbackPort() {
    Receiver r("127.0.0.1", 0);
    return r.port();
}

QueryDescriptor::QueryDescriptor() : nas(std::make_unique<LPRB_NASINFO>()) {
    *nas = LPRB_NASINFO{};
    nas->ulPktType = 1;
    nas->ulFieldA4 = 0x00020000;
    std::snprintf(nas->szField11, sizeof nas->szField11, "nas-one");
    // Points into the heap record that nas owns, so the address stays valid when the whole
    // descriptor is moved.
    send.pnasInfo = nas.get();
    send.nPktID = 3;
    send.rgPktID[0] = 0x01;
    send.rgPktID[1] = 0xa4;
    send.rgPktID[2] = 0x11;
}

// An address longer than szAddr is cut to fit and still NUL-terminated. The log is kept by
// pointer, so it must outlive the use of the descriptor.
LPRB_CONN MakeConn(const std::string &addr, uint16_t port, int32_t seconds, LPRB_PFN_CANCEL cancel,
                   LPRB_LOG *log) {
    LPRB_CONN c{};
    std::snprintf(c.szAddr, sizeof c.szAddr, "%s", addr.c_str());
    c.usPort = port;
    c.nSeconds = seconds;
    c.pfnCancel = cancel;
    c.pLog = log;
    return c;
}

// "udp:12 sent" yields "sent"; a text without a space is kept whole, and texts from other sources
// are dropped.
std::vector<std::string> UdpMessages(const std::vector<std::string> &texts) {
    std::vector<std::string> out;
    for (const auto &t : texts) {
        if (t.rfind("udp:", 0) != 0) continue;
        const size_t space = t.find(' ');
        out.push_back(space == std::string::npos ? t : t.substr(space + 1));
    }
    return out;
}

std::string Dotted(uint32_t networkOrder) {
    in_addr a{};
    a.s_addr = networkOrder;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Both ends share one /24, so they reach each other without a route through a gateway.
SandboxSpec OneVeth() {
    SandboxSpec setup;
    VethSpec v;
    v.name = "lp0";
    v.peer = "lp0p";
    v.mac = "02:00:00:00:00:01";
    v.address = "198.18.1.1/24";
    v.peerAddress = "198.18.1.2/24";
    setup.veths.push_back(v);
    return setup;
}

}  // namespace lprb_test
