// UTF-8 and the escaping of texts in JSON, one implementation for the
// library's JSON form (record/json.cpp) and the tools' JSON text
// (tools/common/json_text.cpp), so both write the same bytes for the same
// text. Header-only and inline: it is compiled into each, never installed,
// and the library exports none of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lprb::text {

// One UTF-8 sequence read at s[i]: its length and code point, or length 0
// and the index of the byte that breaks it (s.size() when s ends first).
// Only well-formed sequences are taken: no overlong forms, surrogates or
// code points above U+10FFFF.
struct Utf8Step {
    size_t length = 0;
    uint32_t cp = 0;
    size_t bad = 0;
};

constexpr Utf8Step Utf8At(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, b0, 0};
    // The second byte's range rules out overlong forms, surrogates and code
    // points above U+10FFFF as soon as it is read.
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    size_t n = 0;
    uint32_t cp = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2, cp = b0 & 0x1fu;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3, cp = b0 & 0x0fu;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4, cp = b0 & 0x07u;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return {0, 0, i};
    }
    for (size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return {0, 0, s.size()};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return {0, 0, i + k};
        cp = (cp << 6) | (b & 0x3fu);
        lo = 0x80, hi = 0xbf;
    }
    return {n, cp, 0};
}

constexpr bool IsUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8At(s, i).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Characters that would move a terminal's cursor, start a command or
// reorder what follows: control characters, DEL, C1 controls, line and
// paragraph separators, bidirectional embeddings, overrides and isolates.
// JSON carries them as \u escapes, which read back as the same text.
constexpr bool Escaped(uint32_t cp) {
    return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Code point cp, whose UTF-8 is utf8, as it goes inside a JSON string:
// put(std::string_view) receives the pieces.
template <class Put>
constexpr void PutCodePoint(uint32_t cp, std::string_view utf8, Put &&put) {
    switch (cp) {
        case '"':
            put("\\\"");
            return;
        case '\\':
            put("\\\\");
            return;
        case '\b':
            put("\\b");
            return;
        case '\f':
            put("\\f");
            return;
        case '\n':
            put("\\n");
            return;
        case '\r':
            put("\\r");
            return;
        case '\t':
            put("\\t");
            return;
        default:
            break;
    }
    if (!Escaped(cp)) {
        put(utf8);
        return;
    }
    // Every escaped code point is below U+10000: four hex digits.
    constexpr char kHex[] = "0123456789abcdef";
    char escape[6] = {'\\', 'u'};
    for (int k = 0; k < 4; ++k) escape[2 + k] = kHex[(cp >> (12 - 4 * k)) & 0xf];
    put(std::string_view(escape, sizeof escape));
}

}  // namespace lprb::text
