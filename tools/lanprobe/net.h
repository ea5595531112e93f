// What the network subcommands share: stop signals, the interface check
// before sending, connection descriptors, and explaining a failed send or
// listen in one line from the library's captured messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace lprb_cli {

// SIGINT and SIGTERM set a flag (and interrupt a blocking wait) instead of
// ending the process.
void InstallStopSignals();
bool StopRequested();
// A cancel hook for LPRB_CONN: 1 once a stop signal arrived.
int32_t CancelOnSignal();

// The machine's interfaces as the client sees them; throws ToolError when
// enumeration fails.
std::vector<LPRB_NETIF> Interfaces();
// Throws ToolError unless some interface can send (up, running, IPv4).
void RequireActiveInterface();

LPRB_CONN MakeConn(const std::string &address, uint16_t port, int32_t seconds);
// Throws UsageError unless the text is a dotted IPv4 address.
void CheckAddress(const std::string &address, const char *option);

// One line saying why LPRBUDPClient or LPRBUDPServer failed.
std::string ExplainNetFailure(uint16_t listenPort);

std::string Ipv4Text(uint32_t networkOrder);
std::string MacText(const unsigned char mac[6]);

bool StderrIsTerminal();

}  // namespace lprb_cli
