// LPRBUDPServer on 127.0.0.1 with the real clock and wait: setup failures,
// the order of callbacks, the datagrams the loop must survive, descriptors
// and allocations, and the time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "skip.h"
#include "udp_test_util.h"

namespace {

using lprb_test::Bytes;
using lprb_test::Field;
using lprb_test::IntField;
using lprb_test::LogCapture;
using lprb_test::MakeConn;
using lprb_test::MakePacket;
using lprb_test::TextField;
using lprb_test::UdpMessages;
using lprb_test::ValidPacket;
namespace fakes = lprb_test::fakes;

// What the callbacks of one server run see and do. The callbacks are plain
// function pointers, so they reach the running harness through g_harness.
struct Harness {
    // Turned off where the harness itself must not allocate: building event strings and copying
    // records would be counted along with the server's work.
    bool recordEvents = true;
    std::vector<std::string> events;
    std::vector<std::string> handledNames;  // szField11 of each handled record
    // Each copy has its own heap block, so a pointer to a record stays valid while the vector
    // grows. The survival test keeps such pointers.
    std::vector<std::unique_ptr<LPRB_NASINFO>> handled;
    std::vector<int32_t> progressArgs;  // triples
    // Goes up only in Progress, so maxPasses has no effect in a run without that hook.
    int passes = 0;
    // Counted even when recordEvents is off.
    long nHandled = 0;
    bool stop = false;
    int maxPasses = 200;
    // Counted from the construction of the harness, so the fixture's setup is part of the 30
    // seconds.
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::function<void(int pass)> onProgress;
    std::function<void(const LPRB_NASINFO &)> onHandler;
    int cancelCalls = 0;
    std::function<void()> onFirstCancel;
};
// Set by the fixture's SetUp and cleared in TearDown. The callbacks use it without a check, so the
// server may run only between the two.
Harness *g_harness = nullptr;

void Note(const char *what, const char *name = nullptr) {
    // Leaves before any string is built, so a call with recording off allocates nothing.
    if (!g_harness->recordEvents) return;
    g_harness->events.push_back(name == nullptr ? std::string(what)
                                                : std::string(what) + " " + name);
}

int32_t Lock(int32_t f) {
    // A value other than 0 or 1 becomes "lock?", which matches none of the expected lists.
    Note(f == 1 ? "lock1" : f == 0 ? "lock0" : "lock?");
    return 0;
}

// "keep..." passes, "drop0" gives 0, "drop2" gives 2.
int32_t Filter(const LPRB_NASINFO *n) {
    Note("filter", n->szField11);
    if (std::strcmp(n->szField11, "drop0") == 0) return 0;
    // A nonzero answer that must still drop the record: it tells a server that wants 1 from one
    // that accepts anything but 0.
    if (std::strcmp(n->szField11, "drop2") == 0) return 2;
    return 1;
}

int32_t Handler(const LPRB_NASINFO *n) {
    // Raised before onHandler runs, because hooks compare it with the number of datagrams sent.
    ++g_harness->nHandled;
    if (g_harness->recordEvents) {
        Note("handler", n->szField11);
        g_harness->handledNames.push_back(n->szField11);
        // A copy, so the record can be examined after the run whatever becomes of the one passed
        // in.
        g_harness->handled.push_back(std::make_unique<LPRB_NASINFO>(*n));
    }
    // Comes after the copy is stored, so a hook can take handled.back() as the record it was just
    // given.
    if (g_harness->onHandler) g_harness->onHandler(*n);
    return 0;
}

int32_t Progress(int32_t nSeconds, int32_t nElapsed, int32_t nReserved) {
    Note("progress");
    if (g_harness->recordEvents) {
        g_harness->progressArgs.insert(g_harness->progressArgs.end(),
                                       {nSeconds, nElapsed, nReserved});
    }
    // Called before the count goes up, so the first pass is number 0 for the hook.
    if (g_harness->onProgress) g_harness->onProgress(g_harness->passes);
    ++g_harness->passes;
    return 0;
}

// Ends the loop once the test says so, or as a safety net.
int32_t Cancel() {
    Harness &h = *g_harness;
    // Any one of the three conditions ends the loop. The pass count and the deadline keep a test
    // from hanging when the datagram it waits for is never handled.
    return h.stop || h.passes >= h.maxPasses || std::chrono::steady_clock::now() > h.deadline ? 1
                                                                                              : 0;
}

// Sends from its first call (the socket is bound by then, before the first
// wait) and ends the loop at its second, one pass later.
int32_t CancelAfterOnePass() {
    Harness &h = *g_harness;
    // The increment happens on every call but yields the old value, so only the first call sees 0
    // and runs the hook. That call returns 0, and the second one finds 2 and returns 1.
    if (h.cancelCalls++ == 0 && h.onFirstCancel) h.onFirstCancel();
    return h.cancelCalls >= 2 ? 1 : 0;
}

class UdpServer : public ::testing::Test {
protected:
    void SetUp() override {
        // 127.0.0.1 of a network namespace of the test's own.
        if (const std::string why = lprb_test::EnterPrivateLoopback(); !why.empty())
            LPRB_SKIP() << why;
        // Set only after the skip check; the test body does not run when SetUp skips.
        g_harness = &h_;
        port_ = lprb_test::FreeLoopbackPort();
        ASSERT_NE(port_, 0);
        // One sending socket is kept for the whole test, so sending opens no descriptors that
        // would disturb the descriptor counts or the recorded socket calls.
        feed_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(feed_, 0);
        fakes::Reset();  // count only what the library does
    }
    void TearDown() override {
        // Also clears faults that a test left behind by ending early, so they cannot reach the
        // next one.
        fakes::Reset();
        g_harness = nullptr;
        // TearDown also runs after a SetUp that skipped or failed, when feed_ is still -1.
        if (feed_ >= 0) ::close(feed_);
    }
    void Send(const Bytes &b) {
        // A fatal assertion leaves only this function; the calling hook and the server loop carry
        // on, and the harness limits end the run.
        ASSERT_TRUE(lprb_test::SendFrom(feed_, port_, b.data(), b.size()));
    }
    // With seconds at 0 there is no time limit, so Cancel has to end the loop. The two null
    // arguments mean that the server sends no query of its own.
    int32_t Run(LPRB_LOG *log, const LPRB_RECV &recv, int32_t seconds = 0) {
        const LPRB_CONN conn = MakeConn("127.0.0.1", port_, seconds, Cancel, log);
        return LPRBUDPServer(&conn, &recv, nullptr, nullptr);
    }

