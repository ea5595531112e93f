/*
 * Validates interface names and addresses given on the command line, and turns library errors and
 * binary addresses into text for the network commands. The checks throw UsageError, so commands
 * run them before they open a socket. ExplainDiscoveryError reads the messages collected in the
 * shared LibLog, which the commands clear before opening a scanner or responder so that older
 * errors are not blamed.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "errors.h"
#include "ifnames.h"
#include "liblog.h"

namespace lprb_cli {

std::vector<LPRB_NETIF> Interfaces() {
    auto &L = lprb_tools::LibLog::Get();
    std::vector<LPRB_NETIF> ifs(LPRB_IFACE_MAX);
    std::memset(ifs.data(), 0, ifs.size() * sizeof(LPRB_NETIF));
    // The buffer has room for the maximum; the returned count then trims it, so 3 interfaces leave
    // 3 entries.
    int32_t n = LPRBIfaceInit(L.log(), ifs.data(), LPRB_IFACE_MAX);
    if (n < 0) throw lprb_tools::ToolError("cannot list the network interfaces (/proc/net/dev)");
    ifs.resize(static_cast<size_t>(n));
    return ifs;
}

void AddInterfaceOption(CLI::App &sub, std::vector<std::string> &names, std::string_view what) {
    // One name per -i keeps the option from swallowing the words after it, while TakeAll collects
    // the repeats: "-i eth0 -i eth1" gives both names.
    sub.add_option("-i,--interface", names,
                   fmt::format("{} only this interface (repeatable; default: every interface "
                               "that is up with an IPv4 address, loopback aside)",
                               what))
        ->type_name("NAME")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void CheckInterfaceNames(const std::vector<std::string> &names) {
    if (auto why = lprb_tools::InterfaceNamesProblem(names))
        throw lprb_tools::UsageError("--interface: " + *why);
}

std::vector<std::string_view> Views(const std::vector<std::string> &names) {
    // The views point into the strings of names; changing or destroying those leaves them
    // dangling.
    return {names.begin(), names.end()};
}

void CheckAddress(const std::string &address, const char *option) {
    in_addr a{};
    // The text must fit szAddr with its terminating NUL. inet_pton returns 1 only for a full
    // dotted quad, so host names and short forms like "10.1" are refused.
    if (address.size() >= sizeof(LPRB_CONN{}.szAddr) ||
        inet_pton(AF_INET, address.c_str(), &a) != 1)
        throw lprb_tools::UsageError(
            fmt::format("{}: \"{}\" is not a dotted IPv4 address", option, address));
}

std::string ExplainDiscoveryError(const lanprobe::Error &e, uint16_t port) {
    switch (e.code()) {
        case LPRB_E_NOUSABLE:
            return "no network interface to send from (none is up and running with an IPv4 "
                   "address)";
        case LPRB_E_ADDRINUSE:
            return fmt::format("cannot listen on UDP port {}: it is in use by another program",
                               port);
        case LPRB_E_ACCESS:
            return fmt::format("cannot use UDP port {}: permission denied", port);
        default:
            break;
    }
    // The library's own message (with the system's reason) says more.
    const auto msgs = lprb_tools::LibLog::Get().Messages();
    // Searched from the newest message back, so the latest error is the one quoted.
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
        if (it->level == LPRB_LOG_ERR)
            return fmt::format("{}: {}", e.text(), lprb_tools::WithoutSource(it->text));
    return e.text();
}

std::string Ipv4Text(uint32_t networkOrder) {
    in_addr a{};
    // The value is already in network order, so it is stored without a byte swap.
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
