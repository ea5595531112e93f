// lanprobed: the discovery daemon. It listens for the answers of storage
// hosts on UDP port 1234 and keeps the host list file that the library's
// host list dump moves aside and reads (see table.h for when it writes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli_checks.h"
#include "files.h"
#include "fleet.h"
#include "host_list.h"
#include "ifnames.h"
#include "lanprobe.hpp"
#include "lanprobe_tools_version.h"
#include "listen_fds.h"
#include "log_limit.h"
#include "notify.h"
#include "output.h"
#include "port_claim.h"
#include "safe_text.h"
#include "settings_key.h"
#include "table.h"
#include "wait.h"

namespace {

using lanprobed::Fd;
using lanprobed::FieldMap;
using lanprobed::Fleet;
using lanprobed::LogLimiter;
using lanprobed::PidFile;

struct Options {
    bool detach = false;
    bool verbose = false;
    std::string pidFile = "/var/run/lanprobed.pid";
    std::string listFile = "/tmp/duvohosts.list";
    std::string fields = std::string(FieldMap::kDefault);
    std::string expire = "10m";
    std::string address = "0.0.0.0";
    uint16_t port = LPRB_CLIENT_PORT;
    std::vector<std::string> interfaces;
    unsigned queryInterval = 60;
    std::string jsonFile = lanprobed::kDefaultJsonExport;
    std::string metricsFile;
    std::string targetsFile;
    uint16_t targetsPort = 9100;
    uint16_t auditPort = 0;  // the query port to audit settings requests on; 0: none
    std::string key;         // checks the tags of settings requests
};

// The audit of settings requests: each one heard on the query port is
// logged (target MAC, sender, its tag) and counted by its tag.
void AuditSettings(const LPRB_LOG *log, const lanprobe::Scanner &auditor,
                   const lprb_tools::SettingsKey *key, Fleet &fleet, const lanprobe::Record &rec,
                   const lanprobe::Source &src) {
    if (rec.raw().ulPktType != 3) return;
    const std::span<const unsigned char> bytes = auditor.datagram();
    const lanprobe::SettingsAuth auth = lanprobe::settings_fields(bytes);
    size_t state = 3;  // none
    if (auth.fTag != 0) {
        state = 2;  // unchecked
        if (key != nullptr) {
            auto tag = [key](std::span<const unsigned char> d,
                             std::span<unsigned char, LPRB_TAG_SIZE> t) { return (*key)(d, t); };
            state = lanprobe::settings_verify(bytes, tag) ? 0 : 1;
        }
    }
    fleet.CountSettingsRequest(state);
    const std::string mac = lprb_tools::SafeText(rec.mac());
    LPRBLog(log, LPRB_LOG_ERR, "settings request for %s from %s:%u on %s: tag %s\n", mac.c_str(),
            src.address_text().c_str(), static_cast<unsigned>(src.port()),
            src.if_name().empty() ? "?" : std::string(src.if_name()).c_str(),
            lanprobed::kSettingsTagStates[state]);
}

// ---- Log sinks: syslog through the library's sinks, or stderr; each level
// with a budget of 50 messages per 10 seconds.

bool gToStderr = false;
LogLimiter gLimit[LPRB_LOG_LEVELS] = {
    {50, std::chrono::seconds(10)}, {50, std::chrono::seconds(10)}, {50, std::chrono::seconds(10)}};

int32_t Emit(int32_t level, const char *msg) {
    if (gToStderr) {
        std::fputs(msg, stderr);
        std::fflush(stderr);
        return 0;
    }
    return level == LPRB_LOG_ERR ? LPRBLogDefSyslogErr(msg) : LPRBLogDefSyslogDebug(msg);
}

int32_t Limited(int32_t level, const char *msg) {
    size_t suppressed = 0;
    bool firstHeld = false;
    const bool allowed = gLimit[level].Allow(LogLimiter::Clock::now(), &suppressed, &firstHeld);
    if (suppressed != 0) {
        char note[96];
        std::snprintf(note, sizeof note, "%zu message(s) suppressed\n", suppressed);
        Emit(level, note);
    }
    if (firstHeld) Emit(level, "too many messages: further ones are suppressed for 10 s\n");
    return allowed ? Emit(level, msg) : 0;
}

int32_t SinkErr(const char *msg) { return Limited(LPRB_LOG_ERR, msg); }
int32_t SinkDebug(const char *msg) { return Limited(LPRB_LOG_DEBUG, msg); }

LPRB_LOG gLog{};

int gReadyFd = -1;  // write end of the start-up pipe (--daemon), or -1

void IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Detaches from the terminal: fork, new session, fork again. The first
// process stays until the last one reports that it is listening (or fails),
// so that whoever started the daemon can rely on the pid file and the socket
// once it returns. Returns in the final process only.
void Detach(bool keepStderr) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "lanprobed: pipe: %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::fflush(nullptr);
    const pid_t first = ::fork();
    if (first < 0) {
        std::fprintf(stderr, "lanprobed: fork: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if (first > 0) {
        ::close(pipefd[1]);
        char ok = 0;
        ssize_t n;
        do {
            n = ::read(pipefd[0], &ok, 1);
        } while (n < 0 && errno == EINTR);
        int status = 0;
        ::waitpid(first, &status, 0);
        if (n == 1 && ok == 'R') ::_exit(0);
        std::fprintf(stderr, "lanprobed: the daemon did not start (see the system log)\n");
        ::_exit(1);
    }
    ::close(pipefd[0]);
    ::setsid();
    const pid_t second = ::fork();
    if (second < 0) ::_exit(1);
    if (second > 0) ::_exit(0);
    ::umask(022);
    if (::chdir("/") != 0) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (!keepStderr) ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    gReadyFd = pipefd[1];
}

bool ValidAddress(const std::string &text) {
    in_addr addr{};
    return text.size() < sizeof(LPRB_CONN{}.szAddr) &&
           ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// The folder a file option writes into must exist and take new files: the
// list and the exports are replaced by renaming a fresh file into place.
std::optional<std::string> UnwritableFolder(const char *option, const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st {};
    std::string why;
    if (::stat(dir.c_str(), &st) != 0)
        why = errno == ENOENT ? "does not exist" : std::strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        why = "is not a folder";
    else if (::access(dir.c_str(), W_OK | X_OK) != 0)
        why = std::string("takes no new files: ") + std::strerror(errno);
    else
        return std::nullopt;
    return std::string(option) + " " + path + ": the folder " + dir + " " + why;
}

// Binding the address (any port) tells whether the host has it, before the
// daemon detaches; the receive loop binds the real port later.
std::optional<std::string> UnusableAddress(const std::string &address) {
    in_addr addr{};
    if (::inet_pton(AF_INET, address.c_str(), &addr) != 1 || addr.s_addr == htonl(INADDR_ANY))
        return std::nullopt;
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return std::nullopt;  // the receive loop reports it
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = addr;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0)
        return std::nullopt;
    const int err = errno;
    std::string msg = "--address " + address + ": cannot listen there: " + std::strerror(err);
    if (err == EADDRNOTAVAIL) msg += " (no interface of this host has that address)";
    return msg;
}

// Whether another program holds the port: a socket bound as the receive
// loop binds its own (SO_REUSEADDR) is refused only when one is bound there
// without it. Said before the daemon detaches, so whoever started it sees
// which port is taken.
std::optional<std::string> PortTaken(const std::string &address, uint16_t port) {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return std::nullopt;  // the receive loop reports it
    const int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return std::nullopt;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0)
        return std::nullopt;
    const int err = errno;
    if (err != EADDRINUSE && err != EACCES) return std::nullopt;  // the receive loop says why
    return "UDP port " + std::to_string(port) + " on " + address +
           " is taken: " + std::strerror(err) +
           " (another program holds it; with systemd, lanprobe.socket binds it for the daemon "
           "at boot)";
}

