// The programs in examples/ on a sandbox LAN: three responders (the epoll
// responder example), found whole by each scanner and browser example.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_support.h"
#include "sandbox.h"

namespace {

using lprb_cli_test::Background;
using lprb_cli_test::CliResult;
using lprb_cli_test::RunProgram;
using lprb_cli_test::SandboxLink;
using lprb_test::Sandbox;
using lprb_test::SandboxSpec;
using lprb_test::VethSpec;

constexpr int kHosts = 3;

// "MAC ADDRESS INTERFACE NAME", as every scanner example prints a host.
std::string Line(int i) {
    const std::string n = std::to_string(i);
    return "02:00:00:00:01:0" + n + " 198.18." + n + ".2 lan" + n + " host-" + n + "\n";
}

TEST(Examples, EveryScannerFindsEveryResponder) {
    // The browsers take "2" as two query rounds, the scanners as seconds.
    std::vector<std::string> scanners = {EXAMPLE_C_EPOLL_SCAN, EXAMPLE_CPP_BLOCKING_SCAN,
                                         EXAMPLE_C_EPOLL_BROWSER, EXAMPLE_CPP_BROWSER_EVENTS};
    if (std::string(EXAMPLE_ASIO_SCAN).empty())
        std::fprintf(stderr, "asio_scan not built (no asio.hpp: scripts/deps installs it)\n");
    else
        scanners.push_back(EXAMPLE_ASIO_SCAN);
    SandboxSpec setup;
    for (int i = 1; i <= kHosts; ++i) setup.veths.push_back(SandboxLink(i));
    LPRB_SANDBOX(setup, [&](Sandbox &sb) {
        std::vector<std::unique_ptr<Background>> hosts;
        for (int i = 1; i <= kHosts; ++i)
            hosts.push_back(std::make_unique<Background>(
                EXAMPLE_CPP_EPOLL_RESPONDER,
                std::vector<std::string>{"host-" + std::to_string(i),
                                         "198.18." + std::to_string(i) + ".2"},
                sb.PeerNetns("peer" + std::to_string(i))));
        for (auto &h : hosts) ASSERT_TRUE(h->WaitForErr("answering")) << h->err();
        for (const std::string &scanner : scanners) {
            CliResult r = RunProgram(scanner, {"2"});
            EXPECT_EQ(r.status, 0) << scanner << "\n" << r.err;
            for (int i = 1; i <= kHosts; ++i)
                EXPECT_NE(r.out.find(Line(i)), std::string::npos) << scanner << "\n" << r.out;
        }
        for (auto &h : hosts) EXPECT_EQ(h->Stop(), 0) << h->err();
    });
}

}  // namespace
