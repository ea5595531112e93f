// Readiness for the service manager (Type=notify): READY=1 in one AF_UNIX
// datagram to $NOTIFY_SOCKET, the whole of the protocol the daemon needs.
#pragma once

#include <string>

namespace lanprobed {

// Sends "READY=1" when the daemon was started with $NOTIFY_SOCKET (a path,
// or "@name" for an abstract socket). True when sent or not asked for;
// false with *error when the socket named cannot take it.
bool NotifyReady(std::string *error);

}  // namespace lanprobed
