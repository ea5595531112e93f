// How the tool's JSON record form writes a text member: a string when the
// text is valid UTF-8, else {"bytes": S} with one character U+0000-U+00FF
// per byte, so that nothing is lost.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "exports.h"

namespace fleet_test {

inline nlohmann::json RecordText(const std::string &text) {
    if (lanprobed::ValidUtf8(text) == text) return text;
    std::string latin1;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            latin1 += c;
        } else {
            latin1 += static_cast<char>(0xc0 | (b >> 6));
            latin1 += static_cast<char>(0x80 | (b & 0x3f));
        }
    }
    return nlohmann::json{{"bytes", latin1}};
}

}  // namespace fleet_test
