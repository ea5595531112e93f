// One lanprobed per UDP port: a daemon claims its port with an abstract
// Unix socket named after it ("lanprobed-udp-port-1234", one per network
// namespace, gone with the process), and a second daemon on that port is
// refused whatever its pid file. Scans and other programs that share the
// UDP port (SO_REUSEADDR) take no claim and are not affected.
//
// A claim held by a program of another user than root, this daemon's user
// or the system user "lanprobe" is no daemon's: it is ignored (said in
// *note), so that a local user cannot keep the daemon out by taking the
// name first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files.h"

namespace lanprobed {

class PortClaim {
public:
    // The claim, or nullopt with *error when another lanprobed holds the
    // port. *note tells of a claim that was ignored (else left empty).
    static std::optional<PortClaim> Take(uint16_t port, std::string *error, std::string *note);

    // Accepts and closes the probes of refused daemons (each one asks who
    // holds the claim), so that they never fill the queue. Call it now and
    // then; it never blocks.
    void Drain() const;

private:
    explicit PortClaim(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;  // invalid when the claim was ignored
};

}  // namespace lanprobed
