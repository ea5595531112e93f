#include "net.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "errors.h"
#include "liblog.h"

namespace lprb_cli {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

}  // namespace

void InstallStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool StopRequested() { return g_stop != 0; }

int32_t CancelOnSignal() { return g_stop != 0 ? 1 : 0; }

std::vector<LPRB_NETIF> Interfaces() {
    auto &L = lprb_tools::LibLog::Get();
    std::vector<LPRB_NETIF> ifs(LPRB_IFACE_MAX);
    std::memset(ifs.data(), 0, ifs.size() * sizeof(LPRB_NETIF));
    int32_t n = LPRBIfaceInit(L.log(), ifs.data(), LPRB_IFACE_MAX);
    if (n < 0) throw lprb_tools::ToolError("cannot list the network interfaces (/proc/net/dev)");
    ifs.resize(static_cast<size_t>(n));
    return ifs;
}

void RequireActiveInterface() {
    for (const LPRB_NETIF &nif : Interfaces())
        if (nif.fActive != 0) return;
    throw lprb_tools::ToolError(
        "no network interface to send from (none is up and running with an IPv4 address)");
}

LPRB_CONN MakeConn(const std::string &address, uint16_t port, int32_t seconds) {
    LPRB_CONN conn{};
    std::snprintf(conn.szAddr, sizeof conn.szAddr, "%s", address.c_str());
    conn.usPort = port;
    conn.nSeconds = seconds;
    conn.pfnCancel = &CancelOnSignal;
    conn.pLog = lprb_tools::LibLog::Get().log();
    return conn;
}

void CheckAddress(const std::string &address, const char *option) {
    in_addr a{};
    if (address.size() >= sizeof(LPRB_CONN{}.szAddr) ||
        inet_pton(AF_INET, address.c_str(), &a) != 1)
        throw lprb_tools::UsageError(
            fmt::format("{}: \"{}\" is not a dotted IPv4 address", option, address));
}

std::string ExplainNetFailure(uint16_t listenPort) {
    const auto &L = lprb_tools::LibLog::Get();
    if (auto m = L.Find("servaddr"); !m.empty())
        return fmt::format("cannot listen on UDP port {}: {}", listenPort,
                           lprb_tools::BracketText(m));
    if (auto m = L.Find("brdcast"); !m.empty())
        return fmt::format("cannot send from UDP port {}: {}", LPRB_CLIENT_PORT,
                           lprb_tools::BracketText(m));
    if (!L.Find("get physical interface error").empty())
        return "no network interface found (none is up and running)";
    if (!L.Find("fail to translate IP addr").empty()) return "not an IPv4 address";
    if (!L.Find("create socket error").empty()) return "cannot create a UDP socket";
    if (!L.Find("fail to create output-packet content").empty())
        return "the packet could not be built";
    auto msgs = L.Messages();
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
        if (it->level == LPRB_LOG_ERR) return std::string(lprb_tools::WithoutSource(it->text));
    return "the library reported a failure (run with --verbose for its messages)";
}

std::string Ipv4Text(uint32_t networkOrder) {
    in_addr a{};
    a.s_addr = networkOrder;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string MacText(const unsigned char mac[6]) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                       mac[4], mac[5]);
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace lprb_cli
