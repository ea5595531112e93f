// The query broadcast through every network card: one datagram per card to
// UDP port 9999, failure masks, and the system log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "host_list_test_util.h"
#include "lanprobe.h"

namespace {

using namespace hostlist_test;
using lprb_test::Datagram;
using lprb_test::Receive;
using lprb_test::RunInSandbox;
using lprb_test::RunIsolated;
using lprb_test::Sandbox;
using lprb_test::SyslogCapture;

// Sends through two sandboxed cards and judges each send by its result, its log lines and the
// datagrams that reach the far ends of the links. The tests build up from one send by address,
// through one pass over a scripted list of cards, to the query that makes two passes. Listeners
// must be open before anything is sent. Cases inside one isolated run share the listeners and the
// log, so each case has to empty both or its leftovers count against the next.
const std::string kPacket = "twenty bytes packet!";

// inet_addr returns the address in network byte order, so the value is passed on without
// conversion.
uint32_t Address(const char *dotted) { return inet_addr(dotted); }

// The length travels separately from the bytes, so a packet may contain zero bytes. The address is
// a local whose pointer is good only during the call.
int32_t Send(const std::string &packet, const char *card) {
    const uint32_t address = Address(card);
    return BroadcastUdpByInterface(reinterpret_cast<const unsigned char *>(packet.data()),
                                   static_cast<uint32_t>(packet.size()), &address);
}

TEST(HostListBroadcast, OneDatagramLeavesThroughTheCardToPort9999) {
    RunInSandbox(TwoCards(), [](Sandbox &box) {
        const FarEnds far = ListenOnFarEnds(box);
        RunIsolated([&](SyslogCapture &log) {
            // Other tests pass a literal 20 along with this text, so a shorter text would make
            // them read past its end.
            ASSERT_EQ(20u, kPacket.size());
            EXPECT_EQ(0, Send(kPacket, kCard0));
            const std::vector<Datagram> got = Receive(far.card0, 1);
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(kPacket, got[0].bytes);
            // The source is the card's own address, which shows that the socket was bound to that
            // card before sending.
            EXPECT_EQ(kCard0, got[0].source);
            EXPECT_NE(0, got[0].sourcePort);
            EXPECT_NE(1234, got[0].sourcePort);
            EXPECT_TRUE(Receive(far.card1, 0).empty());
            EXPECT_TRUE(log.Take().empty());

            // The packet goes out unchanged, whatever it holds.
            const std::string binary("\0\x01\xff\n\0", 5);
            // The explicit length of 5 keeps the whole packet; built from the literal alone, the
            // string would stop at the leading zero byte and be empty.
            EXPECT_EQ(0, Send(binary, kCard1));
            const std::vector<Datagram> got1 = Receive(far.card1, 1);
            ASSERT_EQ(1u, got1.size());
            EXPECT_EQ(binary, got1[0].bytes);
        });
    });
}

TEST(HostListBroadcast, FailuresAreLoggedAtErrorPriorityAndSendNothing) {
    RunInSandbox(TwoCards(), [](Sandbox &box) {
        const FarEnds far = ListenOnFarEnds(box);
        RunIsolated([&](SyslogCapture &log) {
            // An address no card has: the bind fails.
            EXPECT_EQ(-1, Send(kPacket, kNotLocal));
            auto lines = log.Take();
            ASSERT_EQ(1u, lines.size());
            // A syslog priority holds the severity in its low three bits and the facility above
            // them: LOG_USER with LOG_ERR is 8 + 3 = 11, which splits into 3 here and 8 on the
            // next line.
            EXPECT_EQ(LOG_ERR, lines[0].priority & 7);
            EXPECT_EQ(LOG_USER, lines[0].priority & ~7);
            EXPECT_TRUE(Matches(lines[0].text, BindLine(kNotLocal))) << lines[0].text;

            // More than one datagram can carry: the send fails.
            EXPECT_EQ(-1, Send(std::string(70000, 'x'), kCard0));
            lines = log.Take();
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(LOG_ERR, lines[0].priority & 7);
            EXPECT_EQ("sendto error.", lines[0].text);

            // No socket can be opened.
            rlimit saved;
            ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
            // open returns the lowest free descriptor. Making that number the limit blocks the
            // next one: if 0 to 6 are in use, lowest is 7, and a limit of 7 allows nothing above
            // 6.
            const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(lowest, 0);
            close(lowest);
            // Only the soft limit is lowered, so it can be raised again without privilege.
            rlimit low = saved;
            low.rlim_cur = static_cast<rlim_t>(lowest);
            ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
            // The result is kept and checked after the limit is restored, so that the checks
            // themselves can open files again.
            const int32_t r = Send(kPacket, kCard0);
            ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
            EXPECT_EQ(-1, r);
            EXPECT_EQ((std::vector<std::string>{"create socket error."}), log.TakeTexts());

            // No address at all.
            EXPECT_EQ(
                -1, BroadcastUdpByInterface(reinterpret_cast<const unsigned char *>(kPacket.data()),
                                            20, nullptr));
            // A null address is refused without a log line, unlike the three failures before it.
            EXPECT_TRUE(log.Take().empty());
            // Checked once at the end, so one stray datagram from any of the failures above would
            // show.
            EXPECT_TRUE(Receive(far.card0, 0).empty());
            EXPECT_TRUE(Receive(far.card1, 0).empty());
        });
    });
}

// One pass over a list of cards and what must come of it. highestIndex tells where the walk
// stopped: a list of 2 cards is asked for index 2 and ends there, while a list of 40 ends at 31
// because index 32 is not asked for.
struct MaskCase {
    const char *name;
    std::vector<ScriptedCard> cards;
    // Bit i stands for card i, so 0x2 means that card 1 alone failed.
    int32_t mask;
    size_t toCard0;  // datagrams expected at card 0's far end
    size_t toCard1;
    int32_t highestIndex;
    // Only a card whose bind fails adds a line here; a Failing() card sets its bit silently.
    std::vector<std::string> log;  // patterns of the system log lines
};

std::vector<ScriptedCard> Many(size_t n, const ScriptedCard &card) {
    return std::vector<ScriptedCard>(n, card);
}

std::vector<MaskCase> MaskCases() {
    // In the row of address texts the first three cards fail, which gives 0x7. The address
    // followed by a blank and an x is still accepted, so it and card 4 make the two datagrams.
    std::vector<MaskCase> cases = {
        {"no card", {}, 0, 0, 0, 0, {}},
        {"card 1 cannot bind",
         {Good(kCard0), Good(kNotLocal)},
         0x2,
         1,
         0,
         2,
         {BindLine(kNotLocal)}},
        {"card 0 fails, card 1 sends", {Failing(), Good(kCard1)}, 0x1, 0, 1, 2, {}},
        {"texts that are no address",
         {ScriptedCard{1, "", true}, ScriptedCard{1, "not an address", true},
          ScriptedCard{1, "198.18.10.1", false}, ScriptedCard{1, "198.18.10.1 x", true},
          Good(kCard0)},
         0x7,
         2,
         0,
         5,
         {}},
        {"32 of 40 cards are used", Many(40, Good(kCard0)), 0, 32, 0, 31, {}},
        {"all 32 cards fail", Many(40, Failing()), -1, 0, 0, 31, {}},
    };
    // Only card 31 fails: bit 31 alone, a negative mask.
    std::vector<ScriptedCard> last = Many(40, Good(kCard1));
    // Cards 0 to 30 send, hence 31 datagrams; cards 32 to 39 are beyond the walk.
    last[31] = Failing();
    cases.push_back({"only card 31 fails", last, INT32_MIN, 0, 31, 31, {}});
    std::vector<ScriptedCard> fifth = Many(8, Good(kCard0));
    // Index 5 gives 1 << 5 = 0x20. The two cards after it still send, so seven datagrams show that
    // a failure does not end the walk.
    fifth[5] = Good(kNotLocal);
    cases.push_back({"card 5 of 8 cannot bind", fifth, 0x20, 7, 0, 8, {BindLine(kNotLocal)}});
    return cases;
}

TEST(HostListBroadcast, FailureMaskHasTheBitOfEveryFailedCard) {
    RunInSandbox(TwoCards(), [](Sandbox &box) {
        const FarEnds far = ListenOnFarEnds(box);
        RunIsolated([&](SyslogCapture &log) {
            for (const MaskCase &c : MaskCases()) {
                SCOPED_TRACE(c.name);
                // The outer braces make a list holding a single pass.
                Script script({c.cards});
                EXPECT_EQ(c.mask, ErrLPRBSendBroadcastUdp(
                                      reinterpret_cast<const unsigned char *>(kPacket.data()), 20));
                EXPECT_EQ(c.highestIndex, gScript.highestIndex);
                const auto at0 = Receive(far.card0, c.toCard0);
                const auto at1 = Receive(far.card1, c.toCard1);
                EXPECT_EQ(c.toCard0, at0.size());
                EXPECT_EQ(c.toCard1, at1.size());
                for (const auto &d : at0) EXPECT_EQ(kPacket, d.bytes);
                const auto lines = log.TakeTexts();
                // Must stop the test on a mismatch, because the loop below indexes c.log by the
                // number of lines received.
                ASSERT_EQ(c.log.size(), lines.size());
                for (size_t i = 0; i < lines.size(); ++i)
                    EXPECT_TRUE(Matches(lines[i], c.log[i])) << lines[i];
            }
        });
    });
}

TEST(HostListBroadcast, QueryGoesOutTwiceThroughEveryMachineCard) {
    RunInSandbox(TwoCards(), [](Sandbox &box) {
        const FarEnds far = ListenOnFarEnds(box);
        RunIsolated([&](SyslogCapture &log) {
            ASSERT_EQ(20u, LPRBBroadCastSizeZRA20);
            EXPECT_EQ(0, ErrLPRBSendQueryPkt());
            // No script is installed here, so the query walks the sandbox's own cards.
            for (const auto &[fd, card] : {std::pair{far.card0, kCard0}, {far.card1, kCard1}}) {
                const auto got = Receive(fd, 2);
                ASSERT_EQ(2u, got.size()) << card;
                for (const auto &d : got) {
                    EXPECT_EQ(Template(), d.bytes);
                    EXPECT_EQ(card, d.source);
                }
            }
            EXPECT_TRUE(log.Take().empty());
        });
    });
}

TEST(HostListBroadcast, QueryMaskIsTheOrOfBothPasses) {
    RunInSandbox(TwoCards(), [](Sandbox &box) {
        const FarEnds far = ListenOnFarEnds(box);
        RunIsolated([&](SyslogCapture &log) {
            struct Case {
                const char *name;
                // One list of cards for each pass; the lists may differ in length.
                std::vector<std::vector<ScriptedCard>> passes;
                int32_t mask;
            };
            // The first two rows show that a clean pass neither hides nor clears the other pass's
            // failure. In the last, 0x1 from the first pass and 0x6 from the second combine to
            // 0x7.
            const Case cases[] = {
                {"card 1 fails in the second pass only",
                 {{Good(kCard0), Good(kCard1)}, {Good(kCard0), Failing()}},
                 0x2},
                {"card 0 fails in the first pass only",
                 {{Good(kNotLocal), Good(kCard1)}, {Good(kCard0), Good(kCard1)}},
                 0x1},
                {"different cards in each pass",
                 {{Failing(), Good(kCard1)}, {Good(kCard0), Failing(), Failing()}},
                 0x7},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                Script script(c.passes);
                EXPECT_EQ(c.mask, ErrLPRBSendQueryPkt());
                // pass counts from zero, so it ends at 1 after two passes, even when the first one
                // failed.
                EXPECT_EQ(2, gScript.pass + 1);
                // Results are dropped on purpose: these calls only clear the datagrams and log
                // lines for the next case.
                Receive(far.card0, 0);
                Receive(far.card1, 0);
                log.Take();
            }
        });
    });
}

}  // namespace
