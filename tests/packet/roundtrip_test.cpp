// Random host records and random valid send lists, written and read back; the
// decoded record must be exactly what the field-level model predicts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "log_capture.h"
#include "packet_model.h"
#include "packet_test_util.h"

namespace {

using lprb_model::Prediction;

// Seeded source of one iteration's input. Record must run first, because List reads the packet
// type and the length of szField1A from it, and Fill copies member values out of the record that
// the descriptor points to. All draws share one engine, so adding or removing a draw changes
// everything generated after it for that seed.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool Chance(int percent) { return Uniform(1, 100) <= percent; }

    // Keeps at least one NUL at the end, since the length is at most size - 1, and draws
    // characters from 1 to 255 so that no NUL cuts the text short. The size must be at least 2:
    // with 1, Uniform could be given the range 1 to 0, which the distribution does not allow.
    void Text(char *member, std::size_t size, int emptyPercent = 20) {
        std::memset(member, 0, size);
        if (Chance(emptyPercent)) return;
        const int max = static_cast<int>(size) - 1;
        const int len = Chance(30) ? max : Uniform(1, max);
        for (int i = 0; i < len; ++i) member[i] = static_cast<char>(Uniform(1, 255));
    }

    // A record with every member set at random, texts NUL-terminated.
    void Record(LPRB_NASINFO *rec) {
        auto *bytes = reinterpret_cast<unsigned char *>(rec);
        // Integer members keep these random bytes; the text members are rewritten below because
        // they need a terminator.
        for (std::size_t i = 0; i < sizeof *rec; ++i) bytes[i] = static_cast<unsigned char>(rng_());
        for (const LPRB_FIELD_ATTR &row : grgfieldAttribs) {
            if (row.ulType == FIELD_STRING) {
                // Texts over 255 characters cannot travel as one field; keep
                // most of them short so that the lists stay interesting.
                const std::size_t size = row.ulSize > 256 && Chance(70) ? 200 : row.ulSize;
                Text(reinterpret_cast<char *>(bytes + row.ulOffset), size);
                // Text touches only the first size bytes, so after a cut to 200 the rest of the
                // member still holds random bytes and must be cleared.
                std::memset(bytes + row.ulOffset + size, 0, row.ulSize - size);
            } else if (row.ulType == FIELD_ARRAY) {
                // For an array row ulSize is the size of one element, so element e starts e *
                // ulSize bytes after the row's offset.
                for (int e = 0; e < 32; ++e)
                    Text(reinterpret_cast<char *>(bytes + row.ulOffset + e * row.ulSize),
                         row.ulSize, 30);
            }
        }
        // Replaces whatever the loop above put in szField1A, to control how many pieces it travels
        // in: one draw in ten is empty, three fit a single field, four need two to seven pieces,
        // and two have 1536 to 1539 characters.
        const int longKind = Uniform(0, 9);
        std::memset(rec->szField1A, 0, sizeof rec->szField1A);
        const int len = longKind == 0   ? 0
                        : longKind <= 3 ? Uniform(1, 255)
                        : longKind <= 7 ? Uniform(256, 1535)
                                        : Uniform(1536, 1539);
        // Index 1530 is 6 * 255, where the seventh piece begins; from there on only bytes from
        // 0x81 to 0x8f are used.
        for (int i = 0; i < len; ++i)
            rec->szField1A[i] = static_cast<char>(i < 1530 ? Uniform(1, 255) : Uniform(0x81, 0x8f));
        // Some counts deliberately exceed the 32 elements an array member has.
        rec->ulArrayCount = static_cast<uint32_t>(Chance(15) ? Uniform(33, 100) : Uniform(0, 32));
        rec->ulPktType = static_cast<uint32_t>(Chance(30) ? 3 : Uniform(0, 5));
    }

