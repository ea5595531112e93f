// Log context, level checks, lock hook protocol and the default sinks.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "isolated.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

// Exercises the logging calls through plain function hooks that record what they receive in
// file-level variables. A message passes the argument and level checks, then the lookup of a sink
// for its level, then the optional lock hook, and formatted text reaches the sink last. The tests
// stop that path at different points and check both the return value and what the hooks saw. The
// default syslog and console sinks are checked by capturing their real output.
std::vector<int> g_lockCalls;
int g_lockResult = 0;
// Only the acquiring call (1) can be made to fail; the releasing call (0) succeeds whatever
// g_lockResult holds.
int32_t Lock(int32_t f) {
    g_lockCalls.push_back(f);
    return f == 1 ? g_lockResult : 0;
}
int32_t Return42(const char *) { return 42; }
std::string g_seen;
int32_t Keep(const char *m) {
    g_seen = m;
    return 0;
}

class LogTest : public ::testing::Test {
protected:
    // The hooks carry no context pointer, so their records live in globals that outlast a fixture
    // and must be reset before each test.
    void SetUp() override {
        g_lockCalls.clear();
        g_lockResult = 0;
        g_seen.clear();
    }
    // Value-initialised, so every hook starts null and a test installs just the ones it needs.
    LPRB_LOG log_{};
};

TEST_F(LogTest, SetAndGetAcceptOnlyLevelsOneAndTwo) {
    struct Case {
        int32_t level;
        int32_t set;
    } cases[] = {{INT32_MIN, -1}, {INT32_MIN + 1, -1}, {-1, -1}, {0, -1}, {1, 0}, {2, 0},
                 {3, -1},         {0x7fffffff, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(LPRBLogFuncSet(&log_, c.level, Keep), c.set);
        EXPECT_EQ(LPRBLogFuncGet(&log_, c.level), c.set == 0 ? &Keep : nullptr);
    }
    EXPECT_EQ(log_.rgpfnLogFunc[0], nullptr);  // index 0 is never written
    EXPECT_EQ(LPRBLogFuncSet(&log_, 1, nullptr), 0);
    EXPECT_EQ(LPRBLogFuncGet(&log_, 1), nullptr);
    EXPECT_EQ(LPRBLogFuncSet(nullptr, 1, Keep), -1);
    EXPECT_EQ(LPRBLogFuncGet(nullptr, 1), nullptr);
}

TEST_F(LogTest, RefusedCallsReturnMinusOne) {
    log_.rgpfnLogFunc[1] = Keep;
    EXPECT_EQ(LPRBLog(nullptr, 1, "x"), -1);
    EXPECT_EQ(LPRBLog(&log_, 0, "x"), -1);
    EXPECT_EQ(LPRBLog(&log_, 3, "x"), -1);
    EXPECT_EQ(LPRBLog(&log_, 1, nullptr), -1);
    EXPECT_EQ(g_seen, "");
    EXPECT_EQ(LPRBLogLock(nullptr, 1), -1);
}

TEST_F(LogTest, UnsetSinkSkipsLockAndFormatting) {
    log_.pfnLock = Lock;
    // A valid level without a sink counts as success, unlike the refused levels that give -1.
    EXPECT_EQ(LPRBLog(&log_, 1, "%s", "never"), 0);
    EXPECT_TRUE(g_lockCalls.empty());
}

TEST_F(LogTest, LockIsTakenOnceAroundDelivery) {
    log_.pfnLock = Lock;
    log_.rgpfnLogFunc[2] = Keep;
    EXPECT_EQ(LPRBLog(&log_, 2, "a%db", 5), 0);
    EXPECT_EQ(g_seen, "a5b");
    EXPECT_EQ(g_lockCalls, (std::vector<int>{1, 0}));
}

TEST_F(LogTest, FailedLockDropsMessage) {
    log_.pfnLock = Lock;
    log_.rgpfnLogFunc[1] = Keep;
    g_lockResult = -1;
    EXPECT_EQ(LPRBLog(&log_, 1, "lost"), -1);
    EXPECT_EQ(g_seen, "");
    // No 0 follows the 1: a lock that was not obtained must not be released.
    EXPECT_EQ(g_lockCalls, (std::vector<int>{1}));
}

TEST_F(LogTest, LockWithoutHookIsZeroAndHookResultPassesThrough) {
    EXPECT_EQ(LPRBLogLock(&log_, 1), 0);
    log_.pfnLock = Lock;
    g_lockResult = 9;
    EXPECT_EQ(LPRBLogLock(&log_, 1), 9);
}

// The syslog sinks run with /dev/log a socket of the test's own, in a
// private mount namespace: what they send is checked, text and priority,
// and nothing reaches the machine's system log.
void WithSyslog(const std::function<void(lprb_test::SyslogCapture &)> &body) {
    lprb_test::RunInSandbox({}, [&](lprb_test::Sandbox &) { lprb_test::RunIsolated(body); });
}

TEST_F(LogTest, SinkResultIsReturned) {
    log_.rgpfnLogFunc[1] = Return42;
    // 42 differs from the 0 and -1 that LPRBLog produces itself, so it can only have come from the
    // sink.
    EXPECT_EQ(LPRBLog(&log_, 1, "x"), 42);
    log_.rgpfnLogFunc[1] = LPRBLogDefSyslogErr;
    WithSyslog([this](lprb_test::SyslogCapture &syslog) {
        EXPECT_EQ(LPRBLog(&log_, 1, "lanprobe test %s", "message"), 0);
        const auto lines = syslog.Take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "lanprobe test message");
        EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
    });
}

