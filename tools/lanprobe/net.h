// What the network subcommands share: choosing interfaces, checking
// addresses, and explaining a failure of the discovery objects in one line.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lanprobe.h"
#include "lanprobe.hpp"

namespace lprb_cli {

// The machine's interfaces as the library's enumeration sees them (at most
// LPRB_IFACE_MAX); throws ToolError when enumeration fails.
std::vector<LPRB_NETIF> Interfaces();

// -i/--interface NAME, repeatable: the interfaces a command uses (default:
// every one that is up, has an IPv4 address and is not loopback).
void AddInterfaceOption(CLI::App &sub, std::vector<std::string> &names, std::string_view what);
// Throws UsageError naming the first name that is no interface or has no
// IPv4 address.
void CheckInterfaceNames(const std::vector<std::string> &names);
// Views of the names for the library's options (valid while names lives).
std::vector<std::string_view> Views(const std::vector<std::string> &names);

// Throws UsageError unless the text is a dotted IPv4 address.
void CheckAddress(const std::string &address, const char *option);

// One line saying why a receiver or responder could not be opened or could
// not send; port is the UDP port it listens on.
std::string ExplainDiscoveryError(const lanprobe::Error &e, uint16_t port);

std::string Ipv4Text(uint32_t networkOrder);
std::string MacText(const unsigned char mac[6]);

bool StderrIsTerminal();

}  // namespace lprb_cli
