// Paths the daemon and the tool agree on.
#pragma once

namespace lanprobed {

// Where the daemon writes its JSON export unless told otherwise, and where
// `lanprobe hosts` reads it (the systemd unit makes the folder).
inline constexpr char kDefaultJsonExport[] = "/run/lanprobed/hosts.json";

}  // namespace lanprobed
