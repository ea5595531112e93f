#include "safe_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "lprb_text.h"

namespace lprb_tools {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByte(std::string &out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
}

void AppendCodePoint(std::string &out, uint32_t cp) {
    // Writes exactly four hex digits, so cp must not exceed 0xffff; the largest value SafeText
    // passes is 0x2069. For 0x202e the shifts 12, 8, 4 and 0 give 2, 0, 2 and e.
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

// Length of the valid UTF-8 sequence at the start of `s` and its code point,
// or 0 when the first byte does not start one.
size_t DecodeOne(std::string_view s, uint32_t *cp) {
    const lprb::text::Utf8Step step = lprb::text::Utf8At(s, 0);
    *cp = step.cp;
    return step.length;
}

bool Reorders(uint32_t cp) {
    return cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string SafeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        uint32_t cp = 0;
        const size_t len = DecodeOne(text, &cp);
        if (len == 0) {
            // Escapes only the first byte and tries again at the next, so e2 41 becomes \xe2
            // followed by a plain A.
            AppendByte(out, static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        if (cp < 0x20 || cp == 0x7f) {
            AppendByte(out, static_cast<unsigned char>(cp));
        } else if (cp == '\\') {
            // Doubling keeps a received backslash apart from the escapes written here.
            out += "\\\\";
        } else if ((cp >= 0x80 && cp <= 0x9f) || Reorders(cp)) {
            AppendCodePoint(out, cp);
        } else {
            out.append(text.data(), len);
        }
        text.remove_prefix(len);
    }
    return out;
}

bool IsUtf8(std::string_view text) { return lprb::text::IsUtf8(text); }

std::string SafeText(const char *text, size_t width) {
    return SafeText(std::string_view(text, strnlen(text, width)));
}

std::string SafeWord(std::string_view text) {
    const std::string safe = SafeText(text);
    if (!safe.empty() && safe.find_first_of(" \"") == std::string::npos) return safe;
    std::string out = "\"";
    for (char c : safe) {
        if (c == '"')
            out += "\\x22";
        else
            out += c;
    }
    return out + '"';
}

}  // namespace lprb_tools
