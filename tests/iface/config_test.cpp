// The configuration readers one by one: NetworkManager keyfiles, ifcfg files
// and /etc/network/interfaces stanzas, on in-memory and temporary files.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "iface_internal.h"
#include "iface_test_util.h"
#include "log_capture.h"

namespace {

using lprb_iface_test::Addr;
using lprb_iface_test::Dotted;
using lprb_iface_test::MemFile;
using lprb_iface_test::TempDir;
using lprb_test::IsArgMessage;
using lprb_test::LogCapture;

// All ones, the value of gulDNS while no name server is known. A keyfile's server goes into gulDNS
// just in this state; any other value is kept.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// GoogleTest allows letters, digits and underscores in the names of parameterized tests, so each
// other character becomes an underscore: "first method counts" gives first_method_counts. The
// names must also be unique within a suite, so two cases may not differ in punctuation alone.
std::string Name(const char *what) {
    std::string name;
    for (const char *p = what; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Two records as enumeration leaves them before the configuration sources.
struct Records {
    // Zeroed first, so static flag, gateway and DNS start at 0 and whatever is there later was set
    // by the source under test. The second hardware address has the digits a-f in it, which the
    // tests of upper case and unpadded numbers need.
    LPRB_NETIF r[2] = {};
    Records() {
        std::strcpy(r[0].szName, "eth0");
        std::strcpy(r[1].szName, "eth1");
        const unsigned char m0[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        const unsigned char m1[6] = {0x02, 0x00, 0x00, 0x0a, 0xbc, 0x02};
        std::memcpy(r[0].rgbMac, m0, 6);
        std::memcpy(r[1].rgbMac, m1, 6);
        r[0].fActive = r[1].fActive = 1;
    }
};

// What a source leaves in record `index` (the other must stay untouched).
struct Expect {
    int index;  // -1: neither record changes
    int32_t fStatic;
    const char *gateway;  // nullptr: 0
    const char *dns;      // nullptr: 0
};

void CheckRecords(const Records &got, const Expect &e) {
    // Both records are checked each time. The one not named by e.index, or both when it is -1,
    // must still have the zeros it started with, so a value written to the wrong record is caught.
    // fActive must stay 1 in either case, as these sources don't decide it. Addresses are compared
    // as dotted text to make a failure readable.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(got.r[i].szName);
        const bool changed = i == e.index;
        EXPECT_EQ(changed ? e.fStatic : 0, got.r[i].fStatic);
        EXPECT_EQ(changed && e.gateway ? Dotted(Addr(e.gateway)) : "0.0.0.0",
                  Dotted(got.r[i].ulGateway));
        EXPECT_EQ(changed && e.dns ? Dotted(Addr(e.dns)) : "0.0.0.0", Dotted(got.r[i].ulDNS));
        EXPECT_EQ(1, got.r[i].fActive);
    }
}

// ---------------------------------------------------------------- keyfiles

struct KeyfileCase {
    const char *what;
    std::string text;
    Expect expect;
    // gulDNS is a global that outlives a test, so each case states the value it starts from.
    uint32_t gulDNSBefore;
    const char *gulDNSAfter;  // nullptr: unchanged
};

// Must stay above the table. Both are built at start-up in the order they are defined, and the
// table's texts are made from this string.
const std::string kMac0 = "[ethernet]\nmac-address=02:00:00:00:00:01\n";

const KeyfileCase kKeyfileCases[] = {
    {"manual method", kMac0 + "[ipv4]\nmethod=manual\n", {0, 1, nullptr, nullptr}, kNone, nullptr},
    {"method compared ignoring case",
     kMac0 + "[ipv4]\nmethod=Manual\n",
     {0, 1, nullptr, nullptr},
     kNone,
     nullptr},
    {"auto method", kMac0 + "[ipv4]\nmethod=auto\n", {0, 0, nullptr, nullptr}, kNone, nullptr},
    {"first method counts",
     kMac0 + "[ipv6]\nmethod=auto\n[ipv4]\nmethod=manual\n",
     {0, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"dns with one semicolon",
     kMac0 + "[ipv4]\ndns=192.168.1.1;\n",
     {0, 0, nullptr, "192.168.1.1"},
     kNone,
     "192.168.1.1"},
    {"dns without semicolon",
     kMac0 + "[ipv4]\ndns=192.168.1.1\n",
     {0, 0, nullptr, "192.168.1.1"},
     kNone,
     "192.168.1.1"},
    {"two dns servers set nothing",
     kMac0 + "[ipv4]\ndns=192.168.1.1;192.168.1.2;\n",
     {0, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"dns keeps a known global server",
     kMac0 + "[ipv4]\ndns=198.18.0.53;\n",
     {0, 0, nullptr, "198.18.0.53"},
     0x04030201u,
     nullptr},
    {"dns of all ones is never taken",
     kMac0 + "dns=255.255.255.255;\n",
     {0, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"legacy addresses1 gateway",
     kMac0 + "[ipv4]\naddresses1=192.168.1.10;24;192.168.1.1;\n",
     {0, 0, "192.168.1.1", nullptr},
     kNone,
     nullptr},
    {"legacy addresses1 without gateway",
     kMac0 + "[ipv4]\naddresses1=192.168.1.10;24;\n",
     {0, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"legacy separators in runs",
     kMac0 + "addresses1=;;192.168.1.10;;24;;;192.168.1.1\n",
     {0, 0, "192.168.1.1", nullptr},
     kNone,
     nullptr},
    {"legacy gateway of all ones",
     kMac0 + "addresses1=192.168.1.10;24;255.255.255.255;\n",
     {0, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"address1 gateway after the comma",
     kMac0 + "[ipv4]\naddress1=198.18.0.5/24,198.18.0.1\n",
     {0, 0, "198.18.0.1", nullptr},
     kNone,
     nullptr},
    {"address1 without gateway",
     kMac0 + "[ipv4]\naddress1=198.18.0.5/24\n",
     {0, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"legacy form comes first",
     kMac0 + "addresses1=192.168.1.10;24;192.168.1.1;\naddress1=198.18.0.5/24,198.18.0.1\n",
     {0, 0, "192.168.1.1", nullptr},
     kNone,
     nullptr},
    {"address1 when the legacy form has no gateway",
     kMac0 + "addresses1=192.168.1.10;24;\naddress1=198.18.0.5/24,198.18.0.1\ngateway=198.18.0.9\n",
     {0, 0, "198.18.0.1", nullptr},
     kNone,
     nullptr},
    {"gateway key last",
     kMac0 + "[ipv4]\naddress1=198.18.0.5/24\ngateway=198.18.0.9\n",
     {0, 0, "198.18.0.9", nullptr},
     kNone,
     nullptr},
    {"IPv6 gateway is not converted",
     kMac0 + "[ipv6]\naddress1=fd00::5/64,fd00::1\ngateway=fd00::1\n",
     {0, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"keys in any order",
     "[ipv4]\ndns=198.18.0.53;\nmethod=manual\naddress1=198.18.0.5/24,198.18.0.1\n"
     "[ethernet]\nmac-address=02:00:00:00:00:01\n",
     {0, 1, "198.18.0.1", "198.18.0.53"},
     kNone,
     "198.18.0.53"},
    {"upper-case hardware address",
     "mac-address=02:00:00:0A:BC:02\nmethod=manual\n",
     {1, 1, nullptr, nullptr},
     kNone,
     nullptr},
    {"unpadded hexadecimal numbers",
     "mac-address=2:0:0:a:bc:2\nmethod=manual\n",
     {1, 1, nullptr, nullptr},
     kNone,
     nullptr},
    {"low 8 bits of each number",
     "mac-address=102:0:0:a:bc:2\nmethod=manual\n",
     {1, 1, nullptr, nullptr},
     kNone,
     nullptr},
    {"no hardware address",
     "[ipv4]\nmethod=manual\ndns=198.18.0.53;\n",
     {-1, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"hardware address of no record",
     "mac-address=02:00:00:00:00:09\nmethod=manual\ndns=198.18.0.53;\n",
     {-1, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"five numbers only",
     "mac-address=02:00:00:00:00\nmethod=manual\n",
     {-1, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"not hexadecimal",
     "mac-address=zz:00:00:00:00:01\nmethod=manual\n",
     {-1, 0, nullptr, nullptr},
     kNone,
     nullptr},
    {"empty hardware address",
     "mac-address=\nmethod=manual\n",
     {-1, 0, nullptr, nullptr},
     kNone,
     nullptr},
};

class Keyfiles : public ::testing::TestWithParam<KeyfileCase> {};

TEST_P(Keyfiles, Apply) {
    const KeyfileCase &c = GetParam();
    Records recs;
    // Set for each case before the call, else a server taken by an earlier case would still be
    // there and change the outcome.
    gulDNS = c.gulDNSBefore;
    LogCapture cap;
    MemFile f(c.text);
    LPRBIfaceApplyNMKeyfile(cap.log(), f.get(), recs.r, 2);
    CheckRecords(recs, c.expect);
    // Without an expected address the global must be what it was before the call, be that kNone or
    // a server already known.
    EXPECT_EQ(Dotted(c.gulDNSAfter ? Addr(c.gulDNSAfter) : c.gulDNSBefore), Dotted(gulDNS));
    // A keyfile that doesn't fit, for example one with a malformed hardware address, is passed
    // over silently.
    EXPECT_TRUE(cap.messages().empty()) << cap.dump();
}

INSTANTIATE_TEST_SUITE_P(Iface, Keyfiles, ::testing::ValuesIn(kKeyfileCases),
                         [](const auto &param) { return Name(param.param.what); });

TEST(Keyfiles, FirstMatchingRecordOnly) {
    Records recs;
    // Gives both records the same hardware address; the search must stop at the first.
    std::memcpy(recs.r[1].rgbMac, recs.r[0].rgbMac, 6);
    MemFile f(kMac0 + "method=manual\n");
    LPRBIfaceApplyNMKeyfile(nullptr, f.get(), recs.r, 2);
    EXPECT_EQ(1, recs.r[0].fStatic);
    EXPECT_EQ(0, recs.r[1].fStatic);
    // Only the first n records are looked at.
    Records one;
    MemFile g("mac-address=02:00:00:0a:bc:02\nmethod=manual\n");
    // The address belongs to eth1, but with a count of 1 that record is outside the range and must
    // not be touched.
    LPRBIfaceApplyNMKeyfile(nullptr, g.get(), one.r, 1);
    EXPECT_EQ(0, one.r[1].fStatic);
}

TEST(Keyfiles, TooLongValuesCountAsAbsent) {
    Records recs;
    LogCapture cap;
    // The value buffer is 128 bytes with the terminator, so 127 characters fit and 128 are one too
    // many. That is the 129 in the expected message. Without a usable hardware address the file
    // matches no record, so its method is not applied either.
    MemFile longMac("mac-address=" + std::string(128, '0') + "\nmethod=manual\n");
    LPRBIfaceApplyNMKeyfile(cap.log(), longMac.get(), recs.r, 2);
    CheckRecords(recs, {-1, 0, nullptr, nullptr});
    ASSERT_EQ(1u, cap.messages().size());
    // The number after iface_lnx: is matched by pattern, so the test doesn't depend on where in
    // the source the message is logged.
    EXPECT_TRUE(std::regex_match(cap.messages()[0].text,
                                 std::regex("iface_lnx:[0-9]+ buffer len 128, requires 129")));

    // Cleared so that the count below covers just the second file. The records can be used again
    // because the first call left them untouched.
    cap.clear();
    gulDNS = kNone;
    MemFile longDns(kMac0 + "method=manual\ndns=" + std::string(130, '1') + "\n");
    LPRBIfaceApplyNMKeyfile(cap.log(), longDns.get(), recs.r, 2);
    // Too long a value costs just its own key: the method of the same file still takes effect,
    // while the record's DNS and gulDNS stay as they were.
    CheckRecords(recs, {0, 1, nullptr, nullptr});
    EXPECT_EQ(kNone, gulDNS);
    EXPECT_EQ(1u, cap.messages().size());
}

// ---------------------------------------------------------------- ifcfg

struct IfCfgCase {
    const char *what;
    std::string text;
    // The static flag as an earlier source may have left it. It matters because the reader goes on
    // to the gateway whenever the flag is set, whoever set it.
    int32_t fStaticBefore;
    int result;
    int32_t fStatic;
    const char *gateway;
};

// BOOTPROTO of none or static, in any case, sets the flag; other words leave it alone and don't
// clear it. GATEWAY counts when the flag is set after that, wherever its line stands. So dhcp with
// the flag at 0 takes no gateway, but with the flag already 1 it keeps the 1 and reads 198.18.0.1.
// Unlike in a keyfile's dns, a trailing semicolon spoils the address, whereas a comment after a
// blank doesn't. A GATEWAY that is too long returns -1 although the flag has been set by then: the
// first step is not undone.
const IfCfgCase kIfCfgCases[] = {
    {"initscripts static",
     "DEVICE=eth0\nTYPE=Ethernet\nONBOOT=yes\nBOOTPROTO=none\nIPADDR=198.18.0.5\nPREFIX=24\n"
     "GATEWAY=198.18.0.1\nDNS1=198.18.0.53\n",
     0, 0, 1, "198.18.0.1"},
    {"quoted static", "BOOTPROTO=\"static\"\nGATEWAY=\"198.18.0.1\"\n", 0, 0, 1, "198.18.0.1"},
    {"words ignore case", "BOOTPROTO=Static\nGATEWAY=198.18.0.1\n", 0, 0, 1, "198.18.0.1"},
    {"gateway line first", "GATEWAY=198.18.0.1\nBOOTPROTO=NONE\n", 0, 0, 1, "198.18.0.1"},
    {"dhcp reads no gateway", "BOOTPROTO=dhcp\nGATEWAY=198.18.0.1\n", 0, 0, 0, nullptr},
    {"dhcp after a static keyfile", "BOOTPROTO=dhcp\nGATEWAY=198.18.0.1\n", 1, 0, 1, "198.18.0.1"},
    {"no BOOTPROTO", "DEVICE=eth0\nGATEWAY=198.18.0.1\n", 0, 0, 0, nullptr},
    {"gateway of all ones", "BOOTPROTO=static\nGATEWAY=255.255.255.255\n", 0, 0, 1, nullptr},
    {"gateway with a semicolon", "BOOTPROTO=static\nGATEWAY=198.18.0.1;\n", 0, 0, 1, nullptr},
    {"gateway and a comment", "BOOTPROTO=static\nGATEWAY=198.18.0.1 # router\n", 0, 0, 1,
     "198.18.0.1"},
    {"no gateway", "BOOTPROTO=static\n", 0, 0, 1, nullptr},
    {"too long BOOTPROTO", "BOOTPROTO=" + std::string(200, 's') + "\n", 0, -1, 0, nullptr},
    {"too long GATEWAY", "BOOTPROTO=static\nGATEWAY=" + std::string(128, '1') + "\n", 0, -1, 1,
     nullptr},
};

class IfCfg : public ::testing::TestWithParam<IfCfgCase> {};

TEST_P(IfCfg, Read) {
    const IfCfgCase &c = GetParam();
    TempDir dir;
    // This reader opens the file itself, so it needs a real path where the other two take an open
    // file.
    const std::string path = dir.Write("ifcfg-eth0", c.text);
    Records recs;
    recs.r[0].fStatic = c.fStaticBefore;
    LogCapture cap;
    EXPECT_EQ(c.result, LPRBIfaceReadIfCfg(cap.log(), path.c_str(), &recs.r[0]));
    EXPECT_EQ(c.fStatic, recs.r[0].fStatic);
    EXPECT_EQ(c.gateway ? Dotted(Addr(c.gateway)) : "0.0.0.0", Dotted(recs.r[0].ulGateway));
    // A failure comes with exactly one message, and success with none. An unusable gateway, such
    // as one of all ones, is no failure: it leaves 0 and logs nothing.
    EXPECT_EQ(c.result == -1 ? 1u : 0u, cap.messages().size()) << cap.dump();
}

INSTANTIATE_TEST_SUITE_P(Iface, IfCfg, ::testing::ValuesIn(kIfCfgCases),
                         [](const auto &param) { return Name(param.param.what); });

// The three ways to be turned away before anything is read. With both arguments null the path is
// checked first, so the second message names szIfCfg; a valid path with a null record gives the
// one about pNetIf. Error 2 is ENOENT on Linux.
TEST(IfCfg, MissingFileAndRefusedArguments) {
    Records recs;
    LogCapture cap;
    EXPECT_EQ(-1, LPRBIfaceReadIfCfg(cap.log(), "/nonexistent/ifcfg-eth0", &recs.r[0]));
    EXPECT_EQ(-1, LPRBIfaceReadIfCfg(cap.log(), nullptr, nullptr));
    EXPECT_EQ(-1, LPRBIfaceReadIfCfg(cap.log(), "/nonexistent/ifcfg-eth0", nullptr));
    ASSERT_EQ(3u, cap.messages().size());
    EXPECT_TRUE(std::regex_match(
        cap.messages()[0].text,
        std::regex("iface_lnx:[0-9]+ failed to open file /nonexistent/ifcfg-eth0 error:\\(2\\)")));
    EXPECT_TRUE(IsArgMessage(cap.messages()[1].text, "iface_lnx", "((void *)0) != szIfCfg"));
    EXPECT_TRUE(IsArgMessage(cap.messages()[2].text, "iface_lnx", "NULL != pNetIf"));
    // The first call had a real record, and a file that can't be opened must leave it unchanged.
    CheckRecords(recs, {-1, 0, nullptr, nullptr});
}

// ---------------------------------------------------------------- ifupdown

struct InterfacesCase {
    const char *what;
    std::string text;
    // Expected values for eth0 and eth1 in turn; a null gateway means that 0 is left in the
    // record.
    int32_t fStatic0, fStatic1;
    const char *gateway0, *gateway1;
};

const InterfacesCase kInterfacesCases[] = {
    {"documented static stanza",
     "# The loopback network interface\nauto lo\niface lo inet loopback\n\n"
     "# The primary network interface\nauto eth0\niface eth0 inet static\n"
     "    address 198.18.0.5\n    netmask 255.255.255.0\n    gateway 198.18.0.1\n"
     "    dns-nameservers 198.18.0.53\n",
     1, 0, "198.18.0.1", nullptr},
    {"dhcp stanza with a gateway line",
     "allow-hotplug eth1\niface eth1 inet dhcp\n\tgateway 198.18.1.1\n", 0, 0, nullptr,
     "198.18.1.1"},
    {"stanza of an unlisted interface",
     "iface wlan0 inet static\n    gateway 198.18.9.1\niface eth1 inet static\n", 0, 1, nullptr,
     nullptr},
    {"gateway before the first stanza", "gateway 198.18.0.1\niface eth0 inet dhcp\n", 0, 0, nullptr,
     nullptr},
    {"inet6 static", "iface eth0 inet6 static\n    address fd00::5/64\n", 1, 0, nullptr, nullptr},
    {"method ignores case", "iface eth0 inet STATIC\n", 1, 0, nullptr, nullptr},
    {"manual is no static method", "iface eth0 inet manual\n", 0, 0, nullptr, nullptr},
    {"stanza without a method", "iface eth0\ngateway 198.18.0.1\n", 0, 0, "198.18.0.1", nullptr},
    {"iface without a name ends the stanza", "iface eth0 inet static\niface\ngateway 198.18.0.1\n",
     1, 0, nullptr, nullptr},
    {"names are case-sensitive", "iface ETH0 inet static\n  gateway 198.18.0.1\n", 0, 0, nullptr,
     nullptr},
    {"no prefix match of names", "iface eth inet static\n  gateway 198.18.0.1\n", 0, 0, nullptr,
     nullptr},
    {"later gateway stands",
     "iface eth0 inet static\n gateway 198.18.0.1\niface eth0 inet6 static\n gateway 198.18.0.2\n",
     1, 0, "198.18.0.2", nullptr},
    {"IPv6 gateway not converted", "iface eth0 inet6 static\n gateway fd00::1\n", 1, 0, nullptr,
     nullptr},
    {"gateway of all ones", "iface eth0 inet static\n gateway 255.255.255.255\n", 1, 0, nullptr,
     nullptr},
    {"gateway with a semicolon", "iface eth0 inet dhcp\n gateway 198.18.0.1;\n", 0, 0, nullptr,
     nullptr},
    {"gateway without address", "iface eth0 inet dhcp\n gateway\n gateway   \n", 0, 0, nullptr,
     nullptr},
    {"commented lines", "# iface eth0 inet static\niface eth1 inet dhcp\n  # gateway 198.18.1.1\n",
     0, 0, nullptr, nullptr},
    {"gateway at end of file without newline", "iface eth0 inet dhcp\n gateway 198.18.0.1", 0, 0,
     "198.18.0.1", nullptr},
    {"other keywords are ignored",
     "source /etc/network/interfaces.d/*\nmapping eth0\n  script /bin/true\n"
     "iface eth1 inet static\n  up ip route add default via 198.18.1.9\n  gateway 198.18.1.1\n",
     0, 1, nullptr, "198.18.1.1"},
};

class Interfaces : public ::testing::TestWithParam<InterfacesCase> {};

TEST_P(Interfaces, Read) {
    const InterfacesCase &c = GetParam();
    Records recs;
    MemFile f(c.text);
    LogCapture cap;
    LPRBIfaceReadInterfaces(cap.log(), f.get(), recs.r, 2);
    EXPECT_EQ(c.fStatic0, recs.r[0].fStatic);
    EXPECT_EQ(c.fStatic1, recs.r[1].fStatic);
    EXPECT_EQ(c.gateway0 ? Dotted(Addr(c.gateway0)) : "0.0.0.0", Dotted(recs.r[0].ulGateway));
    EXPECT_EQ(c.gateway1 ? Dotted(Addr(c.gateway1)) : "0.0.0.0", Dotted(recs.r[1].ulGateway));
    // This reader takes no name servers: the first case has a dns-nameservers line, and the
    // record's DNS still has to be 0.
    EXPECT_EQ(0u, recs.r[0].ulDNS);
    // Incomplete or unusable lines are skipped without a message, so a bare gateway or an address
    // that doesn't convert is not reported.
    EXPECT_TRUE(cap.messages().empty()) << cap.dump();
}

INSTANTIATE_TEST_SUITE_P(Iface, Interfaces, ::testing::ValuesIn(kInterfacesCases),
                         [](const auto &param) { return Name(param.param.what); });

TEST(Interfaces, OnlyTheFirstNRecordsAndVeryLongLines) {
    Records recs;
    // Lines far longer than a usual fixed buffer, with the words that matter at their far end. If
    // the comment were read in pieces, or the runs of blanks cut short, the eth0 stanza or its
    // gateway would be lost.
    MemFile f("iface eth1 inet static\n gateway 198.18.1.1\n# " + std::string(100000, 'x') +
              "\niface eth0 " + std::string(5000, ' ') + "inet static\n gateway " +
              std::string(3000, '\t') + "198.18.0.1\n");
    // With a count of 1 eth1 is an unlisted interface, although its record exists in the array.
    // Its stanza must leave that record at 0, and the later eth0 stanza must still be found.
    LPRBIfaceReadInterfaces(nullptr, f.get(), recs.r, 1);
    EXPECT_EQ(0, recs.r[1].fStatic);
    EXPECT_EQ(0u, recs.r[1].ulGateway);
    EXPECT_EQ(1, recs.r[0].fStatic);
    EXPECT_EQ(Addr("198.18.0.1"), recs.r[0].ulGateway);
}

}  // namespace
