// LPRBUDPClient in the sandbox: what receivers on the far side of each veth
// see, the cancel hook, inactive interfaces, and every failure path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "sandbox.h"
#include "udp_test_util.h"

namespace {

using lprb_test::Bytes;
using lprb_test::Datagram;
using lprb_test::Field;
using lprb_test::LogCapture;
using lprb_test::MakeConn;
using lprb_test::Receiver;
using lprb_test::Sandbox;
using lprb_test::UdpMessages;
namespace fakes = lprb_test::fakes;

// Destination port handed to the client and bound by the receivers in OpenPeers; both sides have
// to share this value or nothing arrives.
constexpr uint16_t kPort = 19999;

// One veth pair. The name, mac and address fields describe the end the client sends from, peer and
// peerAddress the far end where a receiver listens.
struct Iface {
    const char *name;
    const char *peer;
    const char *mac;
    const char *address;  // "" = no IPv4 address: listed but not active
    const char *peerAddress;
};
// The links use separate /24 networks, so a datagram's source address alone tells which interface
// it left by.
const Iface kFirst = {"lp0", "lp0p", "02:00:00:00:00:01", "198.18.1.1/24", "198.18.1.2/24"};
// The far end still has an address, so a receiver can listen there and show that nothing arrives.
const Iface kIdle = {"lpx", "lpxp", "02:00:00:00:00:0e", "", "198.18.3.2/24"};
const Iface kSecond = {"lp1", "lp1p", "02:00:00:00:00:02", "198.18.2.1/24", "198.18.2.2/24"};

// Keeps the order of the list. The cancel test depends on the client reaching lp0, then lpx, then
// lp1.
lprb_test::SandboxSpec SandboxOf(const std::vector<Iface> &ifaces) {
    lprb_test::SandboxSpec setup;
    for (const auto &i : ifaces) {
        lprb_test::VethSpec v;
        v.name = i.name;
        v.peer = i.peer;
        v.mac = i.mac;
        v.address = i.address;
        v.peerAddress = i.peerAddress;
        setup.veths.push_back(v);
    }
    return setup;
}

// A receiver on port kPort on the far side of each listed interface.
std::map<std::string, std::unique_ptr<Receiver>> OpenPeers(Sandbox &sb,
                                                           const std::vector<Iface> &ifaces) {
    std::map<std::string, std::unique_ptr<Receiver>> rx;
    for (const auto &i : ifaces) {
        // A socket stays in the network namespace it was created in, so the Receiver is built
        // inside InPeer and can be read later from outside.
        sb.InPeer(i.peer, [&] { rx[i.name] = std::make_unique<Receiver>("0.0.0.0", kPort); });
        // The pointer is tested before ok(), so a receiver that was not built is reported instead
        // of dereferenced. EXPECT is used because ASSERT cannot return from a function with a
        // result.
        EXPECT_TRUE(rx[i.name] && rx[i.name]->ok()) << i.peer;
    }
    return rx;
}

// Routes the unbound copy out of `dev`.
void DefaultRoute(Sandbox &sb, const char *dev) {
    ASSERT_EQ(sb.Run({"ip", "route", "add", "default", "dev", dev}), 0);
}

using Query = lprb_test::QueryDescriptor;

// The hook takes no argument, so its counter and trigger are globals. Call ResetCancel before a
// run whose count is checked.
int g_cancelCalls = 0;
int g_cancelAt = 0;  // the call that returns 1; 0 = never
int32_t Cancel() {
    // Counted before the comparison, so the first call is number 1. With g_cancelAt = 2 the
    // results are 0, 1, 0; with 0 there is no match, since the count is already at least 1.
    ++g_cancelCalls;
    return g_cancelCalls == g_cancelAt ? 1 : 0;
}
void ResetCancel(int at) {
    g_cancelCalls = 0;
    g_cancelAt = at;
}

// Checks one datagram sent from an interface: its source, the caller's
// fields in order, then that interface's MAC text once.
void ExpectInterfaceCopy(const Datagram &d, const char *source, const char *mac) {
    SCOPED_TRACE(std::string("copy from ") + source);
    EXPECT_EQ(d.source, source);
    // Interface copies leave from this fixed port, which sets them apart from the unbound copy.
    EXPECT_EQ(d.sourcePort, LPRB_CLIENT_PORT);
    EXPECT_EQ(d.destination, "255.255.255.255");
    std::vector<Field> fields;
    std::string why;
    ASSERT_TRUE(lprb_test::SplitPacket(d.bytes, &fields, &why)) << why;
    std::vector<int> ids;
    for (const auto &f : fields) ids.push_back(f.id);
    // The first three ids are the caller's, and the client adds 0x7c for the MAC. That is why four
    // fields arrive although nPktID reads 3 after the call.
    EXPECT_EQ(ids, (std::vector<int>{0x01, 0xa4, 0x11, 0x7c}));
    // The id check above does not end the function, so the size is tested again before indexing.
    if (fields.size() == 4) {
        // The 32-bit number 1 in little-endian byte order.
        EXPECT_EQ(fields[0].value, (Bytes{1, 0, 0, 0}));
        EXPECT_EQ(lprb_test::FieldText(fields[2]), "nas-one");
        EXPECT_EQ(lprb_test::FieldText(fields[3]), mac);
    }
    auto rec = std::make_unique<LPRB_NASINFO>();
    // The bytes also go through the library's own reader, so the packet has to satisfy both the
    // test's splitter and LPRBPacketRead.
    EXPECT_GT(
        LPRBPacketRead(nullptr, d.bytes.data(), static_cast<int32_t>(d.bytes.size()), rec.get()),
        0);
    EXPECT_STREQ(rec->szMacAddr, mac);
}

// Runs the client twice on one descriptor. Per round, lp0 should see one datagram, lpx none and
// lp1 two: its own copy and the unbound one, which follows the default route.
TEST(UdpClient, OneCopyPerActiveInterfaceThenAnUnboundCopy) {
    const std::vector<Iface> ifaces = {kFirst, kIdle, kSecond};
    lprb_test::RunInSandbox(SandboxOf(ifaces), [&](Sandbox &sb) {
        DefaultRoute(sb, "lp1");
        auto rx = OpenPeers(sb, ifaces);
        // Declared outside the loop on purpose: anything the first call left behind in the
        // descriptor would change the packets of the second.
        Query q;
        std::vector<Datagram> firstRound;

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "with a log" : "without a log");
            LogCapture cap;
            ResetCancel(0);
            LPRB_CONN conn =
                MakeConn("255.255.255.255", kPort, 0, Cancel, round == 0 ? cap.log() : nullptr);
            EXPECT_EQ(LPRBUDPClient(&conn, &q.send), 0);

            EXPECT_EQ(g_cancelCalls, 3);  // once per listed record, active or not
            // The MAC id added for sending is gone again, so repeated calls do not lengthen the
            // caller's list.
            EXPECT_EQ(q.send.nPktID, 3);
            // The caller's record keeps the MAC of the last active interface.
            EXPECT_STREQ(q.nas->szMacAddr, kSecond.mac);
            if (round == 0) {
                // The number 3 includes the idle interface. The text is compared in full, so its
                // spelling has to stay exactly as the library writes it.
                EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
                          std::vector<std::string>{"LPRBIfaceInit number of interafce: 3\n"})
                    << cap.dump();
            } else {
                EXPECT_TRUE(cap.messages().empty()) << cap.dump();
            }

            const auto a = rx["lp0"]->Collect(1);
            const auto idle = rx["lpx"]->Collect(0, 0, 50);
            const auto b = rx["lp1"]->Collect(2);
            // Fatal checks, because the lines below index into both vectors.
            ASSERT_EQ(a.size(), 1U);
            EXPECT_TRUE(idle.empty());
            ASSERT_EQ(b.size(), 2U);
            ExpectInterfaceCopy(a[0], "198.18.1.1", kFirst.mac);
            ExpectInterfaceCopy(b[0], "198.18.2.1", kSecond.mac);
            // The unbound copy repeats the last packet, routed by the
            // system: out of lp1 from its address, from a port of its own.
            EXPECT_EQ(b[1].bytes, b[0].bytes);
            EXPECT_EQ(b[1].source, "198.18.2.1");
            EXPECT_NE(b[1].sourcePort, LPRB_CLIENT_PORT);
            EXPECT_EQ(b[1].destination, "255.255.255.255");

            // The same descriptors send the same packets again.
            if (round == 0) {
                // Slots 0, 1 and 2 hold lp0's copy, lp1's copy and the unbound copy; the second
                // round compares by the same positions.
                firstRound = {a[0], b[0], b[1]};
            } else {
                EXPECT_EQ(a[0].bytes, firstRound[0].bytes);
                EXPECT_EQ(b[0].bytes, firstRound[1].bytes);
                EXPECT_EQ(b[1].bytes, firstRound[2].bytes);
            }
        }
    });
}

