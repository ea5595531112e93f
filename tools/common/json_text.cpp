#include "json_text.h"

#include "lprb_text.h"

namespace lprb_tools {

namespace {

// A text as a JSON string: bytes that are no UTF-8 become U+FFFD.
void PutString(std::string &out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const lprb::text::Utf8Step step = lprb::text::Utf8At(s, i);
        if (step.length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
            continue;
        }
        lprb::text::PutCodePoint(step.cp, s.substr(i, step.length),
                                 [&out](std::string_view piece) { out += piece; });
        i += step.length;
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
