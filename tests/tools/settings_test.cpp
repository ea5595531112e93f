// Settings end to end on sandbox LANs: configure renames and readdresses a
// host whose respond runs a settings program; every request that fails a
// check is refused without the program running; a program that fails
// leaves the record as it was; a flood of forged requests is capped while
// queries are still answered. Nothing reaches the machine's links.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "errors.h"
#include "lanprobe.h"
#include "lanprobe.hpp"
#include "sandbox.h"
#include "settings_key.h"
#include "skip.h"

namespace {

using lprb_cli_test::Background;
using lprb_cli_test::CliResult;
using lprb_cli_test::RunCli;
using lprb_cli_test::SandboxLink;
using lprb_cli_test::Show;
using lprb_cli_test::TempFile;
using lprb_test::Sandbox;
using lprb_test::SandboxSpec;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char *kReady = "answering queries";
constexpr const char *kHostMac = "02:00:00:00:01:01";  // peer1, where the host runs

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string KeyFile(const std::string &name, const std::string &key) {
    const std::string path = TempFile(name, key + "\n");
    ::chmod(path.c_str(), 0600);
    return path;
}

std::string HostRecordFile(const std::string &name) {
    return TempFile(name, R"({"ulPktType":2,"ulFieldA4":240,"ulField10":1,"szField11":"host-1",)"
                          R"("szField19":"198.18.1.2","szField50":"box"})");
}

// A settings program in Python: it keeps what it was given (stdin and
// environment) beside a count of its runs, then does what `mode` says.
std::string Program(const std::string &name, const std::string &mode) {
    const std::string dir = TempFile(name + ".d", "");  // a name to build on
    ::unlink(dir.c_str());
    ::mkdir(dir.c_str(), 0700);
    std::string py =
        "#!/usr/bin/python3\n"
        "import json, os, sys, time\n"
        "d = '" +
        dir +
        "'\n"
        "got = sys.stdin.read()\n"
        "open(d + '/stdin.json', 'w').write(got)\n"
        "open(d + '/env.json', 'w').write(json.dumps(dict(os.environ)))\n"
        "open(d + '/runs', 'a').write('x')\n"
        "mode = '" +
        mode +
        "'\n"
        "rec = json.load(open(os.environ['LANPROBE_RECORD']))\n"
        "rec.update({k: v for k, v in json.loads(got).items() if k != 'szMacAddr'})\n"
        "if mode == 'print': print(json.dumps(rec))\n"
        "elif mode == 'write': json.dump(rec, open(os.environ['LANPROBE_RECORD'], 'w'))\n"
        "elif mode == 'fail': sys.exit(3)\n"
        "elif mode == 'hang': time.sleep(60)\n"
        "elif mode == 'badjson': print('{not json')\n";
    const std::string path = TempFile(name, py);
    ::chmod(path.c_str(), 0700);
    return path;
}

bool Sent(const lanprobe::Result<int32_t> &r) { return r && *r > 0; }

std::string RunsOf(const std::string &program) { return ReadFile(program + ".d/runs"); }

// The host's record as a scan sees it now.
json Scanned(const std::string &mac = kHostMac) {
    CliResult r = RunCli({"scan", "--mac", mac, "--timeout", "5", "--json"});
    EXPECT_EQ(r.status, 0) << Show(r);
    json list = json::parse(r.out, nullptr, false);
    if (!list.is_array() || list.empty()) return json::object();
    return list[0];
}

struct Host {
    std::string record;
    std::string program;
    std::string key;
    std::unique_ptr<Background> proc;
};

Host StartHost(Sandbox &sb, const std::string &tag, const std::string &mode,
               std::vector<std::string> extra = {}) {
    Host h;
    h.record = HostRecordFile(tag + ".json");
    h.program = Program(tag + ".py", mode);
    h.key = KeyFile(tag + ".key", "the-shared-secret-of-" + tag);
    std::vector<std::string> args = {"-v",    "respond", "--record",           h.record,
                                     "--key", h.key,     "--settings-command", h.program};
    args.insert(args.end(), extra.begin(), extra.end());
    h.proc = std::make_unique<Background>(args, sb.PeerNetns("peer1"));
    EXPECT_TRUE(h.proc->WaitForErr(kReady)) << h.proc->err();
    return h;
}

// configure renames and readdresses the host: its program got the settings
// and the source, the confirmation carries the new record, and a scan then
// shows it. The program may print the record or write the record file.
TEST(ToolsSettings, ConfigureRenamesAndReaddresses) {
    for (const std::string mode : {"print", "write"}) {
        SandboxSpec setup;
        setup.veths = {SandboxLink(1)};
        LPRB_SANDBOX(setup, [&](Sandbox &sb) {
            Host h = StartHost(sb, "e2e-" + mode, mode);
            CliResult r =
                RunCli({"configure", kHostMac, "--key", h.key, "--set", "name=renamed", "--set",
                        "address=198.18.1.77", "--set", "szField37=vol", "--timeout", "20"});
            ASSERT_EQ(r.status, 0) << mode << "\n" << Show(r) << h.proc->err();
            const size_t before = r.out.find("before:");
            const size_t after = r.out.find("after:");
            ASSERT_NE(before, std::string::npos) << r.out;
            ASSERT_NE(after, std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\"host-1\"", before), std::string::npos) << r.out;
            EXPECT_LT(r.out.find("\"host-1\""), after) << r.out;
            EXPECT_NE(r.out.find("\"renamed\"", after), std::string::npos) << r.out;

            const json got = json::parse(ReadFile(h.program + ".d/stdin.json"));
            EXPECT_EQ(got["szField11"], "renamed");
            EXPECT_EQ(got["szField19"], "198.18.1.77");
            EXPECT_EQ(got["szField37"], "vol");
            EXPECT_EQ(got["ulField10"], 1);  // the host's own address mode
            EXPECT_EQ(got["szMacAddr"], kHostMac);
            EXPECT_FALSE(got.contains("ulPktType")) << got;
            const json env = json::parse(ReadFile(h.program + ".d/env.json"));
            EXPECT_EQ(env["LANPROBE_SOURCE"], "198.18.1.1:1234") << env;
            EXPECT_EQ(env["LANPROBE_INTERFACE"], "peer1") << env;
            EXPECT_FALSE(env.contains("HOME")) << env;
            EXPECT_EQ(RunsOf(h.program), "x");

            const json now = Scanned();
            EXPECT_EQ(now["szField11"], "renamed") << now;
            EXPECT_EQ(now["szField19"], "198.18.1.77") << now;
            EXPECT_EQ(now["szField50"], "box") << now;  // what was not asked for stays
            EXPECT_EQ(h.proc->Stop(), 0) << h.proc->err();
            EXPECT_NE(h.proc->err().find("1 settings requests: 1 applied"), std::string::npos)
                << h.proc->err();
        });
    }
}

