#include "json_text.h"

#include <cstdio>

namespace lprb_tools {

namespace {

// The code point and length of the UTF-8 sequence at s[i]; 0 when invalid.
size_t Utf8At(std::string_view s, size_t i, uint32_t *cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t n;
    uint32_t c;
    uint32_t min;
    if ((b0 & 0xe0) == 0xc0) {
        n = 2, c = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        n = 3, c = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    *cp = c;
    return n;
}

bool Escaped(uint32_t cp) {
    return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void PutString(std::string &out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t n = Utf8At(s, i, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (Escaped(cp)) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
                    out += buf;
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
}

template <class J>
void Put(std::string &out, const J &j, int indent, int level) {
    const bool pretty = indent >= 0;
    auto newline = [&](int l) {
        out += '\n';
        out.append(static_cast<size_t>(indent * l), ' ');
    };
    if (j.is_object()) {
        if (j.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ',';
            first = false;
            if (pretty) newline(level + 1);
            PutString(out, it.key());
            out += pretty ? ": " : ":";
            Put(out, it.value(), indent, level + 1);
        }
        if (pretty) newline(level);
        out += '}';
    } else if (j.is_array()) {
        if (j.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto &e : j) {
            if (!first) out += ',';
            first = false;
            if (pretty) newline(level + 1);
            Put(out, e, indent, level + 1);
        }
        if (pretty) newline(level);
        out += ']';
    } else if (j.is_string()) {
        PutString(out, j.template get_ref<const std::string &>());
    } else {
        out += j.dump();  // numbers, booleans, null
    }
}

}  // namespace

std::string DumpJson(const nlohmann::ordered_json &j, int indent) {
    std::string out;
    Put(out, j, indent, 0);
    return out;
}

std::string DumpJson(const nlohmann::json &j, int indent) {
    std::string out;
    Put(out, j, indent, 0);
    return out;
}

std::string JsonString(std::string_view s) {
    std::string out;
    PutString(out, s);
    return out;
}

}  // namespace lprb_tools