int Run(const Options &opt, FieldMap fields, std::chrono::seconds expire) {
    gToStderr = opt.verbose;
    if (!gToStderr) ::openlog("lanprobed", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    LPRBLogFuncSet(&gLog, LPRB_LOG_ERR, SinkErr);
    LPRBLogFuncSet(&gLog, LPRB_LOG_DEBUG, SinkDebug);

    // Signals first: from now on a stop request is held until the loop
    // looks at it, and the loop removes the pid file on the way out.
    lprb_tools::SignalWait signals({SIGTERM, SIGINT, SIGHUP});
    IgnoreSigpipe();
    std::string error;
    std::optional<PidFile> pid = PidFile::Acquire(opt.pidFile, &error);
    if (!pid) {
        std::fprintf(stderr, "lanprobed: %s\n", error.c_str());
        LPRBLog(&gLog, LPRB_LOG_ERR, "%s\n", error.c_str());
        return 1;
    }
    // Socket activation: the service manager bound the port (lanprobe.socket)
    // and holds it, so that no local user can take it first; the receiver
    // takes the socket handed over instead of binding one. Started by hand,
    // the daemon binds the port itself, and says so when it is taken.
    const std::optional<lanprobed::ActivatedSocket> activated =
        lanprobed::TakeActivatedSocket(&error);
    std::optional<std::string> unusable;
    if (!activated && !error.empty())
        unusable = error;
    else if (!activated)
        unusable = PortTaken(opt.address, opt.port);
    if (unusable) {
        std::fprintf(stderr, "lanprobed: %s\n", unusable->c_str());
        LPRBLog(&gLog, LPRB_LOG_ERR, "%s\n", unusable->c_str());
        return 1;
    }
    // One daemon a port, whatever its pid file: a second one would collect
    // beside the first (the receive socket shares the port, as scans must).
    std::string claimNote;
    const std::optional<lanprobed::PortClaim> claim =
        lanprobed::PortClaim::Take(activated ? activated->port : opt.port, &error, &claimNote);
    if (!claim) {
        std::fprintf(stderr, "lanprobed: %s\n", error.c_str());
        LPRBLog(&gLog, LPRB_LOG_ERR, "%s\n", error.c_str());
        return 1;
    }
    if (!claimNote.empty()) LPRBLog(&gLog, LPRB_LOG_ERR, "%s\n", claimNote.c_str());
    if (opt.detach) Detach(opt.verbose);
    if (!pid->Write(::getpid(), &error)) {
        LPRBLog(&gLog, LPRB_LOG_ERR, "%s\n", error.c_str());
        return 1;
    }

    lanprobed::Table::Config config;
    config.listPath = opt.listFile;
    config.fields = std::move(fields);
    config.expire = expire;
    // Unprivileged, the daemon keeps its list in place at all times, so the
    // dump never makes one that the daemon could not replace.
    config.keepList = ::geteuid() != 0;
    config.port = opt.port;
    if (opt.address != "0.0.0.0") config.bindAddress = opt.address;
    config.interfaces = opt.interfaces;
    config.fd = activated ? activated->fd : -1;
    const auto minWriteGap = config.minWriteGap;
    const std::string fieldsText = config.fields.Describe();
    std::unique_ptr<lanprobed::Table> table =
        lanprobed::Table::Open(std::move(config), &gLog, &error);
    if (!table) {
        LPRBLog(&gLog, LPRB_LOG_ERR, "cannot listen on %s:%u: %s\n", opt.address.c_str(),
                static_cast<unsigned>(opt.port), error.c_str());
        return 1;
    }
    Fleet::Config fleetConfig;
    fleetConfig.queryInterval = std::chrono::seconds(opt.queryInterval);
    fleetConfig.exports.jsonPath = opt.jsonFile;
    fleetConfig.exports.metricsPath = opt.metricsFile;
    fleetConfig.exports.targetsPath = opt.targetsFile;
    fleetConfig.exports.targetsPort = opt.targetsPort;
    // The daemon's own query leaves from its browser's socket, so that the
    // answers come back to it, and starts the browser's round.
    Fleet fleet(fleetConfig, &gLog, [&table](std::string *why) { return table->Query(why); });

    const std::vector<std::string_view> names(opt.interfaces.begin(), opt.interfaces.end());
    lanprobe::ScannerOptions so;
    so.port = opt.port;
    if (opt.address != "0.0.0.0") so.bind_address = opt.address;
    so.interfaces = names;
    so.log = &gLog;

    // The settings audit listens on the query port beside any scanner. It
    // is asked for: a responder holds that port alone, and one started on
    // this host after the daemon would find it taken.
    std::optional<lprb_tools::SettingsKey> auditKey;
    if (!opt.key.empty()) {
        try {
            auditKey.emplace(lprb_tools::SettingsKey::FromFile(opt.key, lprb_tools::LoadHmac()));
        } catch (const std::exception &e) {
            LPRBLog(&gLog, LPRB_LOG_ERR, "--key: %s\n", e.what());
            return 1;
        }
    }
    std::optional<lanprobe::Scanner> auditor;
    const lanprobe::Scanner *self = nullptr;  // the auditor, once it is in place
    if (opt.auditPort != 0) {
        lanprobe::ScannerOptions ao = so;
        ao.port = opt.auditPort;
        ao.fd = -1;
        const lprb_tools::SettingsKey *keyPtr = auditKey ? &*auditKey : nullptr;
        auto opened = lanprobe::Scanner::open(
            [&self, keyPtr, &fleet](const lanprobe::Record &rec, const lanprobe::Source &src) {
                if (self != nullptr) AuditSettings(&gLog, *self, keyPtr, fleet, rec, src);
            },
            ao);
        if (opened) {
            auditor = std::move(*opened);
            self = &*auditor;
        } else {
            LPRBLog(&gLog, LPRB_LOG_ERR,
                    "settings audit off: cannot listen on UDP port %u (%s; a responder on this "
                    "host holds it)\n",
                    static_cast<unsigned>(opt.auditPort), opened.error().text());
        }
    }
    // Said once the socket is bound, so that whoever waits for it can send at once.
    const std::string where =
        activated
            ? activated->address + ":" + std::to_string(activated->port) + " (socket handed over)"
            : opt.address + ":" + std::to_string(opt.port);
    LPRBLog(&gLog, LPRB_LOG_ERR, "listening on %s; host list %s; fields %s; expiry %llds\n",
            where.c_str(), opt.listFile.c_str(), fieldsText.c_str(),
            static_cast<long long>(expire.count()));
    if (!lanprobed::NotifyReady(&error)) LPRBLog(&gLog, LPRB_LOG_ERR, "%s\n", error.c_str());
    if (gReadyFd >= 0) {
        const char ok = 'R';
        (void)!::write(gReadyFd, &ok, 1);
        ::close(gReadyFd);
        gReadyFd = -1;
    }

    for (;;) {
        if (signals.Take(SIGTERM) + signals.Take(SIGINT) != 0) break;
        if (signals.Take(SIGHUP) != 0) {
            // Emptied, the table is filled again by a query at once, not at
            // the next --query-interval.
            if (!table->Clear(&error))
                LPRBLog(&gLog, LPRB_LOG_ERR, "SIGHUP: host table not cleared: %s\n", error.c_str());
            else
                LPRBLog(&gLog, LPRB_LOG_ERR, "SIGHUP: host table cleared%s\n",
                        opt.queryInterval != 0 ? "; asking the network again" : "");
            fleet.QueryNow();
        }
        const auto now = std::chrono::steady_clock::now();
        table->OnPass(now);
        fleet.OnPass(*table, now);
        // A pass at least every 2 s (expiry), so that at rest the daemon
        // wakes twice in 4 s; sooner while a write is held back or a query,
        // export or the browser's timed work is due.
        std::chrono::milliseconds wait =
            table->WriteHeld() ? std::chrono::ceil<std::chrono::milliseconds>(minWriteGap)
                               : std::chrono::milliseconds(2000);
        if (auto due = fleet.NextDue()) wait = std::min(wait, lprb_tools::Until(*due));
        if (auto t = table->NextTimeout()) wait = std::min(wait, *t);
        claim->Drain();
        pollfd p[2] = {{table->fd(), POLLIN, 0},
                       {auditor ? auditor->native_handle() : -1, POLLIN, 0}};
        if (signals.Wait({p, auditor ? 2u : 1u}, wait) < 0) {
            LPRBLog(&gLog, LPRB_LOG_ERR, "poll: %s; exiting\n", std::strerror(errno));
            fleet.Stop();
            return 1;
        }
        // A failed receive loses at most the datagram at hand: said, and on.
        if (!table->Process(&error))
            LPRBLog(&gLog, LPRB_LOG_DEBUG, "receiving failed: %s\n", error.c_str());
        if (auditor) (void)auditor->process();
    }
    fleet.Stop();
    LPRBLog(&gLog, LPRB_LOG_ERR, "stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    CLI::App app{"lanprobed: collects the answers of storage hosts into the host list file"};
    app.add_flag("--daemon", opt.detach, "Detach from the terminal and run in the background");
    app.add_flag("-v,--verbose", opt.verbose,
                 "Log every message to stderr instead of the system log");
    app.add_option("--pid-file", opt.pidFile, "Pid file")->capture_default_str();
    app.add_option("--list-file", opt.listFile, "Host list file")->capture_default_str();
    app.add_option("--fields", opt.fields,
                   "Host record members that fill the fields of a list line, in order (at least 5)")
        ->capture_default_str();
    app.add_option(
           "--expire", opt.expire,
           "Forget a host not heard from for this long (seconds, or with s, m, h, d, as 1h30m)")
        ->capture_default_str();
    app.add_option("--address", opt.address, "Local IPv4 address to listen on")
        ->capture_default_str();
    app.add_option("--port", opt.port, "UDP port to listen on")
        ->capture_default_str()
        ->check(lprb_tools::NumberIn(1, 65535));
    app.set_version_flag("--version", "lanprobed " LANPROBE_TOOLS_VERSION);
    app.add_option("--query-interval", opt.queryInterval,
                   "Send the standard query this often, in seconds, jittered by 10% (0: never)")
        ->capture_default_str()
        ->check(lprb_tools::NumberIn(0, 86400));
    app.add_option("--json-file", opt.jsonFile,
                   "Export the host table as JSON to this file (\"\": no JSON export)")
        ->capture_default_str();
    app.add_option(
        "--metrics-file", opt.metricsFile,
        "Export Prometheus metrics to this file, for node_exporter's textfile collector");
    app.add_option("--targets-file", opt.targetsFile,
                   "Export the hosts as Prometheus file_sd_configs targets to this file");
    app.add_option("--targets-port", opt.targetsPort, "Port of every target in --targets-file")
        ->capture_default_str()
        ->check(lprb_tools::NumberIn(1, 65535));
    app.add_option("--audit-port", opt.auditPort,
                   "Log and count the settings requests heard on this UDP port, the query port "
                   "9999 as a rule (0: none; not where a responder runs on this host)")
        ->capture_default_str()
        ->check(lprb_tools::NumberIn(0, 65535));
    app.add_option("--key", opt.key,
                   "Key file (mode 0600, owned by this user) to check the tags of the settings "
                   "requests heard");
    app.add_option("-i,--interface", opt.interfaces,
                   "Take answers from this interface only (repeatable; default: from any)")
        ->type_name("NAME")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Every usage error ends by pointing at the help, as the tool's do.
    static constexpr char kSeeHelp[] = " (see 'lanprobed --help')";
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version are success (when stdout takes them); any usage
        // error is one line and status 2, as for the other checks.
        if (e.get_exit_code() != 0) {
            const std::string what = lprb_tools::UsageLine(e, app);
            std::fprintf(stderr, "lanprobed: %s%s\n", what.c_str(), kSeeHelp);
            return 2;
        }
        app.exit(e);
        try {
            lprb_tools::CloseStdout();
        } catch (const std::exception &failure) {
            std::fprintf(stderr, "lanprobed: %s\n", failure.what());
            return 1;
        }
        return 0;
    }

    std::string error;
    std::optional<FieldMap> fields = FieldMap::Parse(opt.fields, &error);
    if (!fields) {
        std::fprintf(stderr, "lanprobed: --fields: %s%s\n", error.c_str(), kSeeHelp);
        return 2;
    }
    std::optional<std::chrono::seconds> expire = lanprobed::ParseDuration(opt.expire);
    if (!expire) {
        std::fprintf(stderr,
                     "lanprobed: --expire: \"%s\" is no duration above 0 (seconds, or like 90s, "
                     "10m, 1h30m, 2d)%s\n",
                     opt.expire.c_str(), kSeeHelp);
        return 2;
    }
    if (!ValidAddress(opt.address)) {
        std::fprintf(stderr, "lanprobed: --address: \"%s\" is no IPv4 address%s\n",
                     opt.address.c_str(), kSeeHelp);
        return 2;
    }
    if (auto why = lprb_tools::InterfaceNamesProblem(opt.interfaces)) {
        std::fprintf(stderr, "lanprobed: --interface: %s%s\n", why->c_str(), kSeeHelp);
        return 2;
    }
    // What would fail on every write, or at the bind after detaching, is
    // refused now: one line, status 1. Exports are checked when asked for.
    std::optional<std::string> unusable = UnwritableFolder("--list-file", opt.listFile);
    for (const auto &[option, path] :
         {std::pair{"--json-file", &opt.jsonFile}, std::pair{"--metrics-file", &opt.metricsFile},
          std::pair{"--targets-file", &opt.targetsFile}})
        if (!unusable && app.count(option) != 0 && !path->empty())
            unusable = UnwritableFolder(option, *path);
    if (!unusable) unusable = UnusableAddress(opt.address);
    if (unusable) {
        std::fprintf(stderr, "lanprobed: %s\n", unusable->c_str());
        return 1;
    }
    return Run(opt, std::move(*fields), *expire);
}