// The sample program of contrib/ behind respond: configure's settings end
// in a systemd-networkd file of the host's (private) /etc, and in its record.
TEST(ToolsSettings, SampleProgramWritesANetworkdFile) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    setup.dirs = {"/etc/systemd/network"};
    LPRB_SANDBOX(setup, [&](Sandbox &sb) {
        const std::string sample =
            TempFile("networkd-settings",
                     ReadFile(LANPROBE_SOURCE_DIR "/contrib/settings/networkd-settings"));
        ::chmod(sample.c_str(), 0700);
        const std::string record = HostRecordFile("sample.json");
        const std::string key = KeyFile("sample.key", "the-secret-of-the-sample");
        Background host({"respond", "--record", record, "--key", key, "--settings-command", sample},
                        sb.PeerNetns("peer1"));
        ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
        CliResult r = RunCli({"configure", kHostMac, "--key", key, "--set", "name=store-7", "--set",
                              "address=198.18.1.77/24", "--set", "ulField10=2", "--timeout", "20"});
        ASSERT_EQ(r.status, 0) << Show(r) << host.err();
        EXPECT_EQ(ReadFile("/etc/systemd/network/10-lanprobe-peer1.network"),
                  "# Written by networkd-settings for lanprobe respond.\n[Match]\nName=peer1\n\n"
                  "[Network]\nAddress=198.18.1.77/24\n\n[DHCPv4]\nHostname=store-7\n");
        EXPECT_EQ(Scanned()["szField11"], "store-7");
        // A name that is no host name is refused by the sample, and said.
        r = RunCli({"configure", kHostMac, "--key", key, "--set", "name=../../evil", "--set",
                    "address=198.18.1.78", "--timeout", "20"});
        EXPECT_EQ(r.status, 1) << Show(r);
        EXPECT_NE(r.err.find("settings program exited with status 1"), std::string::npos)
            << Show(r);
        EXPECT_EQ(host.Stop(), 0) << host.err();
        EXPECT_NE(host.err().find("is not letters, digits"), std::string::npos) << host.err();
    });
}

