// LPRBUDPSend: argument checks in order, address rules, socket options,
// bound and unbound sends as a receiver sees them, and failure paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "sandbox.h"
#include "skip.h"
#include "udp_test_util.h"

namespace {

using lprb_test::Bytes;
using lprb_test::LogCapture;
using lprb_test::MakeConn;
using lprb_test::OneVeth;
using lprb_test::Receiver;
using lprb_test::UdpMessages;
namespace fakes = lprb_test::fakes;

// Holds a zero byte before its end and a 0xff after that, so a send that treated the packet as
// text would stop at nine of the eleven bytes and fail the comparison. Tests that send fewer bytes
// use a prefix of it.
const Bytes kPayload = {0x12, 0x34, 0x56, 0x78, 'D', 'U', 'V', 'O', 0x01, 0x00, 0xff};

// Builds an otherwise zeroed record. ulIP is in network byte order, as the callers' htonl and
// inet_pton values are; a name too long for the member is cut and still ends in a NUL.
LPRB_NETIF NetIf(const char *name, uint32_t ulIP) {
    LPRB_NETIF n{};
    std::snprintf(n.szName, sizeof n.szName, "%s", name);
    n.ulIP = ulIP;
    n.fActive = 1;
    return n;
}

// A record that faults when read: proves a code path never touches it.
class UnreadableRecord {
public:
    // A page mapped with no access rights: holding and passing its address is harmless, while
    // reading through it kills the process. get() is meaningful just when ok() is true, since a
    // failed mapping yields MAP_FAILED and not null.
    UnreadableRecord()
        : page_(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~UnreadableRecord() {
        if (page_ != MAP_FAILED) ::munmap(page_, 4096);
    }
    const LPRB_NETIF *get() const { return static_cast<const LPRB_NETIF *>(page_); }
    bool ok() const { return page_ != MAP_FAILED; }

private:
    void *page_;
};

class UdpSend : public ::testing::Test {
protected:
    void SetUp() override {
        // 127.0.0.1 of a network namespace of the test's own.
        if (const std::string why = lprb_test::EnterPrivateLoopback(); !why.empty())
            LPRB_SKIP() << why;
        // The recorded calls and injected faults are shared by the whole process. They are cleared
        // before and after each test, so a test that stops at a failed assertion cannot leave a
        // fault armed for the next one.
        fakes::Reset();
    }
    void TearDown() override { fakes::Reset(); }
};

TEST(UdpSocket, SocketInitHasNothingToPrepare) {
    EXPECT_EQ(LPRBSocketInit(nullptr), 0);
    LPRB_LOG log{};
    EXPECT_EQ(LPRBSocketInit(&log), 0);
}

// A refused argument gives 0, unlike the -1 of later failures. The rows fix the order of the
// checks: the first has everything wrong and must name the packet, the second has a valid packet
// and must name the size, and so on to the interface. The condition is matched as text, so the two
// spellings of null are part of what is expected.
TEST_F(UdpSend, RefusesArgumentsInOrderWithZero) {
    const LPRB_CONN conn = MakeConn("127.0.0.1", 9);
    const LPRB_NETIF netIf = NetIf("lo", htonl(INADDR_LOOPBACK));
    struct Case {
        const unsigned char *packet;
        int32_t cb;
        const LPRB_CONN *conn;
        const LPRB_NETIF *netIf;
        const char *condition;
    } cases[] = {
        {nullptr, 0, nullptr, nullptr, "((void *)0) != szPKTOutput"},
        {kPayload.data(), 0, nullptr, nullptr, "0 < cbPKTOutput"},
        {kPayload.data(), -5, &conn, &netIf, "0 < cbPKTOutput"},
        {kPayload.data(), 4, nullptr, nullptr, "((void *)0) != plprbConn"},
        {kPayload.data(), 4, &conn, nullptr, "NULL != pNetIf"},
    };
    for (const auto &c : cases) {
        // Both modes run the same checks: a null interface is refused even with fBind 0, although
        // an unbound send never reads the record.
        for (int fBind : {0, 1}) {
            SCOPED_TRACE(std::string(c.condition) + " fBind=" + std::to_string(fBind));
            LogCapture cap;
            EXPECT_EQ(LPRBUDPSend(cap.log(), c.packet, c.cb, c.conn, c.netIf, fBind), 0);
            ASSERT_EQ(cap.messages().size(), 1U) << cap.dump();
            EXPECT_EQ(cap.messages()[0].level, LPRB_LOG_ERR);
            EXPECT_TRUE(lprb_test::IsArgMessage(cap.messages()[0].text, "udp", c.condition))
                << cap.dump();
            // The same call without a log must give the same result, so logging has no influence
            // on the outcome.
            EXPECT_EQ(LPRBUDPSend(nullptr, c.packet, c.cb, c.conn, c.netIf, fBind), 0);
        }
    }
    EXPECT_EQ(fakes::Log().socketCalls, 0);
}

// Zero and all ones cannot serve as a source address, so a bound send fails with -1 before opening
// a socket. The address is logged in upper-case hex without padding, which is why zero appears as
// a single 0.
TEST_F(UdpSend, BoundSendRefusesUnusableInterfaceAddressBeforeAnySocket) {
    const LPRB_CONN conn = MakeConn("127.0.0.1", 9);
    struct Case {
        uint32_t ulIP;
        const char *message;
    } cases[] = {
        {0x00000000U, "fail to init Iface [eth9] src addr [0]\n"},
        {0xFFFFFFFFU, "fail to init Iface [eth9] src addr [FFFFFFFF]\n"},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        const LPRB_NETIF netIf = NetIf("eth9", c.ulIP);
        EXPECT_EQ(LPRBUDPSend(cap.log(), kPayload.data(), 4, &conn, &netIf, 1), -1);
        EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)), std::vector<std::string>{c.message})
            << cap.dump();
        EXPECT_EQ(LPRBUDPSend(nullptr, kPayload.data(), 4, &conn, &netIf, 1), -1);
    }
    // A name that fills its member without a NUL is printed up to the end of
    // the member and no further (the bytes after it are not text).
    LPRB_NETIF full = NetIf("", 0);
    std::memset(full.szName, 'n', sizeof full.szName);
    // The MAC gets a different letter from the name, so an 'm' in the logged text would betray a
    // read past the end of szName.
    std::memset(full.rgbMac, 'm', sizeof full.rgbMac);
    LogCapture cap;
    EXPECT_EQ(LPRBUDPSend(cap.log(), kPayload.data(), 4, &conn, &full, 1), -1);
    EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
              std::vector<std::string>{"fail to init Iface [" +
                                       std::string(sizeof full.szName, 'n') + "] src addr [0]\n"})
        << cap.dump();
    EXPECT_EQ(fakes::Log().socketCalls, 0);
}