    // Ids the lists draw from: every dictionary id that carries a member, and
    // the continuation id, which writes nothing.
    std::vector<uint32_t> Candidates() {
        std::vector<uint32_t> ids;
        for (const LPRB_FIELD_ATTR &row : grgfieldAttribs)
            if (row.ulType != FIELD_NONE) ids.push_back(row.ulPktID);
        ids.push_back(0x72);
        return ids;
    }

    // A list the model accepts, with the required ids at random places.
    std::vector<uint32_t> List(const LPRB_NASINFO &rec, LPRB_NASINFO *expected, Prediction *p) {
        // The candidates depend only on the dictionary, not on the record or the seed, so one copy
        // serves all generators.
        static const std::vector<uint32_t> candidates = Candidates();
        // Draws lists until the model accepts one. On success expected and p describe the returned
        // list; after too many failures p stays invalid, which the caller has to check.
        for (int attempt = 0;; ++attempt) {
            std::vector<uint32_t> ids;
            const int n = Uniform(0, Chance(20) ? 60 : 20);
            for (int i = 0; i < n; ++i) {
                uint32_t id = candidates[Uniform(0, static_cast<int>(candidates.size()) - 1)];
                ids.push_back(id);
                if (Chance(10)) ids.push_back(id);  // repeats, array runs continued
            }
            std::vector<uint32_t> required = {0x01, 0xa4};
            if (rec.ulPktType == 3) required.insert(required.end(), {0x20, 0x21, 0x29});
            // The upper bound is the size itself, not size - 1, so an id can also land at the end,
            // and an empty list works.
            for (uint32_t id : required)
                ids.insert(ids.begin() + Uniform(0, static_cast<int>(ids.size())), id);
            // A long text that would pass 1535 characters goes last.
            if (TextLength1A(rec) > 1535) {
                std::erase(ids, 0x2au);
                std::erase(ids, 0x1au);
                if (Chance(80)) ids.push_back(0x2a);
            }
            *p = lprb_model::Simulate(rec, ids, expected);
            if (p->valid) return ids;
            if (attempt > 1000) {
                ADD_FAILURE() << "no valid list after 1000 attempts: " << p->why;
                return {};
            }
        }
    }

    // Puts the ids on the descriptor through all three list functions.
    void Fill(LPRB_SEND *send, const std::vector<uint32_t> &ids) {
        std::size_t i = 0;
        while (i < ids.size()) {
            const LPRB_FIELD_ATTR *row = lprb_model::Row(ids[i]);
            const int how = Uniform(0, 3);
            if (how == 0 && row != nullptr) {
                // Set with the member's own value: stored unchanged, appended.
                const uint32_t cb = row->ulType == FIELD_ARRAY ? row->ulSize * 32 : row->ulSize;
                // The value goes through a separate buffer because the destination is the same
                // member. With cb 0 the buffer's pointer may be null, so memcpy is skipped.
                std::vector<unsigned char> value(cb);
                if (cb > 0)
                    std::memcpy(
                        value.data(),
                        reinterpret_cast<const unsigned char *>(send->pnasInfo) + row->ulOffset,
                        cb);
                ASSERT_EQ(LPRBSendPktIDSet(nullptr, send, ids[i], value.data(), cb), 0);
                ++i;
            } else if (how == 1 && i + 3 <= ids.size()) {
                // 0x1234 is above the id range and must be skipped without ending the argument
                // list, hence 3 and not 4.
                ASSERT_EQ(
                    LPRBSendPktIDAdd(nullptr, send, ids[i], ids[i + 1], 0x1234, ids[i + 2], 0), 3);
                i += 3;
            } else {
                ASSERT_EQ(LPRBSendPktIDAdd(nullptr, send, ids[i], 0), 1);
                ++i;
            }
        }
    }

private:
    static std::size_t TextLength1A(const LPRB_NASINFO &rec) {
        return lprb_model::TextLength(rec.szField1A, sizeof rec.szField1A);
    }
    std::mt19937 rng_;
};

class RoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RoundTrip, RandomRecordsReadBackAsPredicted) {
    Generator gen(GetParam());
    auto src = lprb_test::NewRecord();
    auto expected = lprb_test::NewRecord();
    auto got = lprb_test::NewRecord();
    int garbage = 0, netset = 0, longText = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        SCOPED_TRACE(testing::Message() << "seed " << GetParam() << " iteration " << iteration);
        gen.Record(src.get());
        Prediction p;
        const std::vector<uint32_t> ids = gen.List(*src, expected.get(), &p);
        ASSERT_TRUE(p.valid);
        lprb_test::Send s(src.get());
        gen.Fill(&s.send, ids);
        ASSERT_EQ(std::vector<uint32_t>(s.send.rgPktID, s.send.rgPktID + s.send.nPktID), ids);

        lprb_test::LogCapture cap;
        // Every list holds 0x01 and 0xa4, so a packet has at least 8 + 6 + 6 = 20 bytes and the
        // 16-byte buffer always has to grow.
        lprb_test::OutBuffer out(gen.Uniform(0, 1) != 0 ? 16 : LPRB_PKT_MAX);
        const int32_t n = LPRBPacketWrite(cap.log(), out.pp(), out.pcb(), &s.send);
        ASSERT_EQ(n, p.bytes) << cap.dump();
        // The record is not cleared between iterations, so values left over from the previous read
        // would show up in the comparison.
        const int32_t r = LPRBPacketRead(cap.log(), out.data(), n, got.get());
        // The reader's result counts the bytes after the 8-byte header; where the model predicts
        // garbage, one byte less is accepted too.
        if (p.garbage) {
            EXPECT_GE(r, n - 8 - 1);
            EXPECT_LE(r, n - 8);
            ++garbage;
        } else {
            EXPECT_EQ(r, n - 8) << cap.dump();
            EXPECT_TRUE(cap.messages().empty()) << cap.dump();
        }
        const long diff = lprb_model::FirstDifference(*expected, *got);
        EXPECT_EQ(diff, -1) << "records differ at offset " << diff;
        if (diff != -1) return;
        netset += src->ulPktType == 3;
        longText += lprb_model::TextLength(got->szField1A, 1540) > 255;
    }
    // The generator reaches the interesting cases.
    EXPECT_GT(garbage, 0);
    EXPECT_GT(netset, 0);
    EXPECT_GT(longText, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTrip, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

// The model itself refuses lists that cannot travel, so that it cannot
// quietly accept a broken writer.
TEST(RoundTripModel, RejectsListsTheCodecCannotCarry) {
    auto rec = lprb_test::NewRecord();
    auto out = lprb_test::NewRecord();
    // 300 characters exceed the 255 that one field can carry.
    std::memset(rec->szField2C, 'x', 300);
    EXPECT_FALSE(lprb_model::Simulate(*rec, {0x2c}, out.get()).valid);
    rec->ulArrayCount = 0;
    EXPECT_FALSE(lprb_model::Simulate(*rec, {0xbc}, out.get()).valid);
    rec->ulArrayCount = 20;  // two runs of 20 in a row would reach index 39
    for (auto &e : rec->rgszFieldBC) std::strcpy(e, "e");
    EXPECT_TRUE(lprb_model::Simulate(*rec, {0xbc}, out.get()).valid);
    // 0x72 writes nothing, so both runs still join into one; 0x10 in the next check puts a field
    // between them and ends the first run.
    EXPECT_FALSE(lprb_model::Simulate(*rec, {0xbc, 0x72, 0xbc}, out.get()).valid);
    EXPECT_TRUE(lprb_model::Simulate(*rec, {0xbc, 0x10, 0xbc}, out.get()).valid);
    // At six bytes a field this would be only 8 + 65 * 6 = 398 bytes, so the packet size is not
    // what rules it out.
    EXPECT_FALSE(lprb_model::Simulate(*rec, std::vector<uint32_t>(65, 0x01), out.get()).valid);
}

}  // namespace
