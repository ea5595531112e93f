// ifaces: the interfaces the library would send from, and the machine's DNS.
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "errors.h"
#include "liblog.h"
#include "net.h"
#include "output.h"
#include "table.h"

namespace lprb_cli {

namespace {

constexpr uint32_t kNoDns = 0xFFFFFFFFu;

std::string AddrOrDash(uint32_t a) { return a == 0 ? "-" : Ipv4Text(a); }

int RunIfaces(bool json) {
    lprb_tools::LibLog::Get().Clear();
    std::vector<LPRB_NETIF> ifs = Interfaces();
    const uint32_t dns = gulDNS;
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const LPRB_NETIF &n : ifs) {
            nlohmann::ordered_json j;
            j["name"] = std::string(n.szName);
            j["mac"] = MacText(n.rgbMac);
            j["address"] = Ipv4Text(n.ulIP);
            j["netmask"] = Ipv4Text(n.ulMask);
            j["broadcast"] = Ipv4Text(n.ulBroadCast);
            j["gateway"] =
                n.ulGateway == 0 ? nullptr : nlohmann::ordered_json(Ipv4Text(n.ulGateway));
            j["dns"] = n.ulDNS == 0 ? nullptr : nlohmann::ordered_json(Ipv4Text(n.ulDNS));
            j["static"] = n.fStatic != 0;
            j["active"] = n.fActive != 0;
            list.push_back(std::move(j));
        }
        nlohmann::ordered_json doc;
        doc["interfaces"] = std::move(list);
        doc["dns"] = dns == kNoDns ? nullptr : nlohmann::ordered_json(Ipv4Text(dns));
        lprb_tools::WriteOut(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n");
        return lprb_tools::kExitOk;
    }
    Table t;
    t.AddRow(
        {"NAME", "MAC", "ADDRESS", "NETMASK", "BROADCAST", "GATEWAY", "DNS", "CONFIG", "ACTIVE"});
    for (const LPRB_NETIF &n : ifs) {
        bool active = n.fActive != 0;
        t.AddRow({n.szName, MacText(n.rgbMac), active ? Ipv4Text(n.ulIP) : "-",
                  active ? Ipv4Text(n.ulMask) : "-", active ? Ipv4Text(n.ulBroadCast) : "-",
                  AddrOrDash(n.ulGateway), AddrOrDash(n.ulDNS), n.fStatic ? "static" : "dhcp",
                  active ? "yes" : "no"});
    }
    lprb_tools::WriteOut(ifs.empty() ? std::string("no interface is up and running\n")
                                     : t.Render());
    lprb_tools::WriteOut(fmt::format("DNS server: {}\n", dns == kNoDns ? "none" : Ipv4Text(dns)));
    return lprb_tools::kExitOk;
}

}  // namespace

Subcommand AddIfaces(CLI::App &app) {
    auto json = std::make_shared<bool>(false);
    CLI::App *sub = app.add_subcommand(
        "ifaces", "List the interfaces discovery uses (up and running, not loopback) and the DNS");
    sub->add_flag("-j,--json", *json, "Print JSON instead of a table");
    sub->footer(
        "CONFIG is static when the system's network configuration says so, else dhcp.\n"
        "At most 8 interfaces are listed.");
    return {sub, [json] { return RunIfaces(*json); }};
}

}  // namespace lprb_cli
