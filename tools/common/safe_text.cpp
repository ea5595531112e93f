#include "safe_text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace lprb_tools {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendByte(std::string &out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
}

void AppendCodePoint(std::string &out, uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

bool IsContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of `s` and its code point,
// or 0 when the first byte does not start one (overlong forms, surrogates and
// values past U+10FFFF are not valid).
size_t DecodeOne(std::string_view s, uint32_t *cp) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t len;
    uint32_t min;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    } else if ((b0 & 0xe0) == 0xc0) {
        len = 2;
        min = 0x80;
        *cp = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3;
        min = 0x800;
        *cp = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4;
        min = 0x10000;
        *cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!IsContinuation(b)) return 0;
        *cp = (*cp << 6) | (b & 0x3f);
    }
    if (*cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) return 0;
    return len;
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
            AppendByte(out, static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        if (cp < 0x20 || cp == 0x7f) {
            AppendByte(out, static_cast<unsigned char>(cp));
        } else if (cp == '\\') {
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

bool IsUtf8(std::string_view text) {
    while (!text.empty()) {
        uint32_t cp = 0;
        const size_t len = DecodeOne(text, &cp);
        if (len == 0) return false;
        text.remove_prefix(len);
    }
    return true;
}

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
