// How a host that answered is shown: its record with where it was heard.
// Shared by the commands that list hosts (scan, watch).
//
// Table: the SOURCE column holds "ADDRESS%INTERFACE" (the sender's IPv4
// address and the scanner's interface the answer arrived on; the address
// alone when the interface is unknown).
// JSON: the record's members plus the reserved key "source":
//   {"szMacAddr": ..., ..., "source": {"address": "198.18.1.2", "port": 1234,
//    "interface": "lan1"}}
// Record readers ignore "source", so such an object is a record again.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lanprobe.hpp"

namespace lprb_cli {

// The name of the source column in tables and in --columns.
inline constexpr std::string_view kSourceColumn = "SOURCE";

std::string SourceText(const lanprobe::Source &source);
nlohmann::ordered_json SourceJson(const lanprobe::Source &source);
// The record's JSON form with "source" added.
nlohmann::ordered_json HostJson(const LPRB_NASINFO &rec, const lanprobe::Source &source);

}  // namespace lprb_cli
