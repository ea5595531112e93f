// Looking at packets from outside the codec: dictionary rows by id and the
// field framing of a packet (id, length, value), for explaining and listing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace lprb_tools {

// The dictionary row of a field id, or null.
const LPRB_FIELD_ATTR *FindField(uint32_t id);

struct PacketLayout {
    bool headerOk = false;      // longer than the header and starting with it
    std::vector<uint32_t> ids;  // field ids in packet order
    bool truncated = false;     // the last field runs past the end
};

// Walks the id/length framing after the header.
PacketLayout WalkPacket(std::span<const uint8_t> packet);

// One step of the packet reader's walk (LPRBPacketRead) over the fields,
// taken the way the reader takes it: a value that cannot be stored moves the
// reader on by its id byte only, so the length byte is read as the next id.
struct ReaderStep {
    enum class What {
        kStored,     // the value went into its member
        kEmpty,      // length 0: the member keeps its value
        kNotStored,  // the value cannot be stored; `why` says why
        kPiece,      // a piece of the long text (0x72), appended
        kSkipped,    // no member carries this id (an unknown id, zero padding)
        kLoneId,     // an id byte without a length byte, at the very end
    };
    size_t offset = 0;  // of the id byte, from the start of the packet
    uint32_t id = 0;
    uint32_t length = 0;  // the length byte (0 for kLoneId)
    What what = What::kStored;
    bool pastEnd = false;  // kNotStored: the value runs past the end of the packet
    std::string why;
};

struct ReaderWalk {
    std::vector<ReaderStep> steps;
    uint32_t require = 0;  // the require bits the reader collects
};

// The walk of a packet that starts with the header (empty otherwise). It
// runs the library's own field readers on a scratch record.
ReaderWalk WalkAsReader(std::span<const uint8_t> packet);

// "0xa4 (ulFieldA4)": the id and the member it carries, where there is one.
std::string FieldName(uint32_t id);

// The ids as a send list would name them: consecutive fields of one array
// id come from one list entry, so they are named once.
std::vector<uint32_t> SendListOf(const std::vector<uint32_t> &ids);

// "0x01 0xa4 0x7c"
std::string IdsText(const std::vector<uint32_t> &ids);

// Parses a field id: "0x7c" (hex) or "124" (decimal), 1..255. Throws UsageError.
uint32_t ParseFieldId(const std::string &text);

}  // namespace lprb_tools
