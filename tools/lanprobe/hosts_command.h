// `lanprobe hosts`: prints the daemon's table at once from its JSON export
// (hosts_table.h). With --refresh it asks the network through the host list
// road instead and prints what came back: it runs DUVOLPRBDumpHost (which starts lanprobed when it
// is not running, broadcasts the query through every card, waits 10 s while
// the daemon collects the answers and moves the list aside), then
// DUVOLPRBGet2Hash (which reads the moved list into a hash and deletes it),
// and prints every entry: its key "name(value)" and its value.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace lanprobe_hosts {

struct HostsOptions {
    bool json = false;      // {"count": N, "hosts": [...]}
    bool noHeader = false;  // -H: tab-separated lines, no header, no count
    bool refresh = false;   // the host list road instead of the daemon's export
    std::string jsonFile;   // the daemon's JSON export; "" = its default path
};

// Registers the command's options (--json, --refresh, --json-file) on `sub`,
// storing into `opt`.
void AddHostsOptions(CLI::App &sub, HostsOptions &opt);

// Reads the export, or with --refresh runs the dump and the read, and prints
// the table (or JSON) to `out`; failures are one line on `err` (what is in
// the way, when a planted name made the road fail). Exit status: 0 success
// (also with no host), 1 when the export, the dump or the read failed.
int RunHosts(const HostsOptions &opt, std::FILE *out, std::FILE *err);

// What a local user left in the way of the host list at its two paths in
// /tmp ("/tmp/duvohosts.list.tmp is a directory"), empty when nothing.
std::string InTheWay();

// The printing alone, for entries in any order: sorted by key, texts made
// safe for a terminal (escaped as lprb_tools::SafeText does).
void PrintHostsTable(const std::vector<std::pair<std::string, std::string>> &entries,
                     std::FILE *out, bool noHeader = false);
void PrintHostsJson(const std::vector<std::pair<std::string, std::string>> &entries,
                    std::FILE *out);

}  // namespace lanprobe_hosts