    Harness h_;
    uint16_t port_ = 0;
    int feed_ = -1;
    // The slots are, in order, the lock, filter, handler and progress hooks; the tests that leave
    // some out put nullptr in the same positions.
    const LPRB_RECV all_ = {Lock, Filter, Handler, Progress};
};

// The name comes back as szField11 in the decoded record, where Filter and the event list read it.
Bytes Named(const std::string &name) { return ValidPacket({TextField(0x11, name)}); }

TEST_F(UdpServer, RefusedArguments) {
    LogCapture cap;
    // Without a connection there is no log to write to, so the refusal shows in the return value
    // alone.
    EXPECT_EQ(LPRBUDPServer(nullptr, &all_, nullptr, nullptr), -1);
    EXPECT_TRUE(cap.messages().empty());
    const LPRB_CONN conn = MakeConn("127.0.0.1", port_, 0, Cancel, cap.log());
    EXPECT_EQ(LPRBUDPServer(&conn, nullptr, nullptr, nullptr), -1);
    ASSERT_EQ(cap.messages().size(), 1U);
    EXPECT_TRUE(lprb_test::IsArgMessage(cap.messages()[0].text, "udp", "NULL != plprbRecv"));
    // Covers both calls above: the arguments are checked before a socket is opened.
    EXPECT_EQ(fakes::Log().socketCalls, 0);
}

TEST_F(UdpServer, SetupFailuresCloseTheSocket) {
    in_addr foreign{};
    ASSERT_EQ(inet_pton(AF_INET, "198.18.99.99", &foreign), 1);
    struct Case {
        const char *addr;
        // A function rather than a fixed text, because the bind message contains the descriptor
        // number, which is known only after the run.
        std::function<std::string(int fd)> message;
    } cases[] = {
        {"1.2.3.4.5", [](int) { return std::string("fail to translate IP addr\n"); }},
        {"nonsense", [](int) { return std::string("fail to translate IP addr\n"); }},
        // Not an address of this machine.
        {"198.18.99.99",
         [&](int fd) {
             // The address is expected as the plain number held in s_addr, in network byte order,
             // so the value from inet_pton is used without conversion.
             return "bind(sockfd=" + std::to_string(fd) +
                    ", servaddr.sin_addr.s_addr = " + std::to_string(foreign.s_addr) +
                    ") error!! errno: " + std::to_string(EADDRNOTAVAIL) + " [" +
                    std::strerror(EADDRNOTAVAIL) + "]\n";
         }},
    };
    const int fdsBefore = lprb_test::CountOpenFds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        // Ten rounds of two runs for three addresses make 60 failed setups, so one lost descriptor
        // per failure would be plain in the count at the end.
        for (int round = 0; round < 10; ++round) {
            // The recorded calls are checked for one run at a time, so the counters start from
            // zero in each round.
            fakes::Reset();
            LogCapture cap;
            const LPRB_CONN conn = MakeConn(c.addr, port_, 0, Cancel, cap.log());
            ASSERT_EQ(LPRBUDPServer(&conn, &all_, nullptr, nullptr), -1);
            ASSERT_EQ(fakes::Log().socketCalls, 1);
            ASSERT_EQ(fakes::Log().inetAtonCalls, 1);
            // Holds for the untranslatable addresses too: the options are set before the address
            // is judged. The first record also supplies the descriptor number for the expected
            // message.
            ASSERT_GE(fakes::Log().nSockopts, 1);
            EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
                      std::vector<std::string>{c.message(fakes::Log().sockopts[0].fd)});
            // The same failure without a log: the error path must still return -1 when it has
            // nowhere to write.
            const LPRB_CONN silent = MakeConn(c.addr, port_, 0, Cancel, nullptr);
            ASSERT_EQ(LPRBUDPServer(&silent, &all_, nullptr, nullptr), -1);
        }
    }
    EXPECT_EQ(lprb_test::CountOpenFds(), fdsBefore);
    // A failed setup never reaches the loop, so the progress hook was not called in any run.
    EXPECT_EQ(h_.passes, 0);
}