TEST_F(LogTest, LongMessageIsCutTo8191Characters) {
    log_.rgpfnLogFunc[1] = Keep;
    // The length comes from the expanded argument, not from the two-character format, so the limit
    // applies to the formatted result; the last 1809 characters are dropped.
    std::string big(10000, 'x');
    LPRBLog(&log_, 1, "%s", big.c_str());
    EXPECT_EQ(g_seen.size(), 8191u);
    EXPECT_EQ(g_seen, big.substr(0, 8191));
}

TEST_F(LogTest, SyslogSinksPassPercentSignsUnchanged) {
    // "%s" is the syslog format, so a conversion inside the text is harmless.
    // The sinks add no facility: syslog's default (user) applies.
    struct Case {
        int32_t (*sink)(const char *);
        const char *text;
        int priority;
    };
    // Read as a format, "%d%%" would consume a missing argument and shrink "%%" to "%", "%m" would
    // become the errno text, and "%n" would write to memory. An empty text must still produce one
    // entry.
    const Case cases[] = {
        {LPRBLogDefSyslogErr, "lanprobe test 100%s done %n", LOG_USER | LOG_ERR},
        {LPRBLogDefSyslogDebug, "lanprobe test %d%%", LOG_USER | LOG_DEBUG},
        {LPRBLogDefSyslogErr, "udp:12 bind(sockfd=3) error!! errno: 99 [%m]", LOG_USER | LOG_ERR},
        {LPRBLogDefSyslogDebug, "", LOG_USER | LOG_DEBUG},
    };
    WithSyslog([&](lprb_test::SyslogCapture &syslog) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(c.sink(c.text), 0);
            // Taking the entries inside the loop ties each one to its own sink call, so the count
            // stays at one per case.
            const auto lines = syslog.Take();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, c.text);
            EXPECT_EQ(lines[0].priority, c.priority);
        }
    });
}

TEST_F(LogTest, ConsoleSinkAddsNoNewline) {
    // Text already buffered in stdout would otherwise be written to the temporary file and counted
    // with the sink's output.
    fflush(stdout);
    char path[] = "/tmp/lanprobe-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    EXPECT_EQ(LPRBLogDefConsole("one"), 0);
    EXPECT_EQ(LPRBLogDefConsole("two"), 0);
    // Must come before stdout is restored, or the buffered "onetwo" would go to the original
    // output and leave the file empty.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    char buf[32] = {};
    // The duplicated descriptor shares its file offset with fd, which stands at the end after the
    // writes, so reading starts explicitly at 0. Six bytes are 3 + 3 with no newline, and the byte
    // held back keeps buf terminated.
    ASSERT_EQ(pread(fd, buf, sizeof buf - 1, 0), 6);
    close(fd);
    unlink(path);
    EXPECT_STREQ(buf, "onetwo");
}

TEST(LogCaptureTest, RecordsLevelAndText) {
    lprb_test::LogCapture cap;
    LPRBLog(cap.log(), 1, "packet:%d Invaild Argument (%s)=[%d]\n", 12, "0 < x", 0);
    LPRBLog(cap.log(), 2, "d");
    ASSERT_EQ(cap.messages().size(), 2u);
    EXPECT_TRUE(lprb_test::IsArgMessage(cap.texts(1)[0], "packet", "0 < x"));
    // texts filters by level, so index 0 here is the second message recorded.
    EXPECT_EQ(cap.texts(2)[0], "d");
}

}  // namespace
