// Interface names given on a command line (-i/--interface), checked before
// anything is opened.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lprb_tools {

// Why the names cannot be used: the first one that is no interface of this
// machine or has no IPv4 address; nullopt when all can.
std::optional<std::string> InterfaceNamesProblem(const std::vector<std::string> &names);

}  // namespace lprb_tools
