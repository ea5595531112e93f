// The library's JSON form of a record, through the C++ API and the C one:
// texts that could steer a terminal come out as \u escapes and read back
// the same; the README's record is read; refusals name the member; the
// plain names and the host record the host list takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "lanprobe.hpp"

namespace {

using lanprobe::Record;

TEST(RecordJson, TerminalSteeringCharactersAreEscapedAndReadBackTheSame) {
    struct Case {
        std::string text;
        std::string json;  // the string as written
    };
    const std::vector<Case> cases = {
        {"a\x1b[31mb", "\"a\\u001b[31mb\""},  // C0 escape
        {"tab\there", "\"tab\\there\""},      // the short forms stay
        {"del\x7f", "\"del\\u007f\""},        // DEL
        {"c1\xc2\x9b"
         "x",
         "\"c1\\u009bx\""},  // C1 CSI, valid UTF-8
        {"evil\xe2\x80\xae"
         "txt",
         "\"evil\\u202etxt\""},  // right-to-left override
        {"iso\xe2\x81\xa6"
         "x",
         "\"iso\\u2066x\""},  // isolate
        {"line\xe2\x80\xa8"
         "x",
         "\"line\\u2028x\""},                // line separator
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // plain UTF-8 stays
        {"raw\x9b"
         "x",
         "{\"bytes\":\"raw\\u009bx\"}"},  // not UTF-8: bytes, C1 escaped
        {"q\"b\\", "\"q\\\"b\\\\\""},
    };
    for (const Case &c : cases) {
        Record r;
        ASSERT_TRUE(r.set_name(c.text));
        const std::string json = r.to_json();
        EXPECT_EQ(json, "{\"szField11\":" + c.json + "}") << c.json;
        for (char ch : json) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.json;
        std::string why;
        auto back = Record::from_json(json, &why);
        ASSERT_TRUE(back) << why;
        EXPECT_EQ(back->name(), c.text);
    }
}

TEST(RecordJson, TheReadmeRecordAndAScanHostAreRead) {
    const std::string readme = R"({
      "ulPktType": 2,
      "ulFieldA4": 131072,
      "ulField54": 2000,
      "szField11": "store-01",
      "szField19": "198.18.1.1",
      "szField50": "LP-2000",
      "rgullServSupp": [1, 2, 5],
      "rgullServRun": [1, 2],
      "rgszFieldBC": ["vol0", "vol1"]
    })";
    std::string why;
    auto r = Record::from_json(readme, &why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->name(), "store-01");
    EXPECT_EQ(r->address(), "198.18.1.1");
    EXPECT_EQ(r->model(), "LP-2000");
    EXPECT_EQ(r->ulArrayCount(), 2u);
    EXPECT_TRUE(r->services_supported().contains(5));
    EXPECT_EQ(r->to_json(),
              "{\"szField11\":\"store-01\",\"szField19\":\"198.18.1.1\",\"szField50\":\"LP-2000\","
              "\"ulField54\":2000,\"ulFieldA4\":131072,\"ulPktType\":2,\"rgullServSupp\":[1,2,5],"
              "\"rgullServRun\":[1,2],\"ulArrayCount\":2,\"rgszFieldBC\":[\"vol0\",\"vol1\"]}");
    // A host of `scan --json`: "source" is not part of the record.
    auto host = Record::from_json(
        R"({"szField11":"x","source":{"address":"198.18.1.2","port":1234,"interface":"lp0"}})",
        &why);
    ASSERT_TRUE(host) << why;
    EXPECT_EQ(host->name(), "x");
}