// The sample's --dry-run says what it would write and writes nothing; its
// checks refuse an address that is none, whatever the mode.
TEST(ToolsSettings, SampleProgramDryRunWritesNothing) {
    const std::string dir = TempFile("dryrun.d", "");
    ::unlink(dir.c_str());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::setenv("LANPROBE_INTERFACE", "eth0", 1);
    ::unsetenv("LANPROBE_RECORD");
    const std::string sample = LANPROBE_SOURCE_DIR "/contrib/settings/networkd-settings";
    CliResult r = lprb_cli_test::RunProgram(
        "/usr/bin/python3", {sample, "--dry-run", "--dir", dir},
        R"({"szField11":"store-7","szField19":"198.18.1.77","ulField10":1})");
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.out, "") << Show(r);
    EXPECT_NE(r.err.find("would write " + dir + "/10-lanprobe-eth0.network"), std::string::npos)
        << Show(r);
    EXPECT_NE(r.err.find("DHCP=ipv4"), std::string::npos) << Show(r);
    EXPECT_NE(::access((dir + "/10-lanprobe-eth0.network").c_str(), F_OK), 0);
    r = lprb_cli_test::RunProgram("/usr/bin/python3", {sample, "--dry-run", "--dir", dir},
                                  R"({"szField11":"store-7","szField19":"198.18.1.777"})");
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_NE(r.err.find("is not an IPv4 address"), std::string::npos) << Show(r);
}

// A program that fails, hangs or prints what is not a record: the request is
// refused, configure says why and exits 1, and the record stays.
TEST(ToolsSettings, FailingProgramKeepsTheRecord) {
    struct Case {
        const char *mode;
        const char *why;
    };
    const Case cases[] = {
        {"fail", "settings program exited with status 3"},
        {"hang", "settings program timed out after 1 s"},
        {"badjson", "bad record after the settings program"},
    };
    for (const Case &c : cases) {
        SandboxSpec setup;
        setup.veths = {SandboxLink(1)};
        LPRB_SANDBOX(setup, [&](Sandbox &sb) {
            Host h =
                StartHost(sb, std::string("fail-") + c.mode, c.mode, {"--settings-timeout", "1"});
            CliResult r = RunCli({"configure", kHostMac, "--key", h.key, "--set", "name=renamed",
                                  "--set", "address=198.18.1.77", "--timeout", "20"});
            EXPECT_EQ(r.status, 1) << c.mode << "\n" << Show(r);
            EXPECT_NE(r.err.find("refused the settings"), std::string::npos) << Show(r);
            EXPECT_NE(r.err.find(c.why), std::string::npos) << Show(r);
            EXPECT_EQ(lprb_cli_test::Lines(r.err), 1) << r.err;
            EXPECT_EQ(RunsOf(h.program), "x") << c.mode;
            EXPECT_EQ(Scanned()["szField11"], "host-1") << c.mode;
            EXPECT_EQ(h.proc->Stop(), 0) << h.proc->err();
        });
    }
}

