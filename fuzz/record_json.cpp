// The command-line tool's JSON host record (`lanprobe encode`, `respond`,
// `announce` read it from a file the user names): arbitrary text goes
// through the JSON parser and RecordFromJson exactly as RecordFromFile takes
// it (RecordFromText, the part of RecordFromFile after the read). An accepted record must survive
// RecordToJson and a second read unchanged, and then be written as a packet the way `encode` does:
// any refusal must be a RecordError, never another exception or a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lanprobe.h"
#include "record.h"

namespace {

[[noreturn]] void Fail(const char *what, const char *detail) {
    std::fprintf(stderr, "record_json: %s: %s\n", what, detail);
    std::abort();
}

// Owns the packet buffer; LPRBPacketWrite may replace it with realloc.
struct MallocBuffer {
    unsigned char *p = nullptr;
    MallocBuffer() = default;
    MallocBuffer(const MallocBuffer &) = delete;
    MallocBuffer &operator=(const MallocBuffer &) = delete;
    ~MallocBuffer() { std::free(p); }
};

void WriteLikeEncode(const LPRB_NASINFO &rec) {
    std::vector<uint32_t> ids = lprb_tools::SendIdsFor(rec, true);
    try {
        lprb_tools::CheckSendable(rec, ids);
    } catch (const lprb_tools::RecordError &) {
        return;
    }
    auto copy = std::make_unique<LPRB_NASINFO>(rec);
    auto send = std::make_unique<LPRB_SEND>();
    send->pnasInfo = copy.get();
    for (uint32_t id : ids)
        if (LPRBSendPktIDAdd(nullptr, send.get(), id, 0u) != 1) return;
    MallocBuffer buf;
    buf.p = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
    if (buf.p == nullptr) return;
    int32_t cb = LPRB_PKT_MAX;
    (void)LPRBPacketWrite(nullptr, &buf.p, &cb, send.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    auto rec = std::make_unique<LPRB_NASINFO>();
    try {
        try {
            lprb_tools::RecordFromText(text, "fuzz", *rec);
        } catch (const lprb_tools::RecordError &) {
            return 0;
        }

        const std::string again = lprb_tools::RecordToJson(*rec).dump();
        auto back = std::make_unique<LPRB_NASINFO>();
        try {
            lprb_tools::RecordFromJson(nlohmann::json::parse(again), *back);
        } catch (const lprb_tools::RecordError &e) {
            Fail("the written JSON is refused", e.what());
        }
        if (std::memcmp(rec.get(), back.get(), sizeof *rec) != 0)
            Fail("the record changed through its JSON form", again.c_str());

        WriteLikeEncode(*rec);
    } catch (const std::exception &e) {
        Fail("unexpected exception", e.what());
    }
    return 0;
}
