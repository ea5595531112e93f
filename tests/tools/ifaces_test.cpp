// lanprobe ifaces in a namespace sandbox: what each configuration source
// makes of an interface, and the kernel's default route where the files
// give no gateway.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_support.h"
#include "sandbox.h"

namespace {

using lprb_cli_test::CliResult;
using lprb_cli_test::RunCli;
using lprb_cli_test::Show;
using lprb_test::Sandbox;
using lprb_test::SandboxSpec;
using lprb_test::VethSpec;
using json = nlohmann::json;

// Builds the sandbox the tests here share: one veth pair, lan1 to peer1, plus the given
// configuration files. The address and MAC are fixed because the expected rows and the keyfile
// cases repeat them.
SandboxSpec OneLink(std::vector<std::pair<std::string, std::string>> files) {
    VethSpec v;
    v.name = "lan1";
    v.peer = "peer1";
    v.mac = "02:00:00:00:00:01";
    v.address = "198.18.1.1/24";
    v.peerAddress = "198.18.1.2/24";
    SandboxSpec s;
    s.veths = {v};
    s.files = std::move(files);
    return s;
}

// Returns a reference into doc, so the caller has to keep the parsed document in a variable while
// it uses the result. With no lan1 the test is marked failed and the reference goes to a static
// null value, which outlives the call.
const json &Lan1(const json &doc) {
    static const json none;
    for (const json &i : doc["interfaces"])
        if (i["name"] == "lan1") return i;
    ADD_FAILURE() << "no lan1 in " << doc.dump();
    return none;
}

// Runs a table of cases, each in a sandbox of its own, so no file from one case is there to
// influence the next.
TEST(ToolsIfaces, ConfigSaysWhichSourceNamesTheInterface) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> dirs;
        const char *config;
    };
    // The keyfile cases are told apart by the MAC inside the file: ending in 01 it is lan1's own
    // and method=auto reads as dhcp, ending in 99 it belongs to no interface here and the result
    // stays unknown.
    const std::string keyfile = "/etc/NetworkManager/system-connections/lan1.nmconnection";
    const std::vector<Case> cases = {
        {"no file names it", {}, {}, "unknown"},
        {"resolv.conf alone", {{"/etc/resolv.conf", "nameserver 198.18.0.53\n"}}, {}, "unknown"},
        {"ifupdown dhcp",
         {{"/etc/network/interfaces", "auto lan1\niface lan1 inet dhcp\n"}},
         {},
         "dhcp"},
        {"ifupdown static",
         {{"/etc/network/interfaces", "iface lan1 inet static\n  address 198.18.1.1/24\n"}},
         {},
         "static"},
        {"ifupdown manual",
         {{"/etc/network/interfaces", "iface lan1 inet manual\n"}},
         {},
         "manual"},
        {"ifupdown names another interface",
         {{"/etc/network/interfaces", "iface eth9 inet dhcp\n"}},
         {},
         "unknown"},
        {"keyfile auto",
         {{keyfile, "[ethernet]\nmac-address=02:00:00:00:00:01\n[ipv4]\nmethod=auto\n"}},
         {},
         "dhcp"},
        {"keyfile of another MAC",
         {{keyfile, "[ethernet]\nmac-address=02:00:00:00:00:99\n[ipv4]\nmethod=auto\n"}},
         {},
         "unknown"},
        {"ifcfg dhcp",
         {{"/etc/sysconfig/network-scripts/ifcfg-lan1", "DEVICE=lan1\nBOOTPROTO=\"dhcp\"\n"}},
         {},
         "dhcp"},
        // Where the ifcfg directory exists, /etc/network/interfaces is not read.
        {"ifcfg directory without a file",
         {{"/etc/network/interfaces", "iface lan1 inet dhcp\n"}},
         {"/etc/sysconfig/network-scripts"},
         "unknown"},
    };
    for (const Case &c : cases) {
        // The cases share the same assertions, so this label is what tells which row of the table
        // failed.
        SCOPED_TRACE(c.what);
        SandboxSpec setup = OneLink(c.files);
        setup.dirs = c.dirs;
        // Held as a std::string so that the comparison with "static" below compares text and not
        // pointers, and so that tabs can be joined to it.
        const std::string want = c.config;
        LPRB_SANDBOX(setup, [&](Sandbox &) {
            CliResult r = RunCli({"ifaces", "--json"});
            ASSERT_EQ(r.status, 0) << Show(r);
            const json doc = json::parse(r.out);
            const json &lan = Lan1(doc);
            EXPECT_EQ(lan["config"], want) << r.out;
            // The boolean must agree with the word: true for the ifupdown static case, false for
            // dhcp, manual and unknown.
            EXPECT_EQ(lan["static"], want == "static") << r.out;

            CliResult t = RunCli({"ifaces", "--no-header"});
            ASSERT_EQ(t.status, 0) << Show(t);
            // The tabs on both sides make the word match a whole cell, so a longer value that
            // merely contains it does not pass.
            EXPECT_NE(t.out.find("\t" + want + "\t"), std::string::npos) << t.out;
        });
    }
}

