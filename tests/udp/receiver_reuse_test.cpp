// The receiver decodes every datagram into one record it keeps, clearing
// only what the datagram before wrote: what its callback sees must be what
// LPRBPacketRead makes of the same bytes, datagram after datagram, with
// refused packets in between and the same reader messages.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "discovery_test_util.h"
#include "lanprobe.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

using lprb_test::Bytes;
using lprb_test::Sandbox;

constexpr uint16_t kListenPort = 11235;
constexpr uint16_t kSendPort = 19998;

// Reads the files of both corpus directories into memory. A directory that is missing is skipped,
// so with neither present the result is empty and the test stops at its first assertion.
std::vector<Bytes> CorpusPackets() {
    std::vector<Bytes> out;
    namespace fs = std::filesystem;
    for (const char *dir : {"packet_read", "packet_roundtrip"}) {
        const fs::path p = fs::path(LANPROBE_SOURCE_DIR) / "fuzz" / "corpus" / dir;
        if (!fs::is_directory(p)) continue;
        std::vector<fs::path> files;
        for (const auto &e : fs::directory_iterator(p))
            if (e.is_regular_file()) files.push_back(e.path());
        // directory_iterator gives no fixed order; without the sort the seeded shuffle in the test
        // would start from a different list on another machine.
        std::sort(files.begin(), files.end());
        for (const auto &f : files) {
            std::ifstream in(f, std::ios::binary);
            Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Kept packets hold 1 to LPRB_PKT_MAX bytes, the same upper bound RandomPacket cuts
            // to.
            if (!b.empty() && b.size() <= LPRB_PKT_MAX) out.push_back(std::move(b));
        }
    }
    return out;
}

// Packets of random fields, most of them complete: texts, integers, runs
// of array elements, long-text pieces, unknown ids, bad lengths.
Bytes RandomPacket(std::mt19937 &rng) {
    Bytes p(stLPRBHeader, stLPRBHeader + LPRBHeaderSize);
    auto byte = [&](unsigned n) { return static_cast<uint8_t>(rng() % n); };
    // Writes one id byte, one length byte and len printable characters: rng() % 95 is 0 to 94, so
    // the values run from 0x20 to 0x7e. Callers keep len at 255 or below, so the length byte holds
    // it whole.
    auto field = [&](unsigned id, unsigned len) {
        p.push_back(static_cast<uint8_t>(id));
        p.push_back(static_cast<uint8_t>(len));
        for (unsigned i = 0; i < len; ++i) p.push_back(static_cast<uint8_t>(0x20 + rng() % 95));
    };
    // Each of the two leading fields is left out of one packet in eight, so about 49 in 64 start
    // with both.
    if (byte(8) != 0) field(0x01, 4);
    if (byte(8) != 0) field(0xa4, 4);
    const unsigned n = byte(4) == 0 ? rng() % 70 : rng() % 30;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned id = 1 + rng() % 255;
        unsigned len = byte(4) == 0 ? rng() % 256 : rng() % 40;
        // A third of the fields get length 4 or 8, whatever was drawn before, so that
        // integer-sized values are common.
        if (byte(3) == 0) len = byte(2) == 0 ? 4 : 8;
        const unsigned repeat = byte(4) == 0 ? 1 + rng() % 40 : 1;
        for (unsigned k = 0; k < repeat; ++k) field(id, len);
        if (id == 0x2a)
            for (unsigned k = rng() % 8; k > 0; --k) field(0x72, rng() % 256);
    }
    // Cuts 0 to 4 bytes off the end, mostly in the middle of a field. The min keeps the
    // subtraction from wrapping below zero.
    if (byte(16) == 0) p.resize(p.size() - std::min<size_t>(p.size(), rng() % 5));
    if (byte(16) == 0 && p.size() > 3) p[rng() % p.size()] ^= 0xff;
    // One run can already reach 40 * (2 + 255) = 10280 bytes; the cut may fall inside a field,
    // which is one more kind of broken packet.
    if (p.size() > LPRB_PKT_MAX) p.resize(LPRB_PKT_MAX);
    return p;
}

using Record = std::vector<unsigned char>;
// Takes the whole object representation, including padding and the bytes behind a string's end, so
// that a leftover from an earlier datagram shows wherever it sits.
Record BytesOf(const LPRB_NASINFO &n) {
    const auto *b = reinterpret_cast<const unsigned char *>(&n);
    return Record(b, b + sizeof n);
}

struct Collector {
    std::vector<Record> records;
    // The receiver reuses its record, so the bytes are copied here rather than the pointer kept.
    // The order of calls becomes the index that the comparison relies on.
    static void OnRecord(void *u, const LPRB_NASINFO *n, const LPRB_SOURCE *) {
        static_cast<Collector *>(u)->records.push_back(BytesOf(*n));
    }
};