TEST(RecordJson, RefusalsSayWhichMemberAndWhy) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "a host record is a JSON object, not array"},
        {R"({"name":"x"})", "unknown member \"name\""},
        {R"({"szField11":"x","szField11":"y"})", "duplicate key \"szField11\""},
        {R"({"szField11":1})", "szField11: expected a string or {\"bytes\": string}, got number"},
        {R"({"szField11":"0123456789012345678901234567890123456"})",
         "szField11: text of 37 bytes, the member holds at most 35"},
        {R"({"szField11":"a\u0000b"})", "szField11: a text may not contain a NUL character"},
        {R"({"ulField54":-1})", "ulField54: -1 is negative"},
        {R"({"ulField54":4294967296})", "ulField54: 4294967296 does not fit 32 bits"},
        {R"({"ulField54":1.5})", "ulField54: expected an integer, got number"},
        {R"({"rgullServRun":[128]})", "rgullServRun: service id 128 is not below 128"},
        {R"({"szField11":{"bytes":"\u0100"}})",
         "szField11: \"bytes\" holds only characters U+0000 to U+00FF, one per byte"},
        {R"({"ulArrayCount":1,"rgszFieldBC":["a","b"]})",
         "ulArrayCount is 1 but an array lists 2 elements"},
        {R"({"ulField54":1e999})", "not valid JSON (a number out of range)"},
        {R"({"szField11":"x",})", "not valid JSON (near byte 18)"},
        {"", "not valid JSON (near byte 1)"},
    };
    for (const auto &[text, reason] : cases) {
        std::string why;
        auto r = Record::from_json(text, &why);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().code(), LPRB_E_JSON);
        EXPECT_EQ(why, reason) << text;
    }
}

TEST(RecordJson, CBufferTooShortGivesTheLengthNeeded) {
    LPRB_NASINFO rec;
    ASSERT_EQ(LPRBRecordInitHost(&rec, "store-01", "198.18.1.1", "LP-2000"), 0);
    char small[8];
    const int32_t n = LPRBRecordToJson(&rec, small, sizeof small);
    ASSERT_GT(n, 8);
    EXPECT_EQ(std::string(small), std::string("{\"szFie"));
    std::string full(static_cast<size_t>(n) + 1, '\0');
    EXPECT_EQ(LPRBRecordToJson(&rec, full.data(), full.size()), n);
    EXPECT_EQ(full.back(), '\0');
    char why[16];
    LPRB_NASINFO untouched = rec;
    EXPECT_EQ(LPRBRecordFromJson("{\"x\":1}", 7, &rec, why, sizeof why), LPRB_E_JSON);
    EXPECT_STREQ(why, "unknown member ");  // cut to the buffer
    EXPECT_EQ(std::memcmp(&rec, &untouched, sizeof rec), 0);
}

TEST(PlainNames, MembersByPlainNameAndTheHostRecord) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"name", "szField11"},     {"address", "szField19"}, {"model", "szField50"},
        {"firmware", "szField51"}, {"mac", "szMacAddr"},     {"model_number", "ulField54"},
        {"szField11", "szField11"}};
    for (const auto &[plain, c] : names) {
        auto i = lanprobe::find_member(plain);
        ASSERT_TRUE(i) << plain;
        EXPECT_STREQ(lanprobe::member_at(*i)->szName, c.c_str());
    }
    EXPECT_FALSE(lanprobe::find_member("Name"));
    EXPECT_EQ(LPRBMemberFind("rgbReserved") >= 0, true);  // every member has an index
    EXPECT_EQ(LPRBMemberAt(LPRB_MEMBER_COUNT), nullptr);

    auto host = Record::host("store-01", "198.18.1.1", "LP-2000");
    ASSERT_TRUE(host);
    EXPECT_GE(host->ulFieldA4(), 240u);
    EXPECT_NE(host->ulField54(), 0u);
    EXPECT_EQ(host->packet_type(), 2u);
    EXPECT_EQ(host->name(), "store-01");
    EXPECT_EQ(host->model(), "LP-2000");
    EXPECT_FALSE(Record::host(std::string(36, 'n'), "", ""));
    Record r;
    EXPECT_TRUE(r.set_firmware("4.2"));
    EXPECT_EQ(r.szField51(), "4.2");
}

}  // namespace

namespace {

// Every record shown in the README (an indented block from "{" to "}")
// is read by the library, and its JSON form holds what the block says.
TEST(RecordJson, EveryReadmeRecordIsRead) {
    std::FILE *f = std::fopen(LANPROBE_README, "r");
    ASSERT_NE(f, nullptr) << LANPROBE_README;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    int records = 0;
    for (size_t at = 0; (at = text.find("\n    {\n", at)) != std::string::npos;) {
        const size_t end = text.find("\n    }\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string block = text.substr(at + 1, end + 6 - at - 1);
        std::string why;
        auto r = Record::from_json(block, &why);
        EXPECT_TRUE(r) << why << "\n" << block;
        if (r) {
            EXPECT_NE(r->to_json(), "{}") << block;
        }
        ++records;
        at = end;
    }
    EXPECT_GE(records, 1);
}

}  // namespace