// No configuration file is given, so the route put into the kernel's table is the only place a
// gateway can come from.
TEST(ToolsIfaces, KernelDefaultRouteStandsInForAMissingGateway) {
    LPRB_SANDBOX(OneLink({}), [](Sandbox &sb) {
        ASSERT_EQ(sb.Run({"ip", "route", "add", "default", "via", "198.18.1.254", "dev", "lan1"}),
                  0);
        CliResult r = RunCli({"ifaces", "--json"});
        ASSERT_EQ(r.status, 0) << Show(r);
        const json doc = json::parse(r.out);
        const json &lan = Lan1(doc);
        // JSON keeps the two sources apart: gateway stays null and the kernel's answer appears
        // under route, while the table merges them into one cell marked "(route)".
        EXPECT_EQ(lan["gateway"], nullptr) << r.out;  // no file gives one
        EXPECT_EQ(lan["route"], "198.18.1.254") << r.out;
        EXPECT_EQ(lan["config"], "unknown") << r.out;

        CliResult t = RunCli({"ifaces"});
        ASSERT_EQ(t.status, 0) << Show(t);
        EXPECT_NE(t.out.find("198.18.1.254 (route)"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("unknown"), std::string::npos) << t.out;
        // A default route alone must not be taken as a sign of DHCP.
        EXPECT_EQ(t.out.find("dhcp"), std::string::npos) << t.out;

        // Tab-separated rows only: no header, no DNS line.
        CliResult h = RunCli({"ifaces", "-H"});
        ASSERT_EQ(h.status, 0) << Show(h);
        EXPECT_EQ(h.out,
                  "lan1\t02:00:00:00:00:01\t198.18.1.1\t255.255.255.0\t198.18.1.255\t"
                  "198.18.1.254 (route)\t-\tunknown\tyes\n");
    });
}

// The file says .253 and the kernel says .254, so the output shows which source was used.
TEST(ToolsIfaces, FileGatewayStandsOverTheRoute) {
    SandboxSpec setup =
        OneLink({{"/etc/network/interfaces", "iface lan1 inet static\n  gateway 198.18.1.253\n"}});
    LPRB_SANDBOX(setup, [](Sandbox &sb) {
        ASSERT_EQ(sb.Run({"ip", "route", "add", "default", "via", "198.18.1.254", "dev", "lan1"}),
                  0);
        CliResult r = RunCli({"ifaces", "--json"});
        ASSERT_EQ(r.status, 0) << Show(r);
        const json doc = json::parse(r.out);
        const json &lan = Lan1(doc);
        EXPECT_EQ(lan["gateway"], "198.18.1.253") << r.out;
        // The route is still reported in JSON when the file's gateway wins, so neither value hides
        // the other.
        EXPECT_EQ(lan["route"], "198.18.1.254") << r.out;

        CliResult t = RunCli({"ifaces"});
        ASSERT_EQ(t.status, 0) << Show(t);
        EXPECT_NE(t.out.find("198.18.1.253"), std::string::npos) << t.out;
        // The mark belongs to a gateway taken from the kernel, so it must be absent when the file
        // supplies one.
        EXPECT_EQ(t.out.find("(route)"), std::string::npos) << t.out;
    });
}

}  // namespace