// The reader's own lines, without the receiver's line about a refused
// datagram's sender.
std::vector<lprb_test::LoggedMessage> ReaderLines(const lprb_test::LogCapture &cap) {
    std::vector<lprb_test::LoggedMessage> out;
    for (const auto &m : cap.messages())
        if (m.text.find("packet") != std::string::npos) out.push_back(m);
    return out;
}

TEST(ReceiverRecord, SameAsTheReaderDatagramAfterDatagram) {
    LPRB_SANDBOX(lprb_test::disc::TwoLinks(), [](Sandbox &sb) {
        std::vector<Bytes> packets = CorpusPackets();
        ASSERT_FALSE(packets.empty());
        // A fixed seed makes a failure repeatable.
        std::mt19937 rng(20261225);
        const size_t fromCorpus = packets.size();
        for (size_t i = 0; i < 600; ++i) packets.push_back(RandomPacket(rng));
        // Corpus and random packets interleaved, so that large and small,
        // refused and accepted follow each other.
        std::shuffle(packets.begin(), packets.end(), rng);

        lprb_test::LogCapture cap;
        Collector got;
        LPRB_RECEIVER_OPTS o;
        LPRBReceiverOptsInit(&o);
        o.usPort = kListenPort;
        o.szBindAddr = "127.0.0.1";
        o.pfnRecord = &Collector::OnRecord;
        o.pUser = &got;
        o.pLog = cap.log();
        LPRB_RECEIVER *r = nullptr;
        ASSERT_EQ(LPRBReceiverOpen(&r, &o), 0);
        const int fd = lprb_test::disc::PeerSocket(sb, "", kSendPort);
        ASSERT_GE(fd, 0);
        // Drops what opening logged, so that the capture holds lines about datagrams only.
        cap.clear();
        // A few at a time, so that none is dropped for want of room.
        uint64_t sent = 0;
        for (size_t i = 0; i < packets.size();) {
            for (size_t k = 0; k < 8 && i < packets.size(); ++k, ++i, ++sent)
                ASSERT_TRUE(lprb_test::disc::SendTo(fd, "127.0.0.1", kListenPort, packets[i]));
            LPRB_STATS st{};
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The counters are read again before each wait, so st is current when the loop ends.
            // Five seconds bound each batch of at most eight.
            while (LPRBReceiverStats(r, &st) == 0 && st.ullDatagrams < sent &&
                   std::chrono::steady_clock::now() < end) {
                pollfd pfd{LPRBReceiverFd(r), POLLIN, 0};
                if (::poll(&pfd, 1, 50) > 0) {
                    ASSERT_GE(LPRBReceiverProcess(r), 0);
                }
            }
            // A lost datagram stops the test here instead of showing later as records shifted by
            // one.
            ASSERT_EQ(st.ullDatagrams, sent);
        }
        ::close(fd);
        LPRB_STATS st{};
        ASSERT_EQ(LPRBReceiverStats(r, &st), 0);
        LPRBReceiverClose(r);
        const auto receiverLines = ReaderLines(cap);
        cap.clear();

        std::vector<Record> want;
        uint64_t refused = 0;
        for (const Bytes &p : packets) {
            LPRB_NASINFO n;
            // The fill makes any byte that the reader leaves unwritten stand out as 0x5a in the
            // expected record.
            std::memset(&n, 0x5a, sizeof n);
            if (LPRBPacketRead(cap.log(), p.data(), static_cast<int32_t>(p.size()), &n) > 0)
                want.push_back(BytesOf(n));
            else
                ++refused;
        }
        const auto readerLines = ReaderLines(cap);
        // Both floors keep the comparison from passing on next to nothing: with 601 packets, more
        // than 120 must be accepted and more than 60 refused.
        EXPECT_GT(want.size(), packets.size() / 5) << "too few accepted packets to compare";
        EXPECT_GT(refused, packets.size() / 10) << "too few refused packets in between";
        EXPECT_GT(fromCorpus, 0u);
        EXPECT_EQ(st.ullBad, refused);
        // Counts must agree first, since the loop uses one index for both lists.
        ASSERT_EQ(got.records.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const auto d = std::mismatch(want[i].begin(), want[i].end(), got.records[i].begin());
            ASSERT_TRUE(d.first == want[i].end())
                << "record " << i << " differs at byte " << (d.first - want[i].begin());
        }
        ASSERT_EQ(receiverLines.size(), readerLines.size());
        for (size_t i = 0; i < readerLines.size(); ++i) {
            EXPECT_EQ(receiverLines[i].level, readerLines[i].level) << i;
            EXPECT_EQ(receiverLines[i].text, readerLines[i].text) << i;
        }
    });
}

}  // namespace