// A hook that returns 1 ends the run with -1, and neither the remaining interfaces nor the unbound
// copy are sent.
TEST(UdpClient, CancelHookStopsAtOnceWithoutTheUnboundCopy) {
    const std::vector<Iface> ifaces = {kFirst, kIdle, kSecond};
    lprb_test::RunInSandbox(SandboxOf(ifaces), [&](Sandbox &sb) {
        DefaultRoute(sb, "lp1");
        auto rx = OpenPeers(sb, ifaces);
        // The hook is asked once per listed interface, before that interface sends. Stopping at
        // call 1 sends nothing. At call 2 lp0 has already sent. At call 3 the total is still one,
        // because lpx is inactive and lp1 is stopped before its send.
        struct Case {
            int cancelAt;
            size_t first, second;  // datagrams expected behind lp0 and lp1
        } cases[] = {{1, 0, 0}, {2, 1, 0}, {3, 1, 0}};
        for (const auto &c : cases) {
            SCOPED_TRACE("cancel at call " + std::to_string(c.cancelAt));
            Query q;
            LogCapture cap;
            ResetCancel(c.cancelAt);
            LPRB_CONN conn = MakeConn("255.255.255.255", kPort, 0, Cancel, cap.log());
            EXPECT_EQ(LPRBUDPClient(&conn, &q.send), -1);
            EXPECT_EQ(g_cancelCalls, c.cancelAt);
            // The caller's field count is restored on the cancel path too.
            EXPECT_EQ(q.send.nPktID, 3);
            EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
                      std::vector<std::string>{"LPRBIfaceInit number of interafce: 3\n"});
            // The receivers outlive a case, so a datagram left unread here would be counted in the
            // next one.
            EXPECT_EQ(rx["lp0"]->Collect(c.first, 1000, 100).size(), c.first);
            EXPECT_EQ(rx["lpx"]->Collect(0, 0, 20).size(), 0U);
            // The default route leads out of lp1, so a count of zero rules out the unbound copy as
            // well as lp1's own.
            EXPECT_EQ(rx["lp1"]->Collect(c.second, 1000, 100).size(), c.second);
        }
    });
}