// A host without a key hands out no nonce (configure says it takes no
// settings); one with a key but no settings command refuses, and says so.
TEST(ToolsSettings, HostsThatTakeNoSettings) {
    struct Case {
        bool withKey;
        const char *why;
    };
    const Case cases[] = {
        {false, "answers but takes no settings"},
        {true, "refused the settings: this host has no settings command"},
    };
    for (const Case &c : cases) {
        SandboxSpec setup;
        setup.veths = {SandboxLink(1)};
        LPRB_SANDBOX(setup, [&](Sandbox &sb) {
            const std::string key = KeyFile("nosettings.key", "the-secret-of-no-settings");
            std::vector<std::string> args = {"respond", "--record", HostRecordFile("none.json")};
            if (c.withKey) args.insert(args.end(), {"--key", key});
            Background host(args, sb.PeerNetns("peer1"));
            ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
            CliResult r = RunCli({"configure", kHostMac, "--key", key, "--set", "name=x", "--set",
                                  "address=198.18.1.9", "--timeout", "5"});
            EXPECT_EQ(r.status, 1) << Show(r);
            EXPECT_NE(r.err.find(c.why), std::string::npos) << Show(r);
            EXPECT_EQ(Scanned()["szField11"], "host-1");
            EXPECT_EQ(host.Stop(), 0) << host.err();
        });
    }
}

