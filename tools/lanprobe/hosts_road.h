// Why the host list road would fail for this caller, said in one line: the
// library's dump and reader only write to the system log, and a refused
// move or list would otherwise look like "0 hosts".
#pragma once

#include <optional>
#include <string>

namespace lanprobe_hosts {

// Checked before the dump (which waits 10 s): nullopt when the road can
// work for this caller, else why not (the daemon is not running and cannot
// be started by this user, it writes another list, or its list may not be
// moved aside by this user).
std::optional<std::string> RoadBlocked();

// After the dump succeeded but the reader found no moved list: why.
std::string WhyNoList();

}  // namespace lanprobe_hosts