TEST_F(UdpSend, UntranslatableDestinationFailsBeforeAnySocket) {
    const LPRB_NETIF netIf = NetIf("lo", htonl(INADDR_LOOPBACK));
    for (const char *addr :
         {"1.2.3.256", "", "host.example", "255.255.255.255.1", "255.255.255.2555"}) {
        SCOPED_TRACE(addr);
        LogCapture cap;
        const LPRB_CONN conn = MakeConn(addr, 9);
        EXPECT_EQ(LPRBUDPSend(cap.log(), kPayload.data(), 4, &conn, &netIf, 0), -1);
        EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
                  std::vector<std::string>{"fail to translate IP addr\n"});
        EXPECT_EQ(LPRBUDPSend(nullptr, kPayload.data(), 4, &conn, &netIf, 0), -1);
    }
    // An address text that fills all 18 bytes without a NUL is read no
    // further than its member.
    LPRB_CONN full = MakeConn("", 9);
    std::memset(full.szAddr, '1', sizeof full.szAddr);
    EXPECT_EQ(LPRBUDPSend(nullptr, kPayload.data(), 4, &full, &netIf, 0), -1);
    EXPECT_EQ(fakes::Log().socketCalls, 0);
}

TEST_F(UdpSend, UnboundSendDeliversTheBytesAndNeverReadsTheRecord) {
    // Port 0 lets the system pick a free one; the destination below is built from rx.port() for
    // that reason.
    Receiver rx("127.0.0.1", 0);
    ASSERT_TRUE(rx.ok());
    UnreadableRecord record;
    ASSERT_TRUE(record.ok());
    const LPRB_CONN conn = MakeConn("127.0.0.1", rx.port());
    // Taken once the receiver holds its socket, so an equal count after the send means that the
    // send closed its own.
    const int fdsBefore = lprb_test::CountOpenFds();
    LogCapture cap;
    // Clears what the setup above may have recorded, so the socket and option counts checked below
    // belong to this send alone.
    fakes::Reset();

    EXPECT_EQ(LPRBUDPSend(cap.log(), kPayload.data(), static_cast<int32_t>(kPayload.size()), &conn,
                          record.get(), 0),
              static_cast<int32_t>(kPayload.size()));

    EXPECT_TRUE(cap.messages().empty()) << cap.dump();
    EXPECT_EQ(lprb_test::CountOpenFds(), fdsBefore);
    const auto got = rx.Collect(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].bytes, kPayload);
    EXPECT_EQ(got[0].source, "127.0.0.1");
    // The interface record plays no part with fBind 0, so the datagram must not leave from the
    // fixed client port.
    EXPECT_NE(got[0].sourcePort, LPRB_CLIENT_PORT);

    // One socket, with address reuse and broadcast both switched on.
    const auto &log = fakes::Log();
    EXPECT_EQ(log.socketCalls, 1);
    ASSERT_EQ(log.nSockopts, 2);
    // The options are checked in call order, and both must have been set on the same descriptor.
    EXPECT_EQ(log.sockopts[0].name, SO_REUSEADDR);
    EXPECT_EQ(log.sockopts[0].value, 1);
    EXPECT_EQ(log.sockopts[1].name, SO_BROADCAST);
    EXPECT_EQ(log.sockopts[1].value, 1);
    EXPECT_EQ(log.sockopts[0].fd, log.sockopts[1].fd);
}