// Having interfaces but no active one counts as success: the result is 0, yet no packet goes out,
// not even the unbound copy.
TEST(UdpClient, OnlyInactiveInterfacesSendNothing) {
    lprb_test::RunInSandbox(SandboxOf({kIdle}), [&](Sandbox &sb) {
        // With a route in place, silence behind lpx cannot be put down to a failed route lookup.
        DefaultRoute(sb, "lpx");
        auto rx = OpenPeers(sb, {kIdle});
        Query q;
        LogCapture cap;
        ResetCancel(0);
        LPRB_CONN conn = MakeConn("255.255.255.255", kPort, 0, Cancel, cap.log());
        EXPECT_EQ(LPRBUDPClient(&conn, &q.send), 0);
        EXPECT_EQ(g_cancelCalls, 1);
        EXPECT_EQ(q.send.nPktID, 3);
        // An inactive interface does not leave its MAC in the caller's record.
        EXPECT_EQ(q.nas->szMacAddr[0], '\0');
        EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
                  std::vector<std::string>{"LPRBIfaceInit number of interafce: 1\n"});
        EXPECT_TRUE(rx["lpx"]->Collect(0, 0, 200).empty());
    });
}

// An empty interface list, unlike a list of inactive ones, gives -1, and the hook is not called.
TEST(UdpClient, NoInterfaceIsAFailure) {
    lprb_test::RunInSandbox(lprb_test::SandboxSpec{}, [&](Sandbox &) {
        Query q;
        // The second pass has no log, to show that the result does not depend on one.
        for (bool withLog : {true, false}) {
            LogCapture cap;
            ResetCancel(0);
            LPRB_CONN conn =
                MakeConn("255.255.255.255", kPort, 0, Cancel, withLog ? cap.log() : nullptr);
            EXPECT_EQ(LPRBUDPClient(&conn, &q.send), -1);
            EXPECT_EQ(g_cancelCalls, 0);
            EXPECT_EQ(q.send.nPktID, 3);
            EXPECT_EQ(
                UdpMessages(cap.texts(LPRB_LOG_ERR)),
                withLog ? std::vector<std::string>{"get physical interface error or no interface\n"}
                        : std::vector<std::string>{});
        }
    });
}

