// JSON text as every tool writes it: the layout of nlohmann's dump (compact,
// or indented), with strings escaped as the library's JSON form escapes
// them: control characters, DEL, C1 controls, line and paragraph separators
// and bidirectional embeddings, overrides and isolates as \uXXXX. So JSON on
// a terminal is as safe as a table, and reads back as the same values.
// Bytes that are not valid UTF-8 (only a caller's own strings can hold them:
// records carry such texts as {"bytes": ...}) become U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lprb_tools {

// indent < 0: compact ({"a":1,"b":[2]}); else one member or element a line.
std::string DumpJson(const nlohmann::ordered_json &j, int indent = -1);
std::string DumpJson(const nlohmann::json &j, int indent = -1);

// One string value as JSON (with its quotes).
std::string JsonString(std::string_view s);

}  // namespace lprb_tools