TEST_F(UdpServer, LimitedBroadcastTextIsAnOrdinaryListeningAddress) {
    // Cancel then answers 1 at its first call, so the run only has to get through setup and needs
    // no datagram.
    h_.stop = true;
    const LPRB_CONN conn = MakeConn("255.255.255.255", port_, 0, Cancel, nullptr);
    EXPECT_EQ(LPRBUDPServer(&conn, &all_, nullptr, nullptr), 0);
    // inet_addr() returns the same value for this address as for an error, whereas inet_aton()
    // reports success separately. The single call shows which way the text was translated.
    EXPECT_EQ(fakes::Log().inetAtonCalls, 1);
}

TEST_F(UdpServer, SocketThatCannotBeOpened) {
    LogCapture cap;
    fakes::Faults().socketErrno = ENFILE;
    EXPECT_EQ(Run(cap.log(), all_), -1);
    // The fault is lifted as soon as the run is over, before anything else could need a socket.
    fakes::Reset();
    EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
              std::vector<std::string>{"create socket error.\n"});
}

TEST_F(UdpServer, SocketOptionsAndTheirFailures) {
    // Both options are set on the listening socket ...
    h_.stop = true;
    EXPECT_EQ(Run(nullptr, all_), 0);
    const auto &log = fakes::Log();
    // Exactly two calls, and the order matters below: SO_REUSEADDR comes first, then the receive
    // buffer size.
    ASSERT_EQ(log.nSockopts, 2);
    EXPECT_EQ(log.sockopts[0].name, SO_REUSEADDR);
    EXPECT_EQ(log.sockopts[0].value, 1);
    EXPECT_EQ(log.sockopts[1].name, SO_RCVBUF);
    EXPECT_EQ(log.sockopts[1].value, 65536);

    // ... and a failure of either is logged while setup goes on.
    struct Case {
        // Selects which of the two options fails; the other one is set as usual.
        int name;
        std::string message;
    } cases[] = {
        {SO_REUSEADDR, "control setsockopt (SO_REUSEADDR)\n"},
        {SO_RCVBUF, std::string("set sock opt error: ") + std::strerror(ENOBUFS) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Must come before the faults are set, because a reset clears them as well as the
        // counters.
        fakes::Reset();
        fakes::Faults().sockoptName = c.name;
        fakes::Faults().sockoptErrno = ENOBUFS;
        LogCapture cap;
        // The previous run ended by setting this flag; left on, it would stop the next one before
        // a datagram is served.
        h_.stop = false;
        h_.onProgress = [&](int) { Send(Named("keep")); };
        h_.onHandler = [&](const LPRB_NASINFO &) { h_.stop = true; };
        EXPECT_EQ(Run(cap.log(), all_), 0);
        EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)), std::vector<std::string>{c.message});
        // Setup going on is not enough: the socket must still receive and the handler must get its
        // record.
        EXPECT_EQ(h_.nHandled, 1);
        h_.nHandled = 0;
    }
}

