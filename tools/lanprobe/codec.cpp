// decode / encode: packets to the JSON form of a host record and back.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "json_text.h"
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
// Used only for the text of the refusal; nothing here counts the fields against it.
constexpr int kMaxFields = 64;

std::vector<uint8_t> ReadPacket(const std::string &path, bool hex) {
    if (hex) {
        std::string text = lprb_tools::ReadInput(path, kMaxHexInput);
        std::vector<uint8_t> bytes = lprb_tools::ParseHex(text);
        // The text limit alone does not bound the packet: 16 characters can hold up to eight bytes
        // in hex, so the parsed size is checked too.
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

using lprb_tools::ReaderStep;
using lprb_tools::ReaderWalk;

// The required fields the reader did not see, named with their members.
std::string Missing(const ReaderWalk &walk, std::initializer_list<uint32_t> need) {
    std::vector<uint32_t> ids;
    std::string names;
    for (uint32_t id : need) {
        const LPRB_FIELD_ATTR *row = lprb_tools::FindField(id);
        // A field counts as seen when the walk has any of the low 16 bits of its ulRequire set.
        // Ids without a table row are left out of the message.
        if (row == nullptr || (walk.require & row->ulRequire & 0xffffu) != 0) continue;
        ids.push_back(id);
        // Cuts the first five characters of FieldName, since IdsText lists the ids separately; a
        // name shorter than that would make substr throw.
        names += (names.empty() ? "" : ", ") + lprb_tools::FieldName(id).substr(5);
    }
    return lprb_tools::IdsText(ids) + " " + names;
}

// A field the reader met but could not use, said where it is.
std::string StepNote(const ReaderStep &step) {
    if (step.what == ReaderStep::What::kLoneId)
        return fmt::format("the last byte, id 0x{:02x} at offset {}, has no length byte", step.id,
                           step.offset);
    return fmt::format("field {} at offset {} not stored: {}", lprb_tools::FieldName(step.id),
                       step.offset, step.why);
}

// Why the reader refused the packet, from what it logged and its walk.
std::string ExplainRefusal(const ReaderWalk &walk) {
    // The reason is found by searching the library's log messages, so the search strings must
    // match its wording letter for letter, misspelling included. The log must hold only this
    // packet's messages, which is why RunDecode clears it before reading.
    const auto &L = lprb_tools::LibLog::Get();
    if (!L.Find("Maybe some virus").empty())
        return fmt::format("refused: too many fields (a packet carries at most {})", kMaxFields);
    std::string missing;
    if (!L.Find("not enough fields for netsetting").empty())
        missing = fmt::format(
            "refused: missing required fields {} (a network-settings packet, type 3, carries "
            "0x01, 0xa4, 0x20, 0x21 and 0x29)",
            Missing(walk, {0x01, 0xa4, 0x20, 0x21, 0x29}));
    else if (!L.Find("Basic is not satifsfied").empty())
        missing =
            fmt::format("refused: missing required fields {} (every packet carries 0x01 and 0xa4)",
                        Missing(walk, {0x01, 0xa4}));
    else
        return "refused by the packet reader (run with --verbose for its messages)";
    // A field that was cut short or could not be stored often explains it.
    for (const ReaderStep &step : walk.steps)
        if (step.what == ReaderStep::What::kNotStored || step.what == ReaderStep::What::kLoneId)
            return missing + "; " + StepNote(step);
    return missing;
}

// What the reader met but the record does not carry goes to stderr: one line
// for the ids that were skipped (unknown ids, zero padding) and one for each
// value that was not stored. After a value cut short by the end of the
// packet, the rest is that value's own bytes: not reported again.
void ReportSkipped(const ReaderWalk &walk) {
    std::string skipped;
    for (const ReaderStep &step : walk.steps) {
        // A final zero byte is listed with the skipped ids as padding, while any other final id
        // without a length gets a line of its own.
        const bool padding = step.id == 0;
        if (step.what == ReaderStep::What::kSkipped ||
            (step.what == ReaderStep::What::kLoneId && padding)) {
            skipped += fmt::format("{}0x{:02x} at offset {}{}", skipped.empty() ? "" : ", ",
                                   step.id, step.offset, padding ? " (zero padding)" : "");
        } else if (step.what == ReaderStep::What::kNotStored ||
                   step.what == ReaderStep::What::kLoneId) {
            std::fprintf(stderr, "lanprobe decode: %s\n", StepNote(step).c_str());
            if (step.pastEnd) break;
        }
    }
    if (!skipped.empty())
        std::fprintf(stderr, "lanprobe decode: skipped ids that carry no member: %s\n",
                     skipped.c_str());
}

// The ids as `encode` takes them: the fields whose values the record holds.
std::vector<uint32_t> CarriedIds(const ReaderWalk &walk) {
    // kEmpty and kPiece steps are taken along with kStored ones, in the order of the walk, and
    // SendListOf turns them into the list that encode takes.
    std::vector<uint32_t> ids;
    for (const ReaderStep &step : walk.steps)
        if (step.what == ReaderStep::What::kStored || step.what == ReaderStep::What::kEmpty ||
            step.what == ReaderStep::What::kPiece)
            ids.push_back(step.id);
    return lprb_tools::SendListOf(ids);
}

struct DecodeOptions {
    std::string input = "-";
    bool hex = false;
    // Changes nothing by itself, as JSON is the default; RunDecode reads it only to reject it
    // together with --ids.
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
    const ReaderWalk walk = lprb_tools::WalkAsReader(pkt);
    if (LPRBPacketRead(L.log(), pkt.data(), static_cast<int32_t>(pkt.size()), rec.get()) <= 0)
        throw ToolError(ExplainRefusal(walk));
    ReportSkipped(walk);

    if (o.ids) {
        lprb_tools::WriteOut(lprb_tools::IdsText(CarriedIds(walk)) + "\n");
        return lprb_tools::kExitOk;
    }
    std::string text = lprb_tools::DumpJson(lprb_tools::RecordToJson(*rec), 2);
    lprb_tools::WriteOut(text + "\n");
    return lprb_tools::kExitOk;
}

struct EncodeOptions {
    std::string record;
    // In packet order; empty means that RunEncode takes the ids from the record through
    // SendIdsFor.
    std::vector<std::string> ids;
    bool hex = false;
};

// Turns the record and the ids into packet bytes on stdout. The given ids and the output target
// are checked before the record is read, so those usage errors are reported without consuming
// stdin. Nothing is written until WritePacket has returned a packet, so a failure to encode leaves
// stdout empty.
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
    // Cleared so that the search for "fail to write" below finds only messages of this run.
    L.Clear();
    {
        // A trial send list, freed at the end of the block: it shows which id the library refuses,
        // so the error can name it. WritePacket gets the ids themselves, not this list.
        auto send = std::make_unique<LPRB_SEND>();
        for (uint32_t id : ids)
            if (LPRBSendPktIDAdd(L.log(), send.get(), id, 0u) != 1)
                throw ToolError(fmt::format("field 0x{:02x} cannot be added to the send list", id));
    }
    const std::optional<std::vector<uint8_t>> packet = lprb_tools::WritePacket(*rec, ids, L.log());
    if (!packet) {
        if (auto m = L.Find("fail to write"); !m.empty())
            throw ToolError(fmt::format("cannot encode: {} (the packet would exceed {} bytes?)",
                                        lprb_tools::WithoutSource(m), LPRB_PKT_MAX));
        throw ToolError("cannot encode the record (run with --verbose for the library's messages)");
    }
    // In the raw case pointer and length go to WriteOut together, so zero bytes in the packet do
    // not end the output.
    std::span<const uint8_t> bytes(packet->data(), packet->size());
    if (o.hex)
        lprb_tools::WriteOut(lprb_tools::ToHex(bytes));
    else
        lprb_tools::WriteOut({reinterpret_cast<const char *>(bytes.data()), bytes.size()});
    return lprb_tools::kExitOk;
}

}  // namespace

// CLI11 stores the parsed values through references into *o, so the options must outlive this
// function; the returned run function shares ownership of them and reads them only when called,
// after parsing.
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
    // Being a vector, this positional takes the arguments left after the record; none at all
    // leaves it empty.
    sub->add_option("ids", o->ids,
                    "Field ids in packet order, 0x hex or decimal (default: 0x01, 0xa4 and the "
                    "fields of every non-empty member)");
    sub->add_flag("-x,--hex", o->hex, "Write hex text instead of raw bytes");
    sub->footer(
        "Raw bytes are written to stdout, which must not be a terminal.\n"
        "Exit status: 0 encoded, 1 failure (the record cannot be read or does not fit), 2 bad "
        "usage.");
    return {sub, [o] { return RunEncode(*o); }};
}

}  // namespace lprb_cli
