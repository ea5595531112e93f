// `lanprobe hosts` without --refresh: the daemon's table as its JSON export
// shows it (see exports.h), read at once, without asking the network.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace lanprobe_hosts {

// Prints the hosts of the JSON export at `path`: a table of MAC, name,
// address, model, interface and how long ago each was last heard (as of
// `now`), or with `json` the export's host objects as
// {"count": N, "hosts": [...]}. A file that is missing, unreadable or not
// such an export is one line on `err` and status 1; otherwise 0 (also with
// no host). `noHeader`: the rows as tab-separated lines, without the header
// and the count.
int ShowDaemonTable(const std::string &path, bool json, std::FILE *out, std::FILE *err,
                    std::time_t now, bool noHeader = false);

}  // namespace lanprobe_hosts
