// decode -> encode -> decode, as `lanprobe decode` and `lanprobe encode` do
// it, through the library's JSON form (LPRBRecordToJson, LPRBRecordFromJson):
// every datagram the packet reader accepts is shown as its JSON record, with
// no control character in the text;
// that JSON, read back and written as a packet with the fields of every
// non-empty member, must decode to the same JSON record. Empty array
// elements keep their places and texts that are not UTF-8 keep every byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "record.h"

namespace {

[[noreturn]] void Fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "record_roundtrip: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The library's JSON form of a record (LPRBRecordToJson), the whole text.
std::string LibraryJson(const LPRB_NASINFO &rec) {
    std::string text(4096, '\0');
    int32_t n = LPRBRecordToJson(&rec, text.data(), text.size());
    if (n >= 0 && static_cast<size_t>(n) >= text.size()) {
        text.resize(static_cast<size_t>(n) + 1);
        n = LPRBRecordToJson(&rec, text.data(), text.size());
    }
    if (n < 0) Fail("LPRBRecordToJson failed", LPRBErrorText(n));
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > LPRB_PKT_MAX) return 0;
    auto first = std::make_unique<LPRB_NASINFO>();
    if (LPRBPacketRead(nullptr, data, static_cast<int32_t>(size), first.get()) <= 0) return 0;
    try {
        const std::string text = LibraryJson(*first);
        for (unsigned char c : text)
            if (c < 0x20) Fail("the JSON holds a control character", text);
        auto rec = std::make_unique<LPRB_NASINFO>();
        char why[256] = "";
        if (LPRBRecordFromJson(text.data(), text.size(), rec.get(), why, sizeof why) != 0)
            Fail("the decoded JSON is refused", std::string(why) + " in " + text);
        const std::vector<uint32_t> ids = lprb_tools::SendIdsFor(*rec, true);
        try {
            lprb_tools::CheckSendable(*rec, ids);
        } catch (const lprb_tools::RecordError &e) {
            Fail("the decoded record cannot be sent", std::string(e.what()) + " in " + text);
        }
        const std::optional<std::vector<uint8_t>> packet =
            lprb_tools::WritePacket(*rec, ids, nullptr);
        if (!packet) Fail("the decoded record does not encode", text);
        auto second = std::make_unique<LPRB_NASINFO>();
        if (LPRBPacketRead(nullptr, packet->data(), static_cast<int32_t>(packet->size()),
                           second.get()) <= 0)
            Fail("the encoded packet is refused", text);
        const std::string again = LibraryJson(*second);
        if (again != text) Fail("the record changed", text + "\n  became " + again);
    } catch (const std::exception &e) {
        Fail("unexpected exception", e.what());
    }
    return 0;
}
