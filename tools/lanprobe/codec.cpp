// decode / encode: packets to the JSON form of a host record and back.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "errors.h"
#include "fields.h"
#include "io.h"
#include "liblog.h"
#include "output.h"
#include "record.h"

namespace lprb_cli {

namespace {

using lprb_tools::ToolError;

constexpr size_t kMaxHexInput = 16 * LPRB_PKT_MAX;
constexpr int kMaxFields = 64;

std::vector<uint8_t> ReadPacket(const std::string &path, bool hex) {
    if (hex) {
        std::string text = lprb_tools::ReadInput(path, kMaxHexInput);
        std::vector<uint8_t> bytes = lprb_tools::ParseHex(text);
        if (bytes.size() > LPRB_PKT_MAX)
            throw ToolError(
                fmt::format("more than {} bytes: larger than any datagram a host "
                            "receives",
                            LPRB_PKT_MAX));
        return bytes;
    }
    std::string data = lprb_tools::ReadInput(path, LPRB_PKT_MAX);
    return {data.begin(), data.end()};
}

std::string HeaderText() {
    std::string s = lprb_tools::ToHex({stLPRBHeader, LPRBHeaderSize});
    s.pop_back();
    return s;
}

bool Has(const std::vector<uint32_t> &ids, uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string Missing(const std::vector<uint32_t> &ids, std::initializer_list<uint32_t> need) {
    std::vector<uint32_t> missing;
    for (uint32_t id : need)
        if (!Has(ids, id)) missing.push_back(id);
    return lprb_tools::IdsText(missing);
}

// Why the reader refused the packet, from what it logged and the framing.
std::string ExplainRefusal(const lprb_tools::PacketLayout &layout) {
    const auto &L = lprb_tools::LibLog::Get();
    if (!L.Find("Maybe some virus").empty())
        return fmt::format("refused: too many fields (a packet carries at most {})", kMaxFields);
    if (!L.Find("not enough fields for netsetting").empty())
        return fmt::format(
            "refused: missing required fields {} (a network-settings packet, type 3, carries "
            "0x01, 0xa4, 0x20, 0x21 and 0x29)",
            Missing(layout.ids, {0x01, 0xa4, 0x20, 0x21, 0x29}));
    if (!L.Find("Basic is not satifsfied").empty())
        return fmt::format(
            "refused: missing required fields {} (every packet carries 0x01 and 0xa4)",
            Missing(layout.ids, {0x01, 0xa4}));
    return "refused by the packet reader (run with --verbose for its messages)";
}

struct DecodeOptions {
    std::string input = "-";
    bool hex = false;
    bool json = false;
    bool ids = false;
};

int RunDecode(const DecodeOptions &o) {
    if (o.json && o.ids) throw lprb_tools::UsageError("--json and --ids exclude each other");
    std::vector<uint8_t> pkt = ReadPacket(o.input, o.hex);
    if (pkt.size() < LPRBHeaderSize)
        throw ToolError(
            fmt::format("refused: bad header: {} bytes, shorter than the {}-byte header",
                        pkt.size(), LPRBHeaderSize));
    if (std::memcmp(pkt.data(), stLPRBHeader, LPRBHeaderSize) != 0)
        throw ToolError(
            fmt::format("refused: bad header: a packet begins with {} (\"DUVO\")", HeaderText()));
    if (pkt.size() == LPRBHeaderSize) throw ToolError("refused: no fields after the header");

    auto &L = lprb_tools::LibLog::Get();
    L.Clear();
    auto rec = std::make_unique<LPRB_NASINFO>();
    lprb_tools::PacketLayout layout = lprb_tools::WalkPacket(pkt);
    if (LPRBPacketRead(L.log(), pkt.data(), static_cast<int32_t>(pkt.size()), rec.get()) <= 0)
        throw ToolError(ExplainRefusal(layout));

    if (o.ids) {
        lprb_tools::WriteOut(lprb_tools::IdsText(lprb_tools::SendListOf(layout.ids)) + "\n");
        return lprb_tools::kExitOk;
    }
    std::string text = lprb_tools::RecordToJson(*rec).dump(
        2, ' ', false, nlohmann::json::error_handler_t::replace);
    lprb_tools::WriteOut(text + "\n");
    return lprb_tools::kExitOk;
}

struct EncodeOptions {
    std::string record;
    std::vector<std::string> ids;
    bool hex = false;
};

// Owns the packet buffer; LPRBPacketWrite may replace it with realloc.
struct MallocBuffer {
    unsigned char *p = nullptr;
    ~MallocBuffer() { std::free(p); }
};

int RunEncode(const EncodeOptions &o) {
    std::vector<uint32_t> ids;
    for (const std::string &s : o.ids) ids.push_back(lprb_tools::ParseFieldId(s));
    if (ids.size() > LPRB_SEND_PKTID_MAX)
        throw lprb_tools::UsageError(fmt::format("{} field ids, a send list holds at most {}",
                                                 ids.size(), LPRB_SEND_PKTID_MAX));
    if (!o.hex && isatty(STDOUT_FILENO) == 1)
        throw lprb_tools::UsageError(
            "will not write packet bytes to a terminal; use --hex or redirect");

    auto rec = std::make_unique<LPRB_NASINFO>();
    lprb_tools::RecordFromFile(o.record, *rec);
    if (ids.empty()) ids = lprb_tools::SendIdsFor(*rec, true);
    lprb_tools::CheckSendable(*rec, ids);

    auto &L = lprb_tools::LibLog::Get();
    L.Clear();
    auto send = std::make_unique<LPRB_SEND>();
    send->pnasInfo = rec.get();
    for (uint32_t id : ids)
        if (LPRBSendPktIDAdd(L.log(), send.get(), id, 0u) != 1)
            throw ToolError(fmt::format("field 0x{:02x} cannot be added to the send list", id));

    MallocBuffer buf;
    buf.p = static_cast<unsigned char *>(std::malloc(LPRB_PKT_MAX));
    if (buf.p == nullptr) throw ToolError("out of memory");
    int32_t cb = LPRB_PKT_MAX;
    int32_t len = LPRBPacketWrite(L.log(), &buf.p, &cb, send.get());
    if (len <= 0) {
        if (auto m = L.Find("fail to write"); !m.empty())
            throw ToolError(fmt::format("cannot encode: {} (the packet would exceed {} bytes?)",
                                        lprb_tools::WithoutSource(m), LPRB_PKT_MAX));
        throw ToolError("cannot encode the record (run with --verbose for the library's messages)");
    }
    std::span<const uint8_t> bytes(buf.p, static_cast<size_t>(len));
    if (o.hex)
        lprb_tools::WriteOut(lprb_tools::ToHex(bytes));
    else
        lprb_tools::WriteOut({reinterpret_cast<const char *>(bytes.data()), bytes.size()});
    return lprb_tools::kExitOk;
}

}  // namespace

Subcommand AddDecode(CLI::App &app) {
    auto o = std::make_shared<DecodeOptions>();
    CLI::App *sub = app.add_subcommand(
        "decode",
        "Decode a packet into the JSON form of its host record, or say why it is refused");
    sub->add_option("packet", o->input, "Packet file ('-' or nothing: stdin)")
        ->capture_default_str();
    sub->add_flag("-x,--hex", o->hex, "The input is hex text, not raw bytes");
    sub->add_flag("-j,--json", o->json, "Print the host record as JSON (the default)");
    sub->add_flag("--ids", o->ids,
                  "Print instead the packet's field ids, as 'lanprobe encode' takes them");
    sub->footer(
        "'lanprobe encode RECORD $(lanprobe decode --ids PACKET)' rebuilds the packet.\n"
        "Exit status: 0 decoded, 1 refused or unreadable, 2 bad usage.");
    return {sub, [o] { return RunDecode(*o); }};
}

Subcommand AddEncode(CLI::App &app) {
    auto o = std::make_shared<EncodeOptions>();
    CLI::App *sub = app.add_subcommand(
        "encode", "Build a packet from a host record (JSON) and a list of field ids");
    sub->add_option("record", o->record, "The host record, a JSON file ('-' for stdin)")
        ->required();
    sub->add_option("ids", o->ids,
                    "Field ids in packet order, 0x hex or decimal (default: 0x01, 0xa4 and the "
                    "fields of every non-empty member)");
    sub->add_flag("-x,--hex", o->hex, "Write hex text instead of raw bytes");
    sub->footer("Raw bytes are written to stdout, which must not be a terminal.");
    return {sub, [o] { return RunEncode(*o); }};
}

}  // namespace lprb_cli
