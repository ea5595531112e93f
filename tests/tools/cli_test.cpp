// lanprobe through its real binary: usage, the codec commands, the scrambler.
// Nothing here touches the network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_support.h"
#include "lanprobe.h"

namespace {

using lprb_cli_test::CliResult;
using lprb_cli_test::Lines;
using lprb_cli_test::RunCli;
using lprb_cli_test::Show;
using lprb_cli_test::TempFile;
using json = nlohmann::json;
using Bytes = std::string;

// A packet: the header, then (id, value) fields.
Bytes Packet(const std::vector<std::pair<int, Bytes>> &fields) {
    Bytes p(reinterpret_cast<const char *>(stLPRBHeader), LPRBHeaderSize);
    for (const auto &[id, value] : fields) {
        p += static_cast<char>(id);
        // The length is one byte, so a value may hold at most 255 bytes: 256 would be written as 0
        // with the bytes still following. A longer text has to be split over several fields by the
        // caller.
        p += static_cast<char>(value.size());
        p += value;
    }
    return p;
}

// Least significant byte first: 0x20000 becomes 00 00 02 00. The narrowing casts keep the low
// eight bits of each shift.
Bytes U32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

TEST(ToolsCli, UsageErrorsExitTwoWithOneLine) {
    const std::string rec = TempFile("usage.json", R"({"szField11":"x"})");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"scan", "--timeout", "0"},
        {"scan", "--timeout", "soon"},
        {"scan", "--interval", "-3"},
        {"scan", "--port", "70000"},
        {"scan", "--address", "1.2.3"},
        {"scan", "--columns", "szField11,noSuchMember"},
        {"scan", "--frobnicate"},
        {"scan", "--json", "--columns", "szField11"},
        {"scan", "--json", "--no-header"},
        {"respond"},
        {"announce", "--record", rec, "--address", "host.example"},
        {"encode"},
        {"encode", rec, "0x100"},
        {"encode", rec, "0"},
        {"encode", rec, "seven"},
        {"decode", "--json", "--ids"},
        {"decode", "a", "b"},
        {"ifaces", "extra"},
        {"ifaces", "--json", "-H"},
        // Settings that cannot fit their members are refused before any key
        // is read or host looked for.
        {"configure", "02:4c:50:00:00:01", "--key", "no-such-key", "--set",
         "name=" + std::string(60, 'x'), "--set", "address=198.18.1.7"},
        {"configure", "02:4c:50:00:00:01", "--key", "no-such-key", "--set", "name=a", "--set",
         "address=198.18.1.7", "--set", "ulField54=99999999999"},
    };
    for (const auto &args : cases) {
        std::string line;
        for (const auto &a : args) line += a + " ";
        SCOPED_TRACE(line);
        CliResult r = RunCli(args);
        EXPECT_EQ(r.status, 2) << Show(r);
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Output that cannot be written is a failure, never a silent success: every
// command that prints, with its stdout on a full device.
TEST(ToolsCli, UnwritableOutputExitsOneWithOneLine) {
    const Bytes query(reinterpret_cast<const char *>(stLPRBBroadCastV11), LPRBBroadCastSizeV11);
    const std::string pkt = TempFile("full.bin", query);
    const std::string rec = TempFile("full.json", R"({"ulPktType":2,"szField11":"x"})");
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    // The commands and inputs have to be acceptable up to the point of printing: an earlier error
    // could also exit 1 and would be caught only by the message check at the end.
    const std::vector<Case> cases = {
        {{"decode", pkt}, ""},
        {{"decode", "--ids", pkt}, ""},
        {{"decode", "--hex"}, "12 34 56 78 44 55 56 4f 01 04 01 00 00 00 a4 04 00 00 02 00"},
        {{"encode", rec}, ""},
        {{"encode", rec, "--hex"}, ""},
        {{"scramble", "some text"}, ""},
        {{"unscramble"}, "0123456789abcdef"},
        {{"--help"}, ""},
        {{"decode", "--help"}, ""},
        {{"--version"}, ""},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // /dev/full opens normally and fails writes with ENOSPC, so the tool can learn of the loss
        // as late as its last flush. Only stderr is captured here, so Show prints an empty stdout.
        CliResult r = lprb_cli_test::RunCliWithStdout("/dev/full", c.args, c.input);
        EXPECT_EQ(r.status, 1) << Show(r);
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
    }
}

// Usage errors name what is wrong, in the tools' own words also where
// CLI11 finds the fault: the unknown word with the nearest command or option,
// a text where a number belongs, a missing value, options that contradict.
// lanprobed's cases turn its queries off first: should one parse after all,
// it sends nothing.
TEST(ToolsCli, UsageErrorsSayWhatIsWrong) {
    const std::string rec = TempFile("say.json", R"({"szField11":"x"})");
    const std::string mac = "02:4c:50:00:00:01";
    struct Case {
        std::vector<std::string> args;
        std::string says;
        std::string program = LANPROBE_CLI;
    };
    const std::vector<Case> cases = {
        {{"sacn"}, "lanprobe: unknown command \"sacn\"; did you mean \"scan\"?"},
        {{"-v", "decod"}, "lanprobe: unknown command \"decod\"; did you mean \"decode\"?"},
        {{"help"}, "lanprobe: unknown command \"help\"; for help, run 'lanprobe --help'"},
        {{"-V"}, "lanprobe: unknown option \"-V\" before the command"},
        {{"xyzzy"}, "lanprobe: unknown command \"xyzzy\" (see 'lanprobe --help'"},
        {{}, "lanprobe: a command is required"},
        {{"respond", "--record", "r.json", "--listen-port", "abc"},
         "lanprobe respond: --listen-port: \"abc\" is not a number"},
        {{"scan", "--port", "70000"}, "lanprobe scan: --port: 70000 is out of range: 1 to 65535"},
        {{"scan", "--frobnicate"},
         "lanprobe scan: unknown option \"--frobnicate\" (see 'lanprobe scan --help')"},
        {{"scan", "--timout", "3"},
         "lanprobe scan: unknown option \"--timout\"; did you mean \"--timeout\"? (see "
         "'lanprobe scan --help')"},
        // The misspelt option is the fault, not the required one it misses.
        {{"respond", "--recrd", rec},
         "lanprobe respond: unknown option \"--recrd\"; did you mean \"--record\"?"},
        {{"decode", "a", "b"}, "lanprobe decode: unexpected argument \"b\""},
        // Nothing near: no short option is offered for a long word.
        {{"scramble", "--x"},
         "lanprobe scramble: unknown option \"--x\" (see 'lanprobe scramble --help')"},
        {{"scan", "--port"}, "lanprobe scan: --port needs a value (see 'lanprobe scan --help')"},
        {{"scan", "--json=maybe"}, "lanprobe scan: --json: \"maybe\" is not true or false"},
        {{"watch", "--interval", "0"},
         "lanprobe watch: --interval: 0 is out of range: 0.1 to 86400 (see 'lanprobe watch "
         "--help')"},
        {{"watch", "--interval", "fast"}, "lanprobe watch: --interval: \"fast\" is not a number"},
        {{"watch", "--interval", "1e3"}, "lanprobe watch: --interval: \"1e3\" is not a number"},
        {{"watch", "--port", "70000"}, "lanprobe watch: --port: 70000 is out of range: 1 to 65535"},
        {{"respond", "--record", rec, "--settings-command", "foo"},
         "lanprobe respond: --settings-command: \"foo\" is not an absolute path (it runs "
         "without a shell or PATH search) (see 'lanprobe respond --help')"},
        {{"respond", "--record", rec, "--settings-command", "/no/such/program"},
         "lanprobe respond: --settings-command: /no/such/program: No such file or directory"},
        {{"respond", "--record", rec, "--settings-command", "/"},
         "lanprobe respond: --settings-command: / is a directory, not a program"},
        {{"respond", "--record", rec, "--nonce-lifetime", "0.01"},
         "lanprobe respond: --nonce-lifetime: 0.01 is out of range: 0.1 to 3600"},
        {{"configure", mac, "--key", "k", "--set", "name=a", "--set", "address=198.18.1.7",
          "--timeout", "0"},
         "lanprobe configure: --timeout: 0 is out of range: 0.1 to 3600"},
        {{"hosts", "--json", "-H"},
         "lanprobe hosts: --no-header applies to the table, not to --json"},
        {{"--frobnicate"},
         "lanprobed: unknown option \"--frobnicate\" (see 'lanprobed --help')",
         LANPROBED_BIN},
        {{"--query-interval", "0", "--expir", "1m"},
         "lanprobed: unknown option \"--expir\"; did you mean \"--expire\"?",
         LANPROBED_BIN},
        {{"--query-interval", "0", "extra"},
         "lanprobed: unexpected argument \"extra\"",
         LANPROBED_BIN},
        {{"--query-interval", "0", "--pid-file"},
         "lanprobed: --pid-file needs a value (see 'lanprobed --help')",
         LANPROBED_BIN},
        {{"--query-interval", "0", "--daemon=x"},
         "lanprobed: --daemon: \"x\" is not true or false",
         LANPROBED_BIN},
    };
    for (const Case &c : cases) {
        if (c.program.empty()) continue;  // built without lanprobed
        SCOPED_TRACE(c.says);
        CliResult r = lprb_cli_test::RunProgram(c.program, c.args, "", -1, 20);
        EXPECT_EQ(r.status, 2) << Show(r);
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    }
}

TEST(ToolsCli, EveryCommandHasHelp) {
    for (const char *cmd : {"scan", "watch", "respond", "announce", "ifaces", "decode", "encode",
                            "scramble", "unscramble"}) {
        SCOPED_TRACE(cmd);
        CliResult r = RunCli({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << Show(r);
        EXPECT_NE(r.out.find(cmd), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Exit status: 0"), std::string::npos) << r.out;
    }
    // watch is covered by the loop above but is not in the list below, so the test leaves open
    // whether the general help names it.
    CliResult top = RunCli({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char *cmd :
         {"scan", "respond", "announce", "ifaces", "decode", "encode", "scramble", "unscramble"})
        EXPECT_NE(top.out.find(cmd), std::string::npos) << cmd;
}

TEST(ToolsCli, DecodesTheQueryTemplates) {
    Bytes v11(reinterpret_cast<const char *>(stLPRBBroadCastV11), LPRBBroadCastSizeV11);
    CliResult r = RunCli({"decode"}, v11);  // from stdin
    ASSERT_EQ(r.status, 0) << Show(r);
    // Both sides are parsed, so member order and spacing do not matter. 131072 is 0x20000; the
    // second template's 16908288 is 0x1020000.
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"ulFieldA4":131072,"ulPktType":1})"));
    Bytes zra(reinterpret_cast<const char *>(stLPRBBroadCastZRA20), LPRBBroadCastSizeZRA20);
    r = RunCli({"decode", "--json", TempFile("zra.bin", zra)});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"ulFieldA4":16908288,"ulPktType":1})"));
    EXPECT_TRUE(r.err.empty()) << r.err;
}

// record -> encode -> decode gives the record back; decode --ids + encode
// gives the same bytes back; hex both ways agrees with raw.
TEST(ToolsCli, EncodeDecodeRoundTrips) {
    // Several values sit at limits: 700 characters exceed the one-byte length and need at least
    // three pieces (255 + 255 + 190), 255 is the longest single field, 18446744073709551615 is the
    // largest unsigned 64-bit number, and 63 and 64 lie on either side of a 64-bit word boundary.
    const std::vector<std::string> records = {
        R"({"ulPktType":1,"ulFieldA4":131072})",
        R"({"ulPktType":2,"szField11":"store-01","szField19":"198.18.1.1","szMacAddr":"02:4c:50:00:00:01",
            "szField5C":"abc","ulField12":305419896})",
        R"({"ulPktType":2,"szField1A":")" + std::string(700, 'L') +
            R"(","ullFieldA5":18446744073709551615,
            "rgullServSupp":[0,9,63,64,127],"rgullServRun":[1],"ulArrayCount":4,
            "rgszFieldBC":["a","b","c","d"],"rgszFieldBE":["only","two"],"szField73":"7.3","szFieldC0":"own"})",
        R"({"ulPktType":3,"ulField10":4,"szField11":"eth0","szField19":"198.18.0.9","szField17":"gw"})",
        R"({"szField2C":")" + std::string(255, 'c') + R"(","szField78":"UTF-8: é ü 漢"})",
    };
    int n = 0;
    for (const std::string &text : records) {
        SCOPED_TRACE(text.substr(0, 120));
        std::string file = TempFile("rt" + std::to_string(n++) + ".json", text);
        CliResult enc = RunCli({"encode", file});
        ASSERT_EQ(enc.status, 0) << Show(enc);
        CliResult dec = RunCli({"decode"}, enc.out);
        ASSERT_EQ(dec.status, 0) << Show(dec);
        EXPECT_EQ(json::parse(dec.out), json::parse(text)) << dec.out;

        // The members of a JSON object say nothing of the order of fields in the packet, so --ids
        // supplies it; passed back after the file name, the ids make encode write the fields in
        // that order.
        CliResult ids = RunCli({"decode", "--ids"}, enc.out);
        ASSERT_EQ(ids.status, 0) << Show(ids);
        std::vector<std::string> args = {"encode", TempFile("dec.json", dec.out)};
        std::string word;
        // The added space ends the last word even if the output has no newline; empty words
        // between separators are dropped.
        for (char c : ids.out + " ") {
            if (c == ' ' || c == '\n') {
                if (!word.empty()) args.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        CliResult again = RunCli(args);
        ASSERT_EQ(again.status, 0) << Show(again);
        EXPECT_EQ(again.out, enc.out);

        CliResult hex = RunCli({"encode", "--hex", file});
        ASSERT_EQ(hex.status, 0) << Show(hex);
        CliResult dechex = RunCli({"decode", "--hex"}, hex.out);
        ASSERT_EQ(dechex.status, 0) << Show(dechex);
        EXPECT_EQ(dechex.out, dec.out);
    }
}

// A packet the tool did not write (fields in an unusual order, a skipped
// unknown id, the long text in pieces) re-encodes to the same bytes.
TEST(ToolsCli, ForeignPacketReencodesUnchanged) {
    // 0xbc occurs twice and decodes to a two-element array; 0x2a, full at 255 bytes, is continued
    // by 0x72, and the two join into one szField1A of 259 characters.
    Bytes pkt = Packet({{0xa4, U32(0x20000)},
                        {0x7c, "02:00:00:00:00:07"},
                        {0xbb, U32(2)},
                        {0xbc, "first"},
                        {0xbc, "second"},
                        {0x2a, std::string(255, 'p')},
                        {0x72, "tail"},
                        {0x01, U32(2)}});
    CliResult dec = RunCli({"decode"}, pkt);
    ASSERT_EQ(dec.status, 0) << Show(dec);
    json j = json::parse(dec.out);
    EXPECT_EQ(j["rgszFieldBC"], json::parse(R"(["first","second"])"));
    EXPECT_EQ(j["szField1A"], std::string(255, 'p') + "tail");
    CliResult ids = RunCli({"decode", "--ids"}, pkt);
    ASSERT_EQ(ids.status, 0);
    // A repeated field is listed once, at its first place: the array in the JSON already tells how
    // many times encode has to write it.
    EXPECT_EQ(ids.out, "0xa4 0x7c 0xbb 0xbc 0x2a 0x72 0x01\n");
    // The last id is given as 1 and not 0x01: decimal and hex ids mean the same to encode.
    CliResult enc = RunCli({"encode", TempFile("foreign.json", dec.out), "0xa4", "0x7c", "0xbb",
                            "0xbc", "0x2a", "0x72", "1"});
    ASSERT_EQ(enc.status, 0) << Show(enc);
    EXPECT_EQ(enc.out, pkt);
}

// `--ids` names only the fields the record carries; unknown ids and zero
// padding are said on stderr, so the ids re-encode the packet without them.
TEST(ToolsCli, IdsLeaveOutPaddingAndUnknownIds) {
    const Bytes clean = Packet({{0x01, U32(2)}, {0xa4, U32(0x20000)}, {0x11, "nas"}});
    const Bytes padded =
        Packet({{0x01, U32(2)}, {0xa4, U32(0x20000)}, {0x4b, "zz"}, {0x11, "nas"}}) +
        Bytes(5, '\0');
    CliResult ids = RunCli({"decode", "--ids"}, padded);
    ASSERT_EQ(ids.status, 0) << Show(ids);
    EXPECT_EQ(ids.out, "0x01 0xa4 0x11\n");
    EXPECT_EQ(Lines(ids.err), 1) << ids.err;
    // Offsets count from the start of the packet. The header takes 8 bytes, and 0x01 and 0xa4 take
    // 6 each (id, length, four of value), so 0x4b starts at 20. It takes 4 and 0x11 takes 5, so
    // the zeros run from 29 to 33.
    EXPECT_NE(ids.err.find("0x4b at offset 20"), std::string::npos) << ids.err;
    EXPECT_NE(ids.err.find("0x00 at offset 29 (zero padding)"), std::string::npos) << ids.err;
    EXPECT_NE(ids.err.find("0x00 at offset 33 (zero padding)"), std::string::npos) << ids.err;

    CliResult dec = RunCli({"decode"}, padded);
    ASSERT_EQ(dec.status, 0) << Show(dec);
    std::vector<std::string> args = {"encode", TempFile("padded.json", dec.out)};
    // Each id is four characters and a separator, so the 15 characters of output are cut at 0, 5
    // and 10.
    for (size_t at = 0; at < ids.out.size(); at += 5) args.push_back(ids.out.substr(at, 4));
    CliResult enc = RunCli(args);
    ASSERT_EQ(enc.status, 0) << Show(enc);
    EXPECT_EQ(enc.out, clean);
}

// A value the reader cannot store is named with its member, its offset and
// what is wrong; a refusal for a missing field points at it too.
TEST(ToolsCli, FieldsNotStoredAreNamed) {
    struct Case {
        const char *what;
        Bytes packet;
        // 0 where the packet still decodes without the field, 1 where it is refused for want of
        // it. In the first case the damaged field starts at 8 + 6 + 5 = 19 and announces 4 bytes
        // with 2 left.
        int status;
        const char *says;
    } cases[] = {
        {"last field cut short",
         Packet({{0x01, U32(2)}, {0x11, "nas"}}) + Bytes("\xa4\x04\x00\x00", 4), 0,
         "field 0xa4 (ulFieldA4) at offset 19 not stored: its value of 4 bytes runs past the end "
         "of "
         "the packet (2 left)"},
        {"integer of the wrong width",
         Packet({{0x01, U32(2)}, {0xa4, U32(1)}, {0x54, Bytes("\x07\x00", 2)}}), 0,
         "field 0x54 (ulField54) at offset 20 not stored: 2 bytes, the member is 4 bytes wide"},
        {"required field unusable", Packet({{0x01, Bytes(6, '\x01')}}), 1,
         "refused: missing required fields 0xa4 (ulFieldA4) (every packet carries 0x01 and 0xa4); "
         "field 0x01 (ulPktType) at offset 8 not stored: 6 bytes, the member is 4 bytes wide"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CliResult r = RunCli({"decode"}, c.packet);
        EXPECT_EQ(r.status, c.status) << Show(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST(ToolsCli, RefusedPacketsAreExplained) {
    // Two required fields and then 63 more make 65, one over the limit; one entry is taken off
    // again at the end to show that 64 pass.
    std::vector<std::pair<int, Bytes>> many = {{0x01, U32(1)}, {0xa4, U32(1)}};
    while (many.size() < 65) many.push_back({0x11, "x"});
    Bytes badMagic = Packet({{0x01, U32(1)}, {0xa4, U32(1)}});
    // Offset 5 lies inside the eight-byte header, so the fields after it are intact and the header
    // alone can be the reason for refusal.
    badMagic[5] = 'X';
    struct Case {
        const char *what;
        Bytes packet;
        const char *needle;
    } cases[] = {
        {"short", Bytes("\x12\x34\x56", 3), "bad header"},
        {"magic", badMagic, "bad header"},
        {"header only", Packet({}), "no fields"},
        {"no 0xa4", Packet({{0x01, U32(1)}, {0x11, "x"}}), "missing required fields 0xa4"},
        {"template with id 0",
         Bytes(reinterpret_cast<const char *>(stLPRBBroadCast), LPRBBroadCastSize),
         "missing required fields 0x01 0xa4"},
        {"netsetting without 0x29",
         Packet({{0x01, U32(3)}, {0xa4, U32(1)}, {0x20, U32(1)}, {0x21, "eth0"}}),
         "missing required fields 0x29"},
        {"65 fields", Packet(many), "too many fields"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The name is reused by each case; TempFile truncates, so a shorter packet leaves no bytes
        // of the one before.
        CliResult r = RunCli({"decode", TempFile("refused.bin", c.packet)});
        EXPECT_EQ(r.status, 1) << Show(r);
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    // 64 fields are fine.
    many.pop_back();
    EXPECT_EQ(RunCli({"decode"}, Packet(many)).status, 0);
}

TEST(ToolsCli, VerboseShowsTheLibraryMessages) {
    // The packet has to fail: it lacks 0xa4, and the unknown 0x03 gives the library something to
    // report.
    Bytes pkt = Packet({{0x01, U32(1)}, {0x03, "?"}});
    CliResult quiet = RunCli({"decode"}, pkt);
    EXPECT_EQ(quiet.status, 1);
    // The word is spelled as the library prints it. With any other spelling this check would pass
    // without testing anything and the one below would fail.
    EXPECT_EQ(quiet.err.find("satifsfied"), std::string::npos) << quiet.err;
    CliResult loud = RunCli({"--verbose", "decode"}, pkt);
    EXPECT_EQ(loud.status, 1);
    // The library counts from the end of the header: 0x01 takes 6 bytes, so 0x03 is at 6. Counted
    // from the start of the packet, as in the tool's own messages, that is 14.
    EXPECT_NE(loud.err.find("unknown id: [0x03] at offset (6)"), std::string::npos) << loud.err;
    EXPECT_NE(loud.err.find("Basic is not satifsfied"), std::string::npos) << loud.err;
    EXPECT_NE(loud.err.find("missing required fields 0xa4"), std::string::npos) << loud.err;
}

TEST(ToolsCli, BadInputFailsWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        // Several inputs go just past a limit: one byte over LPRB_PKT_MAX, 256 characters where
        // the length byte ends at 255, 32761 where 32760 are allowed. 1e999 follows the JSON
        // grammar but overflows a double, and still has to be reported as invalid. The offset in
        // the first hex case counts spaces: z is the seventh character of 12 34 zz, so 6.
        const char *needle;
    } cases[] = {
        {{"decode", "--hex"}, "12 34 zz", "'z' at offset 6"},
        {{"decode", "--hex"}, "123", "odd number"},
        {{"decode", "/nonexistent/packet"}, "", "No such file"},
        {{"decode"}, std::string(LPRB_PKT_MAX + 1, 'a'), "more than 8192 bytes"},
        {{"encode", TempFile("bad.json", "{\"szField11\": ")}, "", "not valid JSON"},
        {{"encode", "-"}, R"({"ulPktType": 1e999})", "stdin: not valid JSON"},
        {{"encode", "-"}, R"({"szField5C":"abcd"})", "szField5C"},
        {{"encode", "-"}, R"({"ulField2B":1})", "unknown member \"ulField2B\""},
        {{"encode", "-"},
         R"({"szField2C":")" + std::string(256, 'c') + R"("})",
         "carries at most 255"},
        {{"encode", "-", "0x01", "0x02"}, "{}", "0x02 is not in the field dictionary"},
        {{"encode", "-", "0xbc"}, "{}", "rgszFieldBC"},
        {{"unscramble", "abc!"}, "", "not in its alphabet"},
        {{"scramble"}, std::string(32761, 's'), "at most 32760"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        CliResult r = RunCli(c.args, c.input);
        EXPECT_EQ(r.status, 1) << Show(r);
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
    }
}

TEST(ToolsCli, ScrambleRoundTrips) {
    // 128 bytes with the top bit set, none of them ASCII: a signed char taken for a negative
    // number or a table index would spoil the round trip.
    std::string high;
    for (int c = 128; c < 256; ++c) high += static_cast<char>(c);
    for (const std::string &text :
         {std::string("secret"), std::string("exactly8"), std::string(1000, 'q'), high}) {
        CliResult s = RunCli({"scramble"}, text + "\n");
        ASSERT_EQ(s.status, 0) << Show(s);
        ASSERT_EQ(s.out.back(), '\n');
        // The newline belongs to the output, not to the scrambled text: with it the multiple of 16
        // below would not come out.
        std::string scrambled = s.out.substr(0, s.out.size() - 1);
        EXPECT_EQ(scrambled.size() % 16, 0u);
        EXPECT_EQ(scrambled.find(text), std::string::npos);
        CliResult u = RunCli({"unscramble", scrambled});
        ASSERT_EQ(u.status, 0) << Show(u);
        EXPECT_EQ(u.out, text + "\n");
    }
    // An argument and stdin scramble alike; several words are one text.
    EXPECT_EQ(RunCli({"scramble", "two", "words"}).out, RunCli({"scramble"}, "two words").out);
    // Empty text gives no characters at all, so just the newline is left; unlike the short text
    // above, it is not filled up to 16.
    EXPECT_EQ(RunCli({"scramble", ""}).out, "\n");
}

}  // namespace