TEST_F(UdpServer, FilterLockHandlerOrderOnePassPerDatagram) {
    LogCapture cap;
    h_.onProgress = [&](int pass) {
        // Sending again in later passes would add further records and change the expected list.
        if (pass != 0) return;
        // All sent together: each is handled in a pass of its own.
        Send(Named("keep-1"));
        Send(Named("drop0"));
        Send(Named("drop2"));
        // The reader rejects this text, so its pass shows "progress" alone: no filter, lock or
        // handler is called for bytes that do not decode.
        Send(Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0'});
        Send(Named("keep-2"));
    };
    h_.onHandler = [&](const LPRB_NASINFO &n) {
        if (std::strcmp(n.szField11, "keep-2") == 0) h_.stop = true;
    };
    EXPECT_EQ(Run(cap.log(), all_), 0);
    // The lock is taken only after the filter has said yes and is given back after the handler, so
    // the two dropped records leave no lock events.
    EXPECT_EQ(h_.events, (std::vector<std::string>{
                             "progress", "filter keep-1", "lock1", "handler keep-1", "lock0",
                             "progress", "filter drop0",  //
                             "progress", "filter drop2",  //
                             "progress",                  //
                             "progress", "filter keep-2", "lock1", "handler keep-2", "lock0"}));
    // One message, for the text that is not a packet; a record dropped by the filter is not an
    // error.
    EXPECT_EQ(UdpMessages(cap.texts(LPRB_LOG_ERR)),
              std::vector<std::string>{"PacketRead Error! ret=[0]\n"});
    EXPECT_TRUE(UdpMessages(cap.texts(LPRB_LOG_DEBUG)).empty());
    // The handler saw the decoded record.
    ASSERT_EQ(h_.handled.size(), 2U);
    EXPECT_EQ(h_.handled[0]->ulPktType, 1U);
    EXPECT_EQ(h_.handled[0]->ulFieldA4, 0x00020000U);
}

TEST_F(UdpServer, MissingCallbacksAreSkipped) {
    struct Case {
        LPRB_RECV recv;
        std::vector<std::string> events;
    } cases[] = {
        {{Lock, nullptr, Handler, nullptr}, {"lock1", "handler drop0", "lock0"}},
        {{nullptr, Filter, Handler, nullptr}, {"filter drop0"}},
        {{nullptr, nullptr, Handler, nullptr}, {"handler drop0"}},
        {{Lock, nullptr, nullptr, nullptr}, {"lock1", "lock0"}},
        {{nullptr, nullptr, nullptr, nullptr}, {}},
    };
    // The cases show that the hooks are independent. Without a filter even "drop0" is handled, and
    // without a handler the lock is still taken and released.
    for (auto &c : cases) {
        h_.events.clear();
        // Back to 0 for each case; otherwise the first call would neither send the datagram nor
        // let the pass run.
        h_.cancelCalls = 0;
        h_.onFirstCancel = [&] { Send(Named("drop0")); };
        // None of the rows has a progress hook, so passes are not counted and the run has to be
        // ended by counting cancel calls.
        const LPRB_CONN conn = MakeConn("127.0.0.1", port_, 0, CancelAfterOnePass, nullptr);
        ASSERT_EQ(LPRBUDPServer(&conn, &c.recv, nullptr, nullptr), 0);
        EXPECT_EQ(h_.events, c.events);
    }
}

// ------------------------------------------------ datagrams to survive

enum class Expect { kAccepted, kRejected, kRecvError, kAsDecoded };

struct Row {
    const char *what;
    Bytes bytes;
    // Under kAsDecoded the table fixes no outcome: the reader's own verdict on the same bytes
    // decides what the server must do.
    Expect expect;
    const char *debugMessage;  // a level-2 message of the reader, or nullptr
};

Bytes Filler(size_t n, char c) { return Bytes(n, static_cast<uint8_t>(c)); }

// Header, fields 0x01 and 0xa4, then text fields 0x1a of 255 bytes up to
// exactly `total` bytes (the last one shorter).
Bytes PacketOfSize(size_t total) {
    Bytes p = ValidPacket();
    // A field needs an id and a length byte, so the loop goes on while at least two bytes are
    // left. With 300 bytes to go it adds a field of 2 + 255 bytes, then one of 2 + 41.
    while (p.size() + 2 <= total) {
        const size_t room = total - p.size() - 2;
        // The length is stored in a single byte, which caps a field at 255 bytes of text.
        const size_t len = std::min<size_t>(room, 255);
        p.push_back(0x1a);
        p.push_back(static_cast<uint8_t>(len));
        // The letter depends on the position in the packet, so the fields do not all carry the
        // same text.
        const Bytes v = Filler(len, static_cast<char>('a' + p.size() % 26));
        p.insert(p.end(), v.begin(), v.end());
    }
    return p;
}

Bytes PacketOfFields(int n) {
    std::vector<Field> extra;
    // Starts at 2 because ValidPacket already holds two fields: for n = 64 this adds 62, numbered
    // f2 to f63.
    for (int i = 2; i < n; ++i) extra.push_back(TextField(0x11, "f" + std::to_string(i)));
    return ValidPacket(extra);
}

std::vector<Row> SurvivalRows() {
    Bytes header(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    Bytes overlongText = ValidPacket({TextField(0x11, std::string(40, 'x'))});  // member holds 35
    Bytes truncated = ValidPacket({TextField(0x11, "sentence")});
    // "sentence" takes the last 8 bytes, so the ninth byte from the end is the field's length.
    truncated[truncated.size() - 9] = 30;  // claims 30 bytes, 8 follow
    Bytes lengthless = ValidPacket();
    lengthless.push_back(0x11);  // id byte with nothing after it
    // One byte more than a single receive takes in, so the last text field arrives one byte short
    // of its stated length.
    Bytes cut = PacketOfSize(8193);
    Bytes netsetting = MakePacket({IntField(0x01, 3), IntField(0xa4, 0x00020000)});
    return {
        {"empty datagram", {}, Expect::kRecvError, nullptr},
        {"1 byte", Bytes(header.begin(), header.begin() + 1), Expect::kRejected, nullptr},
        {"7 bytes", Bytes(header.begin(), header.begin() + 7), Expect::kRejected, nullptr},
        {"8 bytes, header only", header, Expect::kRejected, nullptr},
        {"another protocol", Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'},
         Expect::kRejected, nullptr},
        {"header and one unknown field", MakePacket({{0x02, {1, 2}}}), Expect::kRejected,
         "Basic is not satifsfied\n"},
        {"8192 bytes", PacketOfSize(8192), Expect::kAccepted, nullptr},
        {"8193 bytes, cut to 8192", cut, Expect::kAsDecoded, nullptr},
        {"64 fields", PacketOfFields(64), Expect::kAccepted, nullptr},
        {"65 fields", PacketOfFields(65), Expect::kRejected, "Maybe some virus try to hack me\n"},
        {"zero-length field", ValidPacket({TextField(0x11, "")}), Expect::kAccepted, nullptr},
        {"overlong field", overlongText, Expect::kAsDecoded, nullptr},
        {"truncated last field", truncated, Expect::kAsDecoded, nullptr},
        {"id byte without length", lengthless, Expect::kAccepted, nullptr},
        {"netsetting without its fields", netsetting, Expect::kRejected, nullptr},
    };
}

TEST_F(UdpServer, SurvivesEveryKindOfDatagramAndGoesOnWaiting) {
    const std::vector<Row> rows = SurvivalRows();
    LogCapture cap;
    // The row being served. The send hook and the handler hook share it with sent: the first sets
    // sent, the second clears it and moves on to the next row.
    size_t row = 0;
    bool sent = false;
    // Row i owns the log messages from mark i up to, but not including, mark i + 1. The leading 0
    // opens the first row.
    std::vector<size_t> messageMarks = {0};
    std::vector<std::vector<std::string>> namesPerRow(rows.size());
    // Points into h_.handled, which owns the copies and has to outlive the checks after the run.
    std::vector<std::vector<LPRB_NASINFO *>> recordsPerRow(rows.size());
    h_.maxPasses = 1000;
    h_.onProgress = [&](int) {
        // The next row goes out only after the sentinel of the last one was handled. With several
        // rows in flight, their messages and records could not be told apart.
        if (sent || row >= rows.size()) return;
        Send(rows[row].bytes);
        // A valid record behind each test datagram: if it is handled, the loop survived what came
        // before it.
        Send(Named("sentinel " + std::to_string(row)));
        sent = true;
    };
    h_.onHandler = [&](const LPRB_NASINFO &n) {
        namesPerRow[row].push_back(n.szField11);
        // Handler has already stored its copy, so the last element is this very record. This needs
        // recordEvents to stay on.
        recordsPerRow[row].push_back(h_.handled.back().get());
        if (std::string(n.szField11) == "sentinel " + std::to_string(row)) {
            // The sentinel is served after the row's own datagram, so whatever that datagram
            // caused to be logged is in the list by now.
            messageMarks.push_back(cap.messages().size());
            sent = false;
            if (++row == rows.size()) h_.stop = true;
        }
    };
    const LPRB_RECV recv = {nullptr, nullptr, Handler, Progress};
    // Fatal, like the next check, because the loop below reads mark i + 1 for every row and would
    // run past the end if some rows were never finished.
    ASSERT_EQ(Run(cap.log(), recv), 0);
    ASSERT_EQ(row, rows.size()) << "the loop stopped handling datagrams after: "
                                << (row < rows.size() ? rows[row].what : "");

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.what);
        // The reference: what the reader makes of the bytes a receive of
        // 8192 bytes delivers.
        const size_t delivered = std::min<size_t>(r.bytes.size(), LPRB_PKT_MAX);
        // make_unique zeroes the record, so fields that a packet does not carry have a known value
        // in the comparison below.
        auto ref = std::make_unique<LPRB_NASINFO>();
        const bool decodes =
            LPRBPacketRead(nullptr, r.bytes.data(), static_cast<int32_t>(delivered), ref.get()) > 0;
        // The reader's verdict stands for the kAsDecoded rows; for the others the two checks below
        // hold it to the table as well.
        bool accepted = decodes;
        if (r.expect == Expect::kAccepted) {
            EXPECT_TRUE(decodes);
        }
        if (r.expect == Expect::kRejected || r.expect == Expect::kRecvError) {
            EXPECT_FALSE(decodes);
            accepted = false;
        }

        std::vector<std::string> levelOne, levelTwo;
        for (size_t m = messageMarks[i]; m < messageMarks[i + 1]; ++m) {
            const auto &msg = cap.messages()[m];
            (msg.level == LPRB_LOG_ERR ? levelOne : levelTwo).push_back(msg.text);
        }
        const auto udpOne = UdpMessages(levelOne);
        const auto udpTwo = UdpMessages(levelTwo);
        // An empty datagram makes recvfrom() return 0, which is no failure of the call, so errno
        // is expected to be 0. The server logs it at the second level and never reaches the
        // reader.
        if (r.expect == Expect::kRecvError) {
            ASSERT_EQ(udpTwo.size(), 1U);
            EXPECT_EQ(udpTwo[0],
                      "recvfrom error! errno: 0 [" + std::string(std::strerror(0)) + "]\n");
            EXPECT_TRUE(udpOne.empty());
        } else {
            EXPECT_TRUE(udpTwo.empty());
            // A rejected datagram gives exactly one error message and an accepted one gives none.
            EXPECT_EQ(udpOne, accepted ? std::vector<std::string>{}
                                       : std::vector<std::string>{"PacketRead Error! ret=[0]\n"});
        }
        if (r.debugMessage != nullptr) {
            bool seen = false;
            // Searches the unfiltered list: these texts come from the reader, and the server's own
            // second-level messages were just found to be empty.
            for (const auto &t : levelTwo) seen |= t.find(r.debugMessage) != std::string::npos;
            EXPECT_TRUE(seen) << r.debugMessage;
        }

        // Accepted: the handler got exactly the reader's record; then the
        // sentinel, so the loop kept waiting.
        const std::string sentinel = "sentinel " + std::to_string(i);
        if (accepted) {
            ASSERT_EQ(namesPerRow[i].size(), 2U);
            // Compares every byte, so a value left over in the server's record from an earlier
            // datagram would show even in a field this packet does not set.
            EXPECT_EQ(std::memcmp(recordsPerRow[i][0], ref.get(), sizeof(LPRB_NASINFO)), 0);
        } else {
            // A rejected row must not reach the handler, which leaves the sentinel as its only
            // record.
            ASSERT_EQ(namesPerRow[i].size(), 1U);
        }
        EXPECT_EQ(namesPerRow[i].back(), sentinel);
    }
}