// One interface fails at bind, yet the result is still 0 and both the next interface and the
// unbound copy are sent.
TEST(UdpClient, SendFailureOnOneInterfaceDoesNotStopTheNext) {
    const std::vector<Iface> ifaces = {kFirst, kSecond};
    lprb_test::RunInSandbox(SandboxOf(ifaces), [&](Sandbox &sb) {
        DefaultRoute(sb, "lp1");
        auto rx = OpenPeers(sb, ifaces);
        // 198.18.1.1:1234 held by a socket without address reuse.
        const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(blocker, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(LPRB_CLIENT_PORT);
        ASSERT_EQ(inet_pton(AF_INET, "198.18.1.1", &sa.sin_addr), 1);
        ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);

        Query q;
        LogCapture cap;
        // No fault is armed after this, so the failure below comes from a real address conflict in
        // the kernel.
        fakes::Reset();
        // This run also has no cancel hook, which the client has to accept.
        LPRB_CONN conn = MakeConn("255.255.255.255", kPort, 0, nullptr, cap.log());
        EXPECT_EQ(LPRBUDPClient(&conn, &q.send), 0);
        EXPECT_EQ(q.send.nPktID, 2 + 1);

        const auto msgs = UdpMessages(cap.texts(LPRB_LOG_ERR));
        ASSERT_EQ(msgs.size(), 3U) << cap.dump();
        EXPECT_EQ(msgs[0], "LPRBIfaceInit number of interafce: 2\n");
        // The descriptor number can differ between runs, so the message is checked by its start
        // and its tail.
        EXPECT_EQ(msgs[1].rfind("bind(sockfd=", 0), 0U) << msgs[1];
        EXPECT_NE(msgs[1].find(std::to_string(sa.sin_addr.s_addr) +
                               ") error!! error: " + std::to_string(EADDRINUSE) + " ["),
                  std::string::npos)
            << msgs[1];
        EXPECT_EQ(msgs[2], "UDPSend error. interface: lp0\n");

        EXPECT_TRUE(rx["lp0"]->Collect(0, 0, 100).empty());
        // Two datagrams: lp1's own copy, then the unbound one that repeats it.
        const auto b = rx["lp1"]->Collect(2);
        ASSERT_EQ(b.size(), 2U);
        ExpectInterfaceCopy(b[0], "198.18.2.1", kSecond.mac);
        EXPECT_EQ(b[1].bytes, b[0].bytes);
        ::close(blocker);
        fakes::Reset();
    });
}

// The interface copy does not need a default route, while the unbound copy does. Its failure is
// logged but the result stays 0.
TEST(UdpClient, UnroutableUnboundCopyDoesNotChangeTheResult) {
    lprb_test::RunInSandbox(SandboxOf({kFirst}), [&](Sandbox &sb) {
        auto rx = OpenPeers(sb, {kFirst});  // no default route
        Query q;
        LogCapture cap;
        LPRB_CONN conn = MakeConn("255.255.255.255", kPort, 0, nullptr, cap.log());
        EXPECT_EQ(LPRBUDPClient(&conn, &q.send), 0);
        // The expected text is built from errno and strerror, so it follows the C library's
        // wording.
        EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
                  (std::vector<std::string>{"LPRBIfaceInit number of interafce: 1\n",
                                            "sendto error ret=[-1] " + std::to_string(ENETUNREACH) +
                                                " [" + std::strerror(ENETUNREACH) + "]\n"}));
        const auto a = rx["lp0"]->Collect(1);
        ASSERT_EQ(a.size(), 1U);
        ExpectInterfaceCopy(a[0], "198.18.1.1", kFirst.mac);
    });
}

