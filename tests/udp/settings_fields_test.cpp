// The settings fields of a datagram as the library finds them, and its tag
// check: a table of datagrams, one corruption each.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Header() { return Bytes(stLPRBHeader, stLPRBHeader + LPRBHeaderSize); }

void Field(Bytes &b, unsigned id, const Bytes &value) {
    b.push_back(static_cast<unsigned char>(id));
    b.push_back(static_cast<unsigned char>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes Filled(size_t n, unsigned char v) { return Bytes(n, v); }

// A tag function: the sum of the bytes in every tag byte, or a failure.
int32_t SumTag(void *pUser, const unsigned char *pb, uint32_t cb, unsigned char *pbTag) {
    if (pUser != nullptr) return -1;
    unsigned char sum = 0x5a;
    for (uint32_t i = 0; i < cb; ++i) sum = static_cast<unsigned char>(sum * 31 + pb[i]);
    for (int i = 0; i < LPRB_TAG_SIZE; ++i) pbTag[i] = static_cast<unsigned char>(sum + i);
    return 0;
}

Bytes Request() {
    Bytes b = Header();
    Field(b, 0x01, {3, 0, 0, 0});
    Field(b, 0xa4, {0, 0, 2, 0});
    Field(b, 0x7c, Text("02:00:00:00:01:01"));
    Field(b, LPRB_SETTINGS_NONCE_ID, Filled(LPRB_NONCE_SIZE, 0x11));
    return b;
}

Bytes Tagged(Bytes b) {
    unsigned char tag[LPRB_TAG_SIZE];
    SumTag(nullptr, b.data(), static_cast<uint32_t>(b.size()), tag);
    Field(b, LPRB_SETTINGS_TAG_ID, Bytes(tag, tag + LPRB_TAG_SIZE));
    return b;
}

TEST(SettingsFields, FoundWhereTheyAreWellFormed) {
    Bytes reply = Header();
    Field(reply, 0x01, {2, 0, 0, 0});
    Bytes r = {LPRB_SETTINGS_REFUSED};
    Bytes n = Filled(LPRB_NONCE_SIZE, 0x22);
    r.insert(r.end(), n.begin(), n.end());
    const Bytes why = {'n', 'o', 0, 't', 'a', 'i', 'l'};
    r.insert(r.end(), why.begin(), why.end());
    Field(reply, LPRB_SETTINGS_REPLY_ID, r);

    Bytes longReason = Header();
    Bytes lr = {LPRB_SETTINGS_APPLIED};
    lr.insert(lr.end(), n.begin(), n.end());
    const Bytes many = Filled(200, 'r');
    lr.insert(lr.end(), many.begin(), many.end());
    Field(longReason, LPRB_SETTINGS_REPLY_ID, lr);

    Bytes shortNonce = Header();
    Field(shortNonce, LPRB_SETTINGS_NONCE_ID, Filled(LPRB_NONCE_SIZE - 1, 1));
    Bytes shortTag = Request();
    Field(shortTag, LPRB_SETTINGS_TAG_ID, Filled(LPRB_TAG_SIZE - 1, 1));
    Bytes tagNotLast = Tagged(Request());
    Field(tagNotLast, 0x11, Text("x"));
    Bytes noHeader = Tagged(Request());
    noHeader[4] = 'X';
    Bytes nonceInTag = Header();  // a nonce id inside the tag's value is not a field
    Bytes inner = {LPRB_SETTINGS_NONCE_ID, LPRB_NONCE_SIZE};
    inner.resize(LPRB_TAG_SIZE, 0);
    Field(nonceInTag, LPRB_SETTINGS_TAG_ID, inner);

    struct Case {
        const char *what;
        Bytes bytes;
        int fNonce, fReply, fTag;
        std::string reason;
    };
    const Case cases[] = {
        {"tagged request", Tagged(Request()), 1, 0, 1, ""},
        {"untagged request", Request(), 1, 0, 0, ""},
        {"reply, reason cut at its NUL", reply, 0, 1, 0, "no"},
        {"reply, reason cut to fit", longReason, 0, 1, 0, std::string(LPRB_REASON_MAX - 1, 'r')},
        {"nonce of 15 bytes", shortNonce, 0, 0, 0, ""},
        {"tag of 31 bytes", shortTag, 1, 0, 0, ""},
        {"tag before another field", tagNotLast, 1, 0, 0, ""},
        {"no header", noHeader, 0, 0, 0, ""},
        {"nonce id inside the tag", nonceInTag, 0, 0, 1, ""},
    };
    for (const Case &c : cases) {
        LPRB_SETTINGS_AUTH a;
        std::memset(&a, 0x7f, sizeof a);
        ASSERT_EQ(LPRBSettingsRead(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &a), 0)
            << c.what;
        EXPECT_EQ(a.fNonce, c.fNonce) << c.what;
        EXPECT_EQ(a.fReply, c.fReply) << c.what;
        EXPECT_EQ(a.fTag, c.fTag) << c.what;
        EXPECT_EQ(std::string(a.szReason), c.reason) << c.what;
        if (c.fTag) {
            EXPECT_EQ(a.cbSigned, c.bytes.size() - 2 - LPRB_TAG_SIZE) << c.what;
        }
        if (c.fNonce) {
            EXPECT_EQ(a.rgbNonce[0], 0x11) << c.what;
        }
        if (c.fReply) {
            EXPECT_EQ(a.rgbReplyNonce[LPRB_NONCE_SIZE - 1], 0x22) << c.what;
            EXPECT_EQ(a.ulStatus, c.reason == "no" ? LPRB_SETTINGS_REFUSED : LPRB_SETTINGS_APPLIED);
        }
    }
}

TEST(SettingsFields, TagVerifiesOnlyOverTheBytesBeforeIt) {
    const Bytes good = Tagged(Request());
    auto verify = [](const Bytes &b, void *user = nullptr) {
        return LPRBSettingsVerify(b.data(), static_cast<int32_t>(b.size()), SumTag, user);
    };
    EXPECT_EQ(verify(good), 1);
    int fail = 0;
    EXPECT_EQ(verify(good, &fail), 0) << "a tag function that fails verifies nothing";
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes changed = good;
        changed[i] ^= 0x20;
        EXPECT_EQ(verify(changed), 0) << "byte " << i;
    }
    EXPECT_EQ(verify(Request()), 0);
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EQ(verify(longer), 0);

    LPRB_SETTINGS_AUTH a;
    EXPECT_EQ(LPRBSettingsRead(nullptr, 0, &a), LPRB_E_INVAL);
    EXPECT_EQ(LPRBSettingsRead(good.data(), -1, &a), LPRB_E_INVAL);
    EXPECT_EQ(LPRBSettingsRead(good.data(), 10, nullptr), LPRB_E_INVAL);
    EXPECT_EQ(LPRBSettingsVerify(good.data(), static_cast<int32_t>(good.size()), nullptr, nullptr),
              LPRB_E_INVAL);
}

}  // namespace
