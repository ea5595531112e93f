#include "hosts_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "daemon_paths.h"
#include "duvo_platform.h"
#include "hosts_road.h"
#include "hosts_table.h"
#include "json_text.h"
#include "lanprobe.h"
#include "safe_text.h"

namespace lanprobe_hosts {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct HashFree {
    void operator()(DVLIBC_SZHASH *h) const { DVLIBCSzHashFree(h); }
};

int32_t Collect(const char *key, const char *value, void *ctx) {
    static_cast<Entries *>(ctx)->emplace_back(key != nullptr ? key : "",
                                              value != nullptr ? value : "");
    return 0;
}

// 0 when everything printed reached `out`; else 1 and one line on `err`.
int Flushed(std::FILE *out, std::FILE *err) {
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        std::fprintf(err, "lanprobe hosts: cannot write the host list: %s\n",
                     errno != 0 ? std::strerror(errno) : "write error");
        return 1;
    }
    return 0;
}

constexpr const char *kListPaths[] = {"/tmp/duvohosts.list", "/tmp/duvohosts.list.tmp"};
constexpr char kPidFile[] = "/var/run/lanprobed.pid";

// The daemon's user: the owner of its pid file (root when there is none).
uid_t DaemonUser() {
    struct stat st {};
    return ::lstat(kPidFile, &st) == 0 && S_ISREG(st.st_mode) ? st.st_uid : 0;
}

}  // namespace

std::string InTheWay() {
    std::string out;
    for (const char *path : kListPaths) {
        struct stat st {};
        if (::lstat(path, &st) != 0) continue;
        const char *what = nullptr;
        if (S_ISDIR(st.st_mode))
            what = "a directory";
        else if (S_ISLNK(st.st_mode))
            what = "a symbolic link";
        else if (!S_ISREG(st.st_mode))
            what = "no regular file";
        else if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != DaemonUser())
            what = "a file of another user";
        if (what == nullptr) continue;
        if (!out.empty()) out += "; ";
        out += std::string(path) + " is " + what;
    }
    return out;
}

