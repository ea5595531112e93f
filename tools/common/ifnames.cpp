/*
 * Checks interface names in the order given and returns a message for the first unusable one,
 * comparing each with a single snapshot of the system's address list. Failing to obtain that list
 * is reported the same way.
 */
#include "ifnames.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace lprb_tools {

std::optional<std::string> InterfaceNamesProblem(const std::vector<std::string> &names) {
    if (names.empty()) return std::nullopt;
    ifaddrs *raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return fmt::format("cannot list the network interfaces: {}", std::strerror(errno));
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    for (const std::string &name : names) {
        // IF_NAMESIZE includes the NUL, so 15 characters is the longest name.
        if (name.empty() || name.size() >= IF_NAMESIZE || ::if_nametoindex(name.c_str()) == 0)
            return fmt::format("there is no interface \"{}\"", name);
        bool ipv4 = false;
        // An interface has one entry per address, and ifa_addr may be null.
        for (const ifaddrs *a = list.get(); a != nullptr && !ipv4; a = a->ifa_next)
            ipv4 =
                a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && name == a->ifa_name;
        if (!ipv4) return fmt::format("\"{}\" has no IPv4 address", name);
    }
    return std::nullopt;
}

}  // namespace lprb_tools