// Neither option is essential to the send: when one is refused, the library logs one error, goes
// on, and still returns the number of bytes sent.
TEST_F(UdpSend, FailingSocketOptionIsLoggedAndTheDatagramStillGoes) {
    struct Case {
        int name;
        const char *message;
    } cases[] = {
        {SO_REUSEADDR, "control setsockopt (SO_REUSEADDR)\n"},
        {SO_BROADCAST, "control setsockopt (SO_BROADCAST)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Receiver rx("127.0.0.1", 0);
        ASSERT_TRUE(rx.ok());
        const LPRB_CONN conn = MakeConn("127.0.0.1", rx.port());
        const LPRB_NETIF netIf = NetIf("lo", htonl(INADDR_LOOPBACK));
        LogCapture cap;
        // Armed after the receiver is up, so that its own setup cannot meet the fault, and cleared
        // again right after the send, before the next round builds a new receiver.
        fakes::Faults().sockoptName = c.name;
        fakes::Faults().sockoptErrno = ENOPROTOOPT;
        EXPECT_EQ(LPRBUDPSend(cap.log(), kPayload.data(), 5, &conn, &netIf, 0), 5);
        fakes::Reset();
        EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)), std::vector<std::string>{c.message});
        const auto got = rx.Collect(1);
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0].bytes, Bytes(kPayload.begin(), kPayload.begin() + 5));
    }
}

TEST_F(UdpSend, SocketThatCannotBeOpened) {
    const LPRB_CONN conn = MakeConn("127.0.0.1", 9);
    const LPRB_NETIF netIf = NetIf("lo", htonl(INADDR_LOOPBACK));
    LogCapture cap;
    // The fault stays armed for both calls below. The second has no log, which is why a single
    // message is expected.
    fakes::Faults().socketErrno = EMFILE;
    EXPECT_EQ(LPRBUDPSend(cap.log(), kPayload.data(), 4, &conn, &netIf, 0), -1);
    EXPECT_EQ(LPRBUDPSend(nullptr, kPayload.data(), 4, &conn, &netIf, 0), -1);
    fakes::Reset();
    EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
              std::vector<std::string>{"create socket error.\n"});
}

TEST_F(UdpSend, SendtoFailureIsReportedAndTheSocketClosed) {
    Receiver rx("127.0.0.1", 0);
    ASSERT_TRUE(rx.ok());
    const LPRB_CONN conn = MakeConn("127.0.0.1", rx.port());
    const LPRB_NETIF netIf = NetIf("lo", htonl(INADDR_LOOPBACK));
    // The largest UDP payload over IPv4 is 65535 - 20 - 8 = 65507 bytes, so the kernel itself
    // refuses 70000 with EMSGSIZE and no injected fault is needed.
    const Bytes big(70000, 0xab);  // larger than any IPv4 datagram
    const int fdsBefore = lprb_test::CountOpenFds();
    LogCapture cap;
    EXPECT_EQ(
        LPRBUDPSend(cap.log(), big.data(), static_cast<int32_t>(big.size()), &conn, &netIf, 0), -1);
    EXPECT_EQ(LPRBUDPSend(nullptr, big.data(), static_cast<int32_t>(big.size()), &conn, &netIf, 0),
              -1);
    // Both failed calls, with and without a log, must have closed their sockets.
    EXPECT_EQ(lprb_test::CountOpenFds(), fdsBefore);
    EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
              std::vector<std::string>{"sendto error ret=[-1] " + std::to_string(EMSGSIZE) + " [" +
                                       std::strerror(EMSGSIZE) + "]\n"});
    EXPECT_TRUE(rx.Collect(0, 0, 50).empty());
}