namespace {

Entries Sorted(Entries entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

void AddHostsOptions(CLI::App &sub, HostsOptions &opt) {
    sub.add_flag("--json", opt.json, "Print the hosts as JSON");
    sub.add_flag("-H,--no-header", opt.noHeader,
                 "Print the hosts as tab-separated lines without the header and the count");
    sub.add_flag("--refresh", opt.refresh,
                 "Ask the network through the host list road (10 s) instead of reading the "
                 "daemon's table");
    sub.add_option("--json-file", opt.jsonFile, "The daemon's JSON export (its --json-file)")
        ->default_str(lanprobed::kDefaultJsonExport);
}

void PrintHostsTable(const Entries &entries, std::FILE *out, bool noHeader) {
    // Keys and values come from the network: escaped before they are
    // measured and shown.
    Entries shown;
    for (const auto &[key, value] : Sorted(entries))
        shown.emplace_back(lprb_tools::SafeText(key), lprb_tools::SafeText(value));
    if (noHeader) {
        for (const auto &[key, value] : shown)
            std::fprintf(out, "%s\t%s\n", key.c_str(), value.c_str());
        return;
    }
    size_t width = 3;  // "KEY"
    for (const auto &[key, value] : shown) width = std::max(width, key.size());
    std::fprintf(out, "%-*s  %s\n", static_cast<int>(width), "KEY", "VALUE");
    for (const auto &[key, value] : shown)
        std::fprintf(out, "%-*s  %s\n", static_cast<int>(width), key.c_str(), value.c_str());
    std::fprintf(out, "%zu host%s\n", shown.size(), shown.size() == 1 ? "" : "s");
}

void PrintHostsJson(const Entries &entries, std::FILE *out) {
    nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
    for (const auto &[key, value] : Sorted(entries)) {
        hosts.push_back({{"key", key}, {"value", value}});
    }
    nlohmann::ordered_json doc = {{"count", hosts.size()}, {"hosts", std::move(hosts)}};
    // Texts from the network need not be UTF-8: invalid bytes become U+FFFD.
    const std::string text = lprb_tools::DumpJson(doc, 2);
    std::fprintf(out, "%s\n", text.c_str());
}

// Says what a local user left in the way of the host list, when that is why
// the dump or the reader failed. `before`: what InTheWay() saw before the
// call, for what the call itself removed.
bool ReportInTheWay(const std::string &before, std::FILE *err) {
    if (DVLIBCErrGet() != DVLIBC_ERR_INTHEWAY) return false;
    const std::string what = InTheWay();
    if (!what.empty())
        std::fprintf(err,
                     "lanprobe hosts: something is in the way of the host list: %s (remove it "
                     "and run again)\n",
                     what.c_str());
    else
        std::fprintf(err,
                     "lanprobe hosts: what was in the way of the host list (%s) is no list of "
                     "the daemon's and was removed: run again\n",
                     before.empty() ? "see the system log" : before.c_str());
    return true;
}

int RunHosts(const HostsOptions &opt, std::FILE *out, std::FILE *err) {
    if (!opt.refresh) {
        const int rc = ShowDaemonTable(
            opt.jsonFile.empty() ? std::string(lanprobed::kDefaultJsonExport) : opt.jsonFile,
            opt.json, out, err, std::time(nullptr), opt.noHeader);
        return rc != 0 ? rc : Flushed(out, err);
    }
    if (const std::optional<std::string> blocked = RoadBlocked()) {
        std::fprintf(err, "lanprobe hosts: %s\n", blocked->c_str());
        return 1;
    }
    DVLIBCErrSet(DVLIBC_ERR_NONE);
    const bool wasRunning = DVLIBCPidFileLocked(kPidFile) != 0;
    std::string before = InTheWay();
    const int32_t dumped = DUVOLPRBDumpHost();
    // The dump starts a daemon that is not running, and it outlives this
    // command: said, so that nobody wonders where it came from.
    if (!wasRunning && DVLIBCPidFileLocked(kPidFile) != 0) {
        const int32_t pid = DVLIBCReadPidFile(kPidFile);
        std::fprintf(err,
                     "lanprobe hosts: lanprobed was not running: it was started (pid %ld) and is "
                     "left running\n",
                     static_cast<long>(pid));
    }
    if (dumped != 0) {
        if (ReportInTheWay(before, err)) return 1;
        // Running means holding the write lock on the pid file, as for the dump.
        std::fprintf(err, "lanprobe hosts: %s (see the system log)\n",
                     DVLIBCPidFileLocked(kPidFile) == 0
                         ? "lanprobed is not running and could not be started"
                         : "the query could not be sent through every network card");
        return 1;
    }
    std::unique_ptr<DVLIBC_SZHASH, HashFree> hash(DVLIBCSzHashAlloc(64));
    if (!hash) {
        std::fprintf(err, "lanprobe hosts: out of memory\n");
        return 1;
    }
    DVLIBC_SZHASH *raw = hash.release();
    DVLIBCErrSet(0);
    before = InTheWay();
    const int32_t count = DUVOLPRBGet2Hash(&raw);
    hash.reset(raw);
    if (count < 0) {
        if (ReportInTheWay(before, err)) return 1;
        std::fprintf(err, "lanprobe hosts: the host list could not be read (see the system log)\n");
        return 1;
    }
    if (count == 0 && DVLIBCErrGet() == DVLIBC_ERR_OPENFILE) {
        std::fprintf(err, "lanprobe hosts: %s\n", WhyNoList().c_str());
        return 1;
    }
    Entries entries;
    if (count > 0 && DVLIBCSzHashForEach(hash.get(), Collect, &entries) < 0) {
        std::fprintf(err, "lanprobe hosts: the host table could not be read\n");
        return 1;
    }
    if (opt.json)
        PrintHostsJson(entries, out);
    else
        PrintHostsTable(entries, out, opt.noHeader);
    return Flushed(out, err);
}

}  // namespace lanprobe_hosts
