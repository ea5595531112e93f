// decode -> encode -> decode, as `lanprobe decode` and `lanprobe encode` do
// it: every datagram the packet reader accepts is shown as its JSON record;
// that JSON, read back and written as a packet with the fields of every
// non-empty member, must decode to the same JSON record. Empty array
// elements keep their places and texts that are not UTF-8 keep every byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > LPRB_PKT_MAX) return 0;
    auto first = std::make_unique<LPRB_NASINFO>();
    if (LPRBPacketRead(nullptr, data, static_cast<int32_t>(size), first.get()) <= 0) return 0;
    try {
        const std::string text = lprb_tools::RecordToJson(*first).dump();
        auto rec = std::make_unique<LPRB_NASINFO>();
        try {
            lprb_tools::RecordFromJson(nlohmann::json::parse(text), *rec);
        } catch (const lprb_tools::RecordError &e) {
            Fail("the decoded JSON is refused", std::string(e.what()) + " in " + text);
        }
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
        const std::string again = lprb_tools::RecordToJson(*second).dump();
        if (again != text) Fail("the record changed", text + "\n  became " + again);
    } catch (const std::exception &e) {
        Fail("unexpected exception", e.what());
    }
    return 0;
}