// ------------------------------------------------------- in the sandbox

TEST(UdpSendSandbox, BoundSendLeavesFromTheInterfaceAddressAndPort1234) {
    lprb_test::RunInSandbox(OneVeth(), [](lprb_test::Sandbox &sb) {
        std::unique_ptr<Receiver> rx;
        sb.InPeer("lp0p", [&] { rx = std::make_unique<Receiver>("0.0.0.0", 0); });
        ASSERT_TRUE(rx && rx->ok());
        in_addr local{};
        ASSERT_EQ(inet_pton(AF_INET, "198.18.1.1", &local), 1);
        const LPRB_NETIF netIf = NetIf("lp0", local.s_addr);

        struct Case {
            const char *dest;
            const char *seenAs;
            int conversions;
        } cases[] = {
            {"198.18.1.2", "198.18.1.2", 1},
            {"255.255.255.255", "255.255.255.255", 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.dest);
            // Restarts the recorded counts, so inetAtonCalls covers one destination and not the
            // sum of both.
            fakes::Reset();
            LPRB_CONN conn = MakeConn(c.dest, rx->port());
            LogCapture cap;
            EXPECT_EQ(LPRBUDPSend(cap.log(), kPayload.data(), 6, &conn, &netIf, 1), 6);
            EXPECT_TRUE(cap.messages().empty()) << cap.dump();
            EXPECT_EQ(fakes::Log().inetAtonCalls, c.conversions);
            const auto got = rx->Collect(1);
            ASSERT_EQ(got.size(), 1U);
            EXPECT_EQ(got[0].source, "198.18.1.1");
            EXPECT_EQ(got[0].sourcePort, LPRB_CLIENT_PORT);
            EXPECT_EQ(got[0].destination, c.seenAs);
            EXPECT_EQ(got[0].bytes, Bytes(kPayload.begin(), kPayload.begin() + 6));
        }

        // Unbound: the system picks the port.
        LPRB_CONN conn = MakeConn("198.18.1.2", rx->port());
        EXPECT_EQ(LPRBUDPSend(nullptr, kPayload.data(), 3, &conn, &netIf, 0), 3);
        const auto got = rx->Collect(1);
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0].source, "198.18.1.1");
        EXPECT_NE(got[0].sourcePort, LPRB_CLIENT_PORT);
        fakes::Reset();
    });
}

TEST(UdpSendSandbox, BindFailureIsReportedAndTheSocketClosed) {
    lprb_test::RunInSandbox(lprb_test::SandboxSpec{}, [](lprb_test::Sandbox &) {
        // Port 1234 on 127.0.0.1 held by a socket without address reuse.
        const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(blocker, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(LPRB_CLIENT_PORT);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        Receiver rx("127.0.0.1", 0);
        ASSERT_TRUE(rx.ok());

        const LPRB_CONN conn = MakeConn("127.0.0.1", rx.port());
        const LPRB_NETIF netIf = NetIf("lo", htonl(INADDR_LOOPBACK));
        const int fdsBefore = lprb_test::CountOpenFds();
        // Repeating the failure makes a leaked descriptor add up: with the call after the loop, 21
        // failed sends must leave the count unchanged. The blocker is open at both counts and so
        // cancels out.
        for (int round = 0; round < 20; ++round) {
            fakes::Reset();
            LogCapture cap;
            ASSERT_EQ(LPRBUDPSend(cap.log(), kPayload.data(), 4, &conn, &netIf, 1), -1);
            ASSERT_EQ(fakes::Log().nSockopts, 2);
            const std::string expected =
                "bind(sockfd=" + std::to_string(fakes::Log().sockopts[0].fd) +
                ", brdcast.sin_addr.s_addr = " + std::to_string(htonl(INADDR_LOOPBACK)) +
                ") error!! error: " + std::to_string(EADDRINUSE) + " [" +
                std::strerror(EADDRINUSE) + "]\n";
            ASSERT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)), std::vector<std::string>{expected});
        }
        EXPECT_EQ(LPRBUDPSend(nullptr, kPayload.data(), 4, &conn, &netIf, 1), -1);
        EXPECT_EQ(lprb_test::CountOpenFds(), fdsBefore);
        // A send that ignored the failed bind would still have reached this receiver from a port
        // chosen by the system, so its silence shows that nothing was sent.
        EXPECT_TRUE(rx.Collect(0, 0, 50).empty());
        ::close(blocker);
        fakes::Reset();
    });
}

}  // namespace
