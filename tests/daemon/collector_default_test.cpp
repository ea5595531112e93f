// The collector as the daemon builds it, with its default configuration
// (the list in a private /tmp): the host table stops growing at 4096 and
// says so when a host more answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "collector.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

using lanprobed::Collector;
using namespace std::chrono_literals;

// The low three bytes of i become the end of the MAC, so each index used here is a different host:
// 0 ends in 00:00:00, 4096 in 00:10:00.
LPRB_NASINFO Answer(unsigned i) {
    LPRB_NASINFO info{};
    info.ulField54 = 7;
    info.ulFieldA4 = 0x01020000;
    std::snprintf(info.szField11, sizeof info.szField11, "nas-%u", i);
    std::snprintf(info.szMacAddr, sizeof info.szMacAddr, "02:00:00:%02x:%02x:%02x", i >> 16,
                  (i >> 8) & 0xffu, i & 0xffu);
    std::snprintf(info.szField19, sizeof info.szField19, "v1");
    return info;
}

// Counts line feeds, so a last line without one is left out, and a file that cannot be opened
// counts as 0.
size_t ListLines(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(CollectorDefaults, TableHolds4096HostsAndSaysWhenFull) {
    lprb_test::SandboxSpec setup;
    setup.tmpfs = {"/tmp"};
    LPRB_SANDBOX(setup, [](lprb_test::Sandbox &) {
        lprb_test::LogCapture capture;
        Collector c(Collector::Config{}, capture.log());
        // The times are handed to the collector, so 20 seconds pass without any waiting.
        const auto t0 = Collector::Clock::time_point{} + 1h;
        constexpr unsigned kCap = 4096;
        // Spaced 1 ms apart, the last of the 4096 arrives at t0 + 4.095 s, well before the pass at
        // t0 + 10s.
        for (unsigned i = 0; i < kCap; ++i) c.OnRecord(Answer(i), t0 + i * 1ms);
        c.OnPass(t0 + 10s);
        EXPECT_EQ(ListLines("/tmp/duvohosts.list"), kCap);
        EXPECT_EQ(capture.count(LPRB_LOG_ERR, "table full"), 0) << capture.dump();

        // Index 4096 is the first host over the limit. No message before it and one after it tie
        // the message to this host.
        c.OnRecord(Answer(kCap), t0 + 11s);
        c.OnPass(t0 + 20s);
        EXPECT_EQ(ListLines("/tmp/duvohosts.list"), kCap);
        EXPECT_EQ(c.table().size(), kCap);
        EXPECT_EQ(capture.count(LPRB_LOG_ERR, "table full"), 1) << capture.dump();
    });
}

}  // namespace
