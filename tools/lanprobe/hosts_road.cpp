#include "hosts_road.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "duvo_platform.h"
#include "io.h"

namespace lanprobe_hosts {

namespace {

// The fixed paths of the host list road.
constexpr char kPidPath[] = "/var/run/lanprobed.pid";
constexpr char kListPath[] = "/tmp/duvohosts.list";
constexpr char kMovedPath[] = "/tmp/duvohosts.list.tmp";

std::string UserName(uid_t uid) {
    if (uid == 0) return "root";
    passwd pw{};
    passwd *found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return found->pw_name;
    return fmt::format("uid {}", uid);
}

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The daemon's pid when it runs (it holds the lock on the pid file the road
// reads): from that file, else the first process named lanprobed; 0 when
// the daemon does not run.
pid_t DaemonPid() {
    if (DVLIBCPidFileLocked(kPidPath) == 0) return 0;
    const int32_t pid = DVLIBCReadPidFile(kPidPath);
    if (pid > 0) return pid;
    std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return 0;
    while (const dirent *e = ::readdir(proc.get())) {
        if (!AllDigits(e->d_name)) continue;
        lprb_tools::UniqueFd fd(
            ::open(fmt::format("/proc/{}/comm", e->d_name).c_str(), O_RDONLY | O_CLOEXEC));
        char comm[32] = {};
        if (fd && ::read(fd.get(), comm, sizeof comm - 1) > 0 &&
            std::string_view(comm) == "lanprobed\n")
            return static_cast<pid_t>(std::atoi(e->d_name));
    }
    return 0;
}

std::optional<std::string> ReadSmall(const std::string &path) {
    lprb_tools::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 && data.size() < 65536)
        data.append(buf, static_cast<size_t>(n));
    if (n < 0) return std::nullopt;
    return data;
}

// The list file named on the daemon's command line (its default when none
// is); nullopt when the command line cannot be read.
std::optional<std::string> DaemonListFile(pid_t pid) {
    const std::optional<std::string> cmdline = ReadSmall(fmt::format("/proc/{}/cmdline", pid));
    if (!cmdline || cmdline->empty()) return std::nullopt;
    std::vector<std::string_view> args;
    for (size_t at = 0; at < cmdline->size();) {
        const size_t end = cmdline->find('\0', at);
        const size_t stop = end == std::string::npos ? cmdline->size() : end;
        args.emplace_back(cmdline->data() + at, stop - at);
        at = stop + 1;
    }
    constexpr std::string_view kOption = "--list-file";
    std::string list = kListPath;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == kOption && i + 1 < args.size())
            list = std::string(args[++i]);
        else if (args[i].substr(0, kOption.size() + 1) == "--list-file=")
            list = std::string(args[i].substr(kOption.size() + 1));
    }
    return list;
}

}  // namespace

std::optional<std::string> RoadBlocked() {
    const uid_t me = ::geteuid();
    const pid_t pid = DaemonPid();
    if (pid <= 0) {
        if (me != 0)
            return std::string(
                "lanprobed is not running, and starting it needs root (sudo systemctl start "
                "lanprobe)");
        return std::nullopt;  // the dump starts it
    }
    if (const std::optional<std::string> list = DaemonListFile(pid); list && *list != kListPath)
        return fmt::format(
            "the running lanprobed (pid {}) writes its host list to {}, not to {} where this "
            "command reads it (restart it without --list-file)",
            pid, *list, kListPath);
    struct stat st {};
    if (me != 0 && ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid != me) {
        const std::string who =
            st.st_uid == 0 ? std::string("root") : "root or " + UserName(st.st_uid);
        return fmt::format(
            "not permitted: lanprobed runs as {}, and only {} may move its host list {} aside",
            UserName(st.st_uid), who, kListPath);
    }
    return std::nullopt;
}

std::string WhyNoList() {
    struct stat st {};
    if (::lstat(kMovedPath, &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return fmt::format("the moved host list {} was refused: it is not a regular file",
                               kMovedPath);
        return fmt::format(
            "the moved host list {} was refused: it belongs to {}, and only a list of root's, "
            "yours or the daemon user's is read",
            kMovedPath, UserName(st.st_uid));
    }
    if (::lstat(kListPath, &st) == 0)
        return fmt::format("the host list {} could not be moved aside to {} (it belongs to {})",
                           kListPath, kMovedPath, UserName(st.st_uid));
    return fmt::format("there was no host list {} to move aside (was it removed meanwhile?)",
                       kListPath);
}

}  // namespace lanprobe_hosts
