#include "fields.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "errors.h"

namespace lprb_tools {

const LPRB_FIELD_ATTR *FindField(uint32_t id) {
    for (const LPRB_FIELD_ATTR &row : grgfieldAttribs)
        if (row.ulPktID == id) return &row;
    return nullptr;
}

PacketLayout WalkPacket(std::span<const uint8_t> packet) {
    PacketLayout layout;
    if (packet.size() <= LPRBHeaderSize ||
        std::memcmp(packet.data(), stLPRBHeader, LPRBHeaderSize) != 0)
        return layout;
    layout.headerOk = true;
    size_t off = LPRBHeaderSize;
    while (off < packet.size()) {
        if (off + 1 >= packet.size()) {  // an id byte with no length byte
            layout.truncated = true;
            break;
        }
        layout.ids.push_back(packet[off]);
        size_t next = off + 2 + packet[off + 1];
        if (next > packet.size()) {
            layout.truncated = true;
            break;
        }
        off = next;
    }
    return layout;
}

std::vector<uint32_t> SendListOf(const std::vector<uint32_t> &ids) {
    std::vector<uint32_t> list;
    for (uint32_t id : ids) {
        const LPRB_FIELD_ATTR *row = FindField(id);
        bool array = row != nullptr && row->ulType == FIELD_ARRAY;
        if (array && !list.empty() && list.back() == id) continue;
        list.push_back(id);
    }
    return list;
}

std::string IdsText(const std::vector<uint32_t> &ids) {
    std::string out;
    for (uint32_t id : ids) {
        if (!out.empty()) out += ' ';
        out += fmt::format("0x{:02x}", id);
    }
    return out;
}

uint32_t ParseFieldId(const std::string &text) {
    const char *s = text.c_str();
    int base = 10;
    if (text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, base);
    if (*s == '\0' || *s == '-' || *s == '+' || *end != '\0' || errno != 0 || v == 0 ||
        v >= PKT_ID_MAX)
        throw UsageError(
            fmt::format("\"{}\" is not a field id (1 to 255, decimal or 0x hex)", text));
    return static_cast<uint32_t>(v);
}

}  // namespace lprb_tools