// The key file: refused unless 0600 and owned by the program's user.
TEST(ToolsSettings, KeyFileModeAndOwner) {
    const std::string record = HostRecordFile("keycheck.json");
    const std::string open = TempFile("open.key", "0123456789abcdef0123\n");
    ::chmod(open.c_str(), 0640);
    CliResult r = RunCli({"respond", "--record", record, "--key", open});
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_NE(r.err.find("mode 0640, must be 0600"), std::string::npos) << Show(r);

    // Another user's file: one made and handed over (as root), or the
    // machine's own root-owned files (as anyone else).
    std::string foreign = "/etc/hostname";
    if (::geteuid() == 0) {
        foreign = KeyFile("foreign.key", "0123456789abcdef0123");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    r = RunCli({"respond", "--record", record, "--key", foreign});
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_TRUE(r.err.find("must be owned by uid") != std::string::npos ||
                r.err.find("must be 0600") != std::string::npos)
        << Show(r);

    const std::string shortKey = KeyFile("short.key", "tooshort");
    r = RunCli({"respond", "--record", record, "--key", shortKey});
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_NE(r.err.find("fewer than 16 bytes"), std::string::npos) << Show(r);
}

// What a forger on the LAN sees of the host: its latest answer's nonce.
struct Forger {
    lanprobe::Scanner scanner;
    std::optional<lanprobe::Nonce> nonce;
    std::vector<unsigned char> last;  // the latest datagram of the host
};

// Runs fn with a scanner opened in the peer's namespace (or the sandbox's
// own with peer empty) that has heard the host's nonce.
void WithForger(Sandbox &sb, const std::string &peer, const std::function<void(Forger &)> &fn,
                const std::string &mac = kHostMac) {
    auto body = [&] {
        Forger f;
        lanprobe::Scanner *self = nullptr;
        auto s =
            lanprobe::Scanner::open([&](const lanprobe::Record &rec, const lanprobe::Source &) {
                if (rec.mac() != mac || self == nullptr) return;
                const auto bytes = self->datagram();
                const lanprobe::SettingsAuth a = lanprobe::settings_fields(bytes);
                if (a.fNonce == 0) return;
                lanprobe::Nonce n;
                std::memcpy(n.data(), a.rgbNonce, n.size());
                f.nonce = n;
                f.last.assign(bytes.begin(), bytes.end());
            });
        ASSERT_TRUE(s) << s.error().text();
        f.scanner = std::move(*s);
        self = &f.scanner;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        while (!f.nonce && Clock::now() < end) {
            ASSERT_TRUE(f.scanner.query());
            pollfd p{f.scanner.native_handle(), POLLIN, 0};
            ::poll(&p, 1, 1000);
            (void)f.scanner.process();
        }
        ASSERT_TRUE(f.nonce) << "no nonce heard from " << mac;
        fn(f);
    };
    if (peer.empty())
        body();
    else
        sb.InPeer(peer, body);
}

// The request as configure would send it.
lanprobe::Record Settings(const std::string &name) {
    lanprobe::Record r;
    EXPECT_TRUE(r.set_szField11(name));
    EXPECT_TRUE(r.set_szField19("198.18.1.99"));
    r.raw().ulField10 = 1;
    r.raw().ulFieldA4 = 240;
    return r;
}

// Sends bytes by broadcast to the query port out of interface ifName (of
// the current namespace).
void Broadcast(const std::vector<unsigned char> &bytes, int count = 1,
               const std::string &ifName = "lan1") {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifName.c_str(),
                           static_cast<socklen_t>(ifName.size())),
              0)
        << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(LPRB_QUERY_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    for (int i = 0; i < count; ++i) {
        while (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                        sizeof to) < 0) {
            ASSERT_TRUE(errno == ENOBUFS || errno == EAGAIN) << std::strerror(errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::close(fd);
}

// A settings packet written by hand: the record under ids, then the nonce
// and the tag of the given key (none when key is null).
std::vector<unsigned char> Handmade(const lanprobe::Record &settings,
                                    const std::vector<uint32_t> &ids, const lanprobe::Nonce &nonce,
                                    const lprb_tools::SettingsKey *key) {
    lanprobe::Record r = settings;
    r.raw().ulPktType = 3;
    EXPECT_TRUE(r.set_szMacAddr(kHostMac));
    auto packet = lanprobe::encode(r, ids);
    EXPECT_TRUE(packet);
    std::vector<unsigned char> out(packet->begin(), packet->end());
    out.push_back(LPRB_SETTINGS_NONCE_ID);
    out.push_back(LPRB_NONCE_SIZE);
    out.insert(out.end(), nonce.begin(), nonce.end());
    if (key != nullptr) {
        std::array<unsigned char, LPRB_TAG_SIZE> tag{};
        EXPECT_TRUE((*key)(out, tag));
        out.push_back(LPRB_SETTINGS_TAG_ID);
        out.push_back(LPRB_TAG_SIZE);
        out.insert(out.end(), tag.begin(), tag.end());
    }
    return out;
}

std::vector<unsigned char> KeyBytes(const std::string &text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The HMAC linked in (the tool) and the one loaded at run time (the daemon)
// give the tags of RFC 4231's test cases 2 and 6 (a key longer than SHA-256's
// block); a library that cannot be loaded is an error that names it.
TEST(ToolsSettings, LinkedAndLoadedHmacAgree) {
    struct Case {
        std::string key;
        std::string data;
        const char *tag;
    };
    const Case cases[] = {
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    const lprb_tools::HmacFn loaded = lprb_tools::LoadHmac();
    for (const Case &c : cases) {
        const std::vector<unsigned char> data(c.data.begin(), c.data.end());
        for (lprb_tools::HmacFn fn : {lprb_tools::HmacFn{lprb_tools::LinkedHmac}, loaded}) {
            std::array<unsigned char, LPRB_TAG_SIZE> tag{};
            ASSERT_TRUE(lprb_tools::SettingsKey(KeyBytes(c.key), fn)(data, tag)) << c.data;
            std::string hex;
            for (unsigned char b : tag) hex += fmt::format("{:02x}", b);
            EXPECT_EQ(hex, c.tag) << c.data;
        }
    }
    try {
        (void)lprb_tools::LoadHmac("liblanprobe-no-such-libcrypto.so.0");
        ADD_FAILURE() << "a missing library loaded";
    } catch (const lprb_tools::ToolError &e) {
        EXPECT_NE(std::string(e.what()).find("cannot load liblanprobe-no-such-libcrypto.so.0"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
}

// Each request that fails a check is refused, changes nothing and never
// runs the program; then one good request shows the host still takes
// settings (so the refusals were the checks, not a dead host).
TEST(ToolsSettings, RequestsThatFailACheckAreRefused) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [&](Sandbox &sb) {
        Host h = StartHost(sb, "refuse", "print", {"--nonce-lifetime", "2"});
        lprb_tools::SettingsKey right(KeyBytes("the-shared-secret-of-refuse"));
        lprb_tools::SettingsKey wrong(KeyBytes("a-guess-at-the-secret-of-it"));

        // configure with the wrong key: no confirmation, exit 1.
        const std::string wrongKey = KeyFile("wrong.key", "a-guess-at-the-secret-of-it");
        CliResult r = RunCli({"configure", kHostMac, "--key", wrongKey, "--set", "name=evil",
                              "--set", "address=198.18.1.66", "--timeout", "3"});
        EXPECT_EQ(r.status, 1) << Show(r);
        EXPECT_NE(r.err.find("no confirmation"), std::string::npos) << Show(r);

        const std::vector<uint32_t> all = {0x01, 0xa4, 0x20, 0x21, 0x29, 0x7c};
        WithForger(sb, "", [&](Forger &f) {
            const lanprobe::Record evil = Settings("evil");
            // No tag.
            Broadcast(Handmade(evil, all, *f.nonce, nullptr));
            // Without the address (0x29): the reader refuses it.
            Broadcast(Handmade(evil, {0x01, 0xa4, 0x20, 0x21, 0x7c}, *f.nonce, &right));
            // Another MAC of the same link.
            ASSERT_TRUE(Sent(
                f.scanner.send_settings("lan1", evil, {}, "02:00:00:00:01:99", *f.nonce, right)));
            // The settings sent are the caller's and stay as they were.
            const lanprobe::Record pristine = Settings("evil");
            EXPECT_EQ(std::memcmp(&pristine.raw(), &evil.raw(), sizeof(LPRB_NASINFO)), 0);
            EXPECT_EQ(evil.raw().ulPktType, 0u);
            EXPECT_EQ(evil.mac(), "");
            // A nonce never handed out.
            lanprobe::Nonce made{};
            made.fill(0x5a);
            ASSERT_TRUE(Sent(f.scanner.send_settings("lan1", evil, {}, kHostMac, made, right)));
            // An expired nonce (it lives 2 s).
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            ASSERT_TRUE(Sent(f.scanner.send_settings("lan1", evil, {}, kHostMac, *f.nonce, right)));
        });
        // A good request, then the same bytes again: the replay is refused.
        // (The nonce heard now is a new one: the last expired.)
        WithForger(sb, "", [&](Forger &f) {
            const std::vector<unsigned char> good =
                Handmade(Settings("good"), all, *f.nonce, &right);
            Broadcast(good);
            const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
            while (RunsOf(h.program).empty() && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Broadcast(good);
        });
        EXPECT_EQ(RunsOf(h.program), "x");  // the good one only
        EXPECT_EQ(Scanned()["szField11"], "good");
        EXPECT_EQ(h.proc->Stop(), 0);
        const std::string &err = h.proc->err();
        // wrong key, no tag, never handed out, expired, replayed: 5 refused
        // by the checks (the one without the address never was a request,
        // the other MAC not this host's); one applied.
        EXPECT_NE(err.find("6 settings requests: 1 applied, 0 refused by the settings program, "
                           "5 refused unchecked or unauthenticated"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("refused: the tag does not match"), std::string::npos) << err;
        (void)wrong;
    });
}

// A host on two links: a request naming its link-1 MAC that arrives on
// link 2, with the right key and nonce, is not for that interface.
TEST(ToolsSettings, RequestOnAnotherLinkIsIgnored) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1), SandboxLink(2)};
    LPRB_SANDBOX(setup, [&](Sandbox &sb) {
        const std::string record = HostRecordFile("twolinks.json");
        const std::string program = Program("twolinks.py", "print");
        const std::string keyPath = KeyFile("twolinks.key", "the-secret-of-two-links");
        Background host(
            {"-v", "respond", "--record", record, "--key", keyPath, "--settings-command", program});
        ASSERT_TRUE(host.WaitForErr(kReady)) << host.err();
        lprb_tools::SettingsKey key(KeyBytes("the-secret-of-two-links"));
        // From link 2, naming lan1's MAC (the nonce is the host's, heard on link 2).
        WithForger(
            sb, "peer2",
            [&](Forger &f) {
                ASSERT_TRUE(Sent(f.scanner.send_settings("peer2", Settings("elsewhere"), {},
                                                         "02:00:00:00:00:01", *f.nonce, key)));
                // Then one the host takes, on the right link, so the first had its chance.
                ASSERT_TRUE(Sent(f.scanner.send_settings("peer2", Settings("here"), {},
                                                         "02:00:00:00:00:02", *f.nonce, key)));
                const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
                while (RunsOf(program).empty() && Clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            },
            "02:00:00:00:00:02");
        EXPECT_EQ(RunsOf(program), "x");
        const json got = json::parse(ReadFile(program + ".d/stdin.json"));
        EXPECT_EQ(got["szField11"], "here");
        EXPECT_EQ(host.Stop(), 0);
        EXPECT_NE(host.err().find("1 settings requests: 1 applied"), std::string::npos)
            << host.err();
    });
}

// A flood of forged requests for the host's MAC: the cap holds (few are
// even looked at), the program never runs, and queries are still answered.
TEST(ToolsSettings, FloodOfForgedRequestsIsCapped) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [&](Sandbox &sb) {
        Host h = StartHost(sb, "flood", "print");
        lprb_tools::SettingsKey forged(KeyBytes("not-the-secret-at-all-really"));
        // Forged requests at some 50 000 a second until a scan has come
        // back (a scan repeats its query, as one does on a busy link).
        std::atomic<bool> done{false};
        const Clock::time_point start = Clock::now();
        WithForger(sb, "", [&](Forger &f) {
            const std::vector<unsigned char> bytes = Handmade(
                Settings("flooded"), {0x01, 0xa4, 0x20, 0x21, 0x29, 0x7c}, *f.nonce, &forged);
            std::thread flood([&] {
                while (!done) {
                    Broadcast(bytes, 100);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            CliResult r =
                RunCli({"scan", "--mac", kHostMac, "--timeout", "10", "--interval", "1", "--json"});
            done = true;
            flood.join();
            ASSERT_EQ(r.status, 0) << Show(r);
            EXPECT_NE(r.out.find("\"host-1\""), std::string::npos) << r.out;
        });
        const json after = Scanned();
        EXPECT_EQ(after["szField11"], "host-1") << after;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 2;
        EXPECT_EQ(h.proc->Stop(), 0);
        EXPECT_TRUE(RunsOf(h.program).empty());
        // "N settings requests: 0 applied, 0 refused by the settings
        // program, N refused ... (C over the rate cap)": at most 8 a second
        // were looked at.
        const std::string &err = h.proc->err();
        const size_t at = err.find(" settings requests: 0 applied");
        ASSERT_NE(at, std::string::npos) << err;
        const size_t lineStart = err.rfind("lanprobe respond: ", at) + 18;
        const unsigned long long n = std::stoull(err.substr(lineStart, at - lineStart));
        const size_t cap = err.find("(", at);
        const unsigned long long capped = std::stoull(err.substr(cap + 1));
        EXPECT_GT(n, 100u) << err;
        EXPECT_LE(n - capped, static_cast<unsigned long long>(8 * seconds)) << err;
        // Refusals are logged at most once a second.
        size_t lines = 0;
        for (size_t p = err.find("refused: "); p != std::string::npos;
             p = err.find("refused: ", p + 1))
            ++lines;
        EXPECT_LE(lines, static_cast<size_t>(seconds + 1)) << err.substr(0, 4000);
    });
}

// lanprobed, asked to audit the query port, logs and counts every settings
// request it hears by its tag (checked with its key), and promtool accepts
// the metrics.
TEST(ToolsSettings, LanprobedCountsSettingsRequests) {
    if (std::string(LANPROBED_BIN).empty()) LPRB_SKIP() << "built without lanprobed";
    // Fetched before any namespace: it may download.
    CliResult fetched = lprb_cli_test::RunProgram(LANPROBE_SOURCE_DIR "/scripts/fetch-prometheus",
                                                  {LANPROBE_BINARY_DIR}, "", -1, 300);
    std::string promtool;
    if (fetched.status == 0) promtool = fetched.out.substr(0, fetched.out.find('\n')) + "/promtool";
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [&](Sandbox &sb) {
        const std::string dir = TempFile("audit.d", "");
        ::unlink(dir.c_str());
        ::mkdir(dir.c_str(), 0700);
        const std::string key = KeyFile("audit.key", "the-fleet-secret-for-audit");
        Background daemon(LANPROBED_BIN,
                          {"-v", "--pid-file", dir + "/pid", "--list-file", dir + "/list",
                           "--json-file", "", "--metrics-file", dir + "/metrics.prom",
                           "--query-interval", "0", "--audit-port", "9999", "--key", key});
        ASSERT_TRUE(daemon.WaitForErr("listening on")) << daemon.err();
        lprb_tools::SettingsKey right(KeyBytes("the-fleet-secret-for-audit"));
        lprb_tools::SettingsKey wrong(KeyBytes("some-other-fleet-secret-x"));
        lanprobe::Nonce nonce{};
        const std::vector<uint32_t> ids = {0x01, 0xa4, 0x20, 0x21, 0x29, 0x7c};
        sb.InPeer("peer1", [&] {
            Broadcast(Handmade(Settings("a"), ids, nonce, &right), 1, "peer1");
            Broadcast(Handmade(Settings("b"), ids, nonce, &wrong), 1, "peer1");
            Broadcast(Handmade(Settings("c"), ids, nonce, nullptr), 1, "peer1");
        });
        const std::string want =
            "lanprobe_settings_requests_total{tag=\"valid\"} 1\n"
            "lanprobe_settings_requests_total{tag=\"invalid\"} 1\n"
            "lanprobe_settings_requests_total{tag=\"unchecked\"} 0\n"
            "lanprobe_settings_requests_total{tag=\"none\"} 1\n";
        std::string metrics;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            metrics = ReadFile(dir + "/metrics.prom");
            if (metrics.find(want) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(metrics.find(want), std::string::npos) << metrics;
        EXPECT_TRUE(daemon.WaitForErr("settings request for 02:00:00:00:01:01 from 198.18.1.2:"))
            << daemon.err();
        EXPECT_NE(daemon.err().find("on lan1: tag invalid"), std::string::npos) << daemon.err();
        EXPECT_EQ(daemon.Stop(), 0) << daemon.err();
        if (promtool.empty()) LPRB_SKIP() << "promtool could not be fetched: " << Show(fetched);
        CliResult check = lprb_cli_test::RunProgram(promtool, {"check", "metrics"}, metrics);
        EXPECT_EQ(check.status, 0) << Show(check);
    });
}

// watch --settings shows each settings request heard as an event of its own.
TEST(ToolsSettings, WatchShowsSettingsRequests) {
    SandboxSpec setup;
    setup.veths = {SandboxLink(1)};
    LPRB_SANDBOX(setup, [&](Sandbox &sb) {
        Background watch({"watch", "--settings", "--json", "--interval", "5"}, -1, true);
        lprb_tools::SettingsKey key(KeyBytes("any-key-will-do-for-this-one"));
        const std::vector<uint32_t> ids = {0x01, 0xa4, 0x20, 0x21, 0x29, 0x7c};
        // Sent until watch shows them (it may not listen yet at the first).
        const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
        while (watch.err().find("\"event\":\"S\"") == std::string::npos && Clock::now() < end) {
            sb.InPeer("peer1", [&] {
                Broadcast(Handmade(Settings("tagged"), ids, lanprobe::Nonce{}, &key), 1, "peer1");
                Broadcast(Handmade(Settings("bare"), ids, lanprobe::Nonce{}, nullptr), 1, "peer1");
            });
            (void)watch.WaitForErr("\"tag\":\"none\"", 1);
        }
        EXPECT_EQ(watch.Stop(), 0);
        const std::string &out = watch.err();
        bool tagged = false, bare = false;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const json j = json::parse(line, nullptr, false);
            if (!j.is_object() || j.value("event", "") != "S") continue;
            EXPECT_EQ(j["record"]["szMacAddr"], kHostMac) << line;
            EXPECT_EQ(j["source"]["address"], "198.18.1.2") << line;
            const std::string name = j["record"].value("szField11", "");
            if (name == "tagged") tagged = tagged || j["tag"] == "present";
            if (name == "bare") bare = bare || j["tag"] == "none";
        }
        EXPECT_TRUE(tagged && bare) << out;
    });
}

}  // namespace