// ------------------------------------------- descriptors and allocation

TEST_F(UdpServer, RepeatedRunsLeaveNoDescriptorOpen) {
    const int fdsBefore = lprb_test::CountOpenFds();
    // Fifty normal runs: even one descriptor lost per run would raise the count by 50.
    for (int i = 0; i < 50; ++i) {
        h_.stop = false;
        h_.onProgress = [&](int) { Send(Named("keep")); };
        h_.onHandler = [&](const LPRB_NASINFO &) { h_.stop = true; };
        ASSERT_EQ(Run(nullptr, all_), 0);
    }
    EXPECT_EQ(lprb_test::CountOpenFds(), fdsBefore);
}

TEST_F(UdpServer, NoAllocationPerDatagram) {
    if (!fakes::AllocationHooksAvailable())
        GTEST_SKIP() << "malloc belongs to the sanitizer runtime in this build";
    // 2000 is a multiple of 16, so 125 full batches hit the total exactly and the equality check
    // on nHandled can hold.
    constexpr long kDatagrams = 2000;
    constexpr long kBatch = 16;
    // Built before counting starts, because filling the byte vector allocates.
    const Bytes packet = Named("keep");
    h_.recordEvents = false;
    // Each pass serves one datagram, so the default of 200 passes would end the run long before
    // the 2000th.
    h_.maxPasses = 1000000;
    long sentCount = 0;
    h_.onProgress = [&](int) {
        // The next batch once the last one is in; sent without allocating.
        if (sentCount != h_.nHandled || sentCount >= kDatagrams) return;
        for (long i = 0; i < kBatch; ++i)
            if (lprb_test::SendFrom(feed_, port_, packet.data(), packet.size())) ++sentCount;
    };
    h_.onHandler = [&](const LPRB_NASINFO &) {
        if (h_.nHandled >= kDatagrams) h_.stop = true;
    };
    const LPRB_CONN conn = MakeConn("127.0.0.1", port_, 0, Cancel, nullptr);
    // The counting window covers the entire call, so setup and shutdown have to do without
    // allocations too. Hooks and connection are prepared before it opens.
    fakes::StartCountingAllocations();
    const int32_t result = LPRBUDPServer(&conn, &all_, nullptr, nullptr);
    const long allocations = fakes::StopCountingAllocations();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(h_.nHandled, kDatagrams);
    EXPECT_EQ(allocations, 0) << "per datagram: " << static_cast<double>(allocations) / kDatagrams;
}