TEST(UdpClient, RefusedDescriptorsSendNothing) {
    lprb_test::RunInSandbox(SandboxOf({kFirst}), [&](Sandbox &sb) {
        DefaultRoute(sb, "lp0");
        auto rx = OpenPeers(sb, {kFirst});
        ResetCancel(0);
        LogCapture cap;
        LPRB_CONN conn = MakeConn("255.255.255.255", kPort, 0, Cancel, cap.log());
        Query q;

        // The log is reached through the connection, so with a null connection the refusal leaves
        // no message.
        EXPECT_EQ(LPRBUDPClient(nullptr, &q.send), -1);
        EXPECT_TRUE(cap.messages().empty());

        // One refused argument per row, with the condition its message has to name. The second row
        // keeps nPktID at 3 so that the null record is the sole reason for refusal.
        struct Case {
            const char *condition;
            LPRB_SEND *send;
            LPRB_NASINFO *nas;
            int32_t nPktID;
        } cases[] = {
            {"NULL != plprbSend", nullptr, nullptr, 0},
            {"((void *)0) != plprbSend->pnasInfo", &q.send, nullptr, 3},
            {"0 < plprbSend->nPktID", &q.send, q.nas.get(), 0},
            {"0 < plprbSend->nPktID", &q.send, q.nas.get(), -1},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.condition);
            cap.clear();
            // The rows share q, so both fields are set afresh for each. In the row with a null
            // send they have no effect, since q is not passed.
            q.send.pnasInfo = c.nas;
            q.send.nPktID = c.nPktID;
            EXPECT_EQ(LPRBUDPClient(&conn, c.send), -1);
            // Exactly one message: the first failed condition ends the call.
            ASSERT_EQ(cap.messages().size(), 1U) << cap.dump();
            EXPECT_TRUE(lprb_test::IsArgMessage(cap.messages()[0].text, "udp", c.condition))
                << cap.dump();
            if (c.send != nullptr) {
                EXPECT_EQ(q.send.nPktID, c.nPktID);
            }
        }
        EXPECT_EQ(g_cancelCalls, 0);
        EXPECT_TRUE(rx["lp0"]->Collect(0, 0, 100).empty());
    });
}

// An id that cannot be encoded is fatal for the whole run, unlike a send failure, which moves on
// to the next interface.
TEST(UdpClient, UnbuildablePacketStopsTheClient) {
    const std::vector<Iface> ifaces = {kFirst, kSecond};
    lprb_test::RunInSandbox(SandboxOf(ifaces), [&](Sandbox &sb) {
        DefaultRoute(sb, "lp1");
        auto rx = OpenPeers(sb, ifaces);
        Query q;
        // Goes into slot 3, after the three valid ids, and raises nPktID to 4.
        q.send.rgPktID[q.send.nPktID++] = 0x02;  // not in the dictionary
        LogCapture cap;
        ResetCancel(0);
        LPRB_CONN conn = MakeConn("255.255.255.255", kPort, 0, Cancel, cap.log());
        EXPECT_EQ(LPRBUDPClient(&conn, &q.send), -1);
        // Still the caller's own count of 4, with no MAC id left over.
        EXPECT_EQ(q.send.nPktID, 4);
        EXPECT_EQ(g_cancelCalls, 1);  // the later interface is not tried
        EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
                  (std::vector<std::string>{"LPRBIfaceInit number of interafce: 2\n",
                                            "fail to create output-packet content.\n"}))
            << cap.dump();
        EXPECT_TRUE(rx["lp0"]->Collect(0, 0, 100).empty());
        // Also covers the unbound copy, which would leave through lp1.
        EXPECT_TRUE(rx["lp1"]->Collect(0, 0, 100).empty());
    });
}

TEST(UdpClient, MissingPacketBufferFailsBeforeEnumeration) {
    // Without the malloc double the armed failure would not fire and the client would simply
    // succeed.
    if (!fakes::AllocationHooksAvailable())
        GTEST_SKIP() << "malloc belongs to the sanitizer runtime in this build";
    lprb_test::RunInSandbox(SandboxOf({kFirst}), [&](Sandbox &sb) {
        DefaultRoute(sb, "lp0");
        auto rx = OpenPeers(sb, {kFirst});
        Query q;
        LogCapture cap;
        ResetCancel(0);
        LPRB_CONN conn = MakeConn("255.255.255.255", kPort, 0, Cancel, cap.log());
        // A marker value: running the enumeration would replace it.
        const uint32_t dnsBefore = gulDNS = 0x01020304;
        // Armed directly before the call and cleared directly after, because the counter applies
        // to every allocation on this thread, including those of the test framework.
        fakes::FailNextAllocations(1);
        // Stored first and checked later, so that the check's own allocations cannot use up the
        // failure.
        const int32_t result = LPRBUDPClient(&conn, &q.send);
        fakes::FailNextAllocations(0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(q.send.nPktID, 3);
        EXPECT_EQ(g_cancelCalls, 0);
        EXPECT_EQ(gulDNS, dnsBefore);  // the enumeration never ran
        // This failure is reported by the result alone.
        EXPECT_TRUE(cap.messages().empty()) << cap.dump();
        EXPECT_TRUE(rx["lp0"]->Collect(0, 0, 100).empty());
    });
}

}  // namespace
