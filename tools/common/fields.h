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

// The ids as a send list would name them: consecutive fields of one array
// id come from one list entry, so they are named once.
std::vector<uint32_t> SendListOf(const std::vector<uint32_t> &ids);

// "0x01 0xa4 0x7c"
std::string IdsText(const std::vector<uint32_t> &ids);

// Parses a field id: "0x7c" (hex) or "124" (decimal), 1..255. Throws UsageError.
uint32_t ParseFieldId(const std::string &text);

}  // namespace lprb_tools