// select() cannot watch a descriptor at or above FD_SETSIZE; the loop must
// still wait on such a socket, and never write past its descriptor set.
TEST_F(UdpServer, SocketAboveTheSelectLimitStillServes) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    // The 64 spare numbers above FD_SETSIZE leave room for the server's socket; a hard limit below
    // that cannot be raised here, so the test is skipped.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < FD_SETSIZE + 64)
        LPRB_SKIP() << "descriptor limit " << lim.rlim_max << " too low";
    lim.rlim_cur = FD_SETSIZE + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::vector<int> fillers;
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    fillers.push_back(base);
    // F_DUPFD with 0 returns the lowest free number, so the loop fills every gap below FD_SETSIZE.
    // It ends at the first number at or above it, and the server's socket must then land higher
    // still.
    int fd;
    while ((fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0 && fd < FD_SETSIZE) fillers.push_back(fd);
    // The descriptor that ended the loop was not stored by it and has to be closed as well; a
    // negative value means that the duplication failed.
    if (fd >= 0) fillers.push_back(fd);

    h_.onProgress = [&](int pass) {
        if (pass == 0) Send(Named("keep-high"));
    };
    h_.onHandler = [&](const LPRB_NASINFO &) { h_.stop = true; };
    // A tighter deadline than the default, so a loop that cannot wait on such a descriptor ends
    // after about 10 seconds.
    h_.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const int32_t result = Run(nullptr, all_);
    // The fillers are closed and the limit is restored before any check, since a fatal one would
    // return and leave the process short of descriptors.
    for (int f : fillers) ::close(f);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(h_.handledNames, std::vector<std::string>{"keep-high"});
    ASSERT_GE(fakes::Log().nSockopts, 1);
    // Confirms the premise: without this the test could pass with a socket that select() handles
    // normally.
    EXPECT_GE(fakes::Log().sockopts[0].fd, FD_SETSIZE);
}

// ------------------------------------------------------------- timing

TEST_F(UdpServer, TimeLimitEndsTheLoopOnTheRealClock) {
    // Passes come at about 0, 2 and 4 seconds without traffic; the first
    // one more than 3 whole seconds after the start ends the loop.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(nullptr, {nullptr, nullptr, nullptr, Progress}, 3), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Whole seconds are compared, so a start late in a second counts as earlier than it was.
    // Started at 0.9, a reading of 4 can come after 3.1 real seconds, which is why the bound is 3
    // and not 4.
    EXPECT_GE(seconds, 3.0);
    // The loop should end after about 4 seconds; the rest is slack for a slow machine.
    EXPECT_LE(seconds, 7.5);
    // Six values are two triples: at least the passes at about 0 and 2 seconds must have run.
    ASSERT_GE(h_.progressArgs.size(), 6U);
    for (size_t i = 0; i < h_.progressArgs.size(); i += 3) {
        EXPECT_EQ(h_.progressArgs[i], 3);
        // The limit is checked before the hook is called, so a pass that is over the limit never
        // reports its time.
        EXPECT_LE(h_.progressArgs[i + 1], 3);
        EXPECT_EQ(h_.progressArgs[i + 2], 0);
        if (i > 0) {
            // Index i - 2 is the elapsed value of the previous triple, three places before i + 1.
            // Reported time may stay equal but must not go back.
            EXPECT_GE(h_.progressArgs[i + 1], h_.progressArgs[i - 2]);
        }
    }
}

}  // namespace
