// ifaces: the interfaces the library would send from, what the network
// configuration files say about each, the kernel's default routes, and the
// machine's DNS.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "json_text.h"
#include "commands.h"
#include "errors.h"
#include "liblog.h"
#include "net.h"
#include "output.h"
#include "table.h"

namespace lprb_cli {

namespace {

constexpr uint32_t kNoDns = 0xFFFFFFFFu;

// The files the library reads an interface's configuration from.
constexpr const char *kKeyfileDir = "/etc/NetworkManager/system-connections";
constexpr const char *kIfcfgDir = "/etc/sysconfig/network-scripts";
constexpr const char *kIfupdownFile = "/etc/network/interfaces";
constexpr const char *kRouteFile = "/proc/net/route";

std::string AddrOrDash(uint32_t a) { return a == 0 ? "-" : Ipv4Text(a); }

std::string_view Trim(std::string_view s) {
    const char *ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The value of the first "key=value" line with this key, without blanks
// around it and without a pair of double quotes; nullopt when no line has
// the key or the file cannot be read. Comment lines start with '#'.
std::optional<std::string> KeyValue(const std::string &path, std::string_view key) {
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        std::string_view l = Trim(line);
        if (l.empty() || l.front() == '#') continue;
        size_t eq = l.find('=');
        if (Trim(l.substr(0, eq)) != key) continue;
        std::string_view v = eq == std::string_view::npos ? "" : Trim(l.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

bool IsDirectory(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

bool ParseMac(std::string_view text, unsigned char mac[6]) {
    unsigned v[6];
    char tail = 0;
    std::string s(text);
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(v[i] & 0xff);
    return true;
}

// The method a NetworkManager keyfile gives the interface with this
// hardware address ("" when the file names none), as the first "method" key
// of the file, the one the library reads; nullopt when no keyfile matches.
std::optional<std::string> KeyfileMethod(const LPRB_NETIF &nif) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(kKeyfileDir));
    if (!dir) return std::nullopt;
    std::optional<std::string> method;
    while (dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = std::string(kKeyfileDir) + "/" + name;
        if (!IsRegularFile(path)) continue;
        auto mac = KeyValue(path, "mac-address");
        unsigned char bytes[6];
        if (!mac || !ParseMac(*mac, bytes) || std::memcmp(bytes, nif.rgbMac, 6) != 0) continue;
        // Later keyfiles stand over earlier ones, as in the library.
        method = Lower(KeyValue(path, "method").value_or(""));
    }
    return method;
}

// The BOOTPROTO of the interface's ifcfg file under either of the names the
// library tries ("" when the file has none); nullopt without such a file.
std::optional<std::string> IfcfgMethod(const LPRB_NETIF &nif) {
    char second[4096];
    std::snprintf(second, sizeof second, "%s/ifcfg-%s-%2x:%2x:%2x:%2x:%2x:%2x", kIfcfgDir,
                  nif.szName, nif.rgbMac[0], nif.rgbMac[1], nif.rgbMac[2], nif.rgbMac[3],
                  nif.rgbMac[4], nif.rgbMac[5]);
    for (const std::string &path :
         {std::string(kIfcfgDir) + "/ifcfg-" + nif.szName, std::string(second)}) {
        if (!IsRegularFile(path)) continue;
        return Lower(KeyValue(path, "BOOTPROTO").value_or(""));
    }
    return std::nullopt;
}

// The method of the interface's stanza in /etc/network/interfaces, the
// IPv4 one first; nullopt when no stanza names the interface.
std::optional<std::string> IfupdownMethod(const LPRB_NETIF &nif) {
    std::ifstream in(kIfupdownFile);
    std::string line;
    std::optional<std::string> method;
    while (in && std::getline(in, line)) {
        std::istringstream words(line);
        std::string kw, name, family, m;
        words >> kw >> name >> family >> m;
        if (kw != "iface" || name != nif.szName) continue;
        if (!method || family == "inet") method = Lower(m);
        if (family == "inet") break;
    }
    return method;
}

// What the interface's configuration says, in one word: "static" as the
// library reads it, "dhcp" where a source asks for DHCP, another source's
// own method word (such as "manual"), or "unknown" where none of the
// sources the library reads names the interface (systemd-networkd and
// netplan setups among them).
std::string ConfigSource(const LPRB_NETIF &nif) {
    if (nif.fStatic != 0) return "static";
    // The library reads ifcfg files where their directory exists, and
    // /etc/network/interfaces only where it does not; a later source
    // stands over an earlier one.
    std::optional<std::string> keyfile = KeyfileMethod(nif);
    if (keyfile && *keyfile == "auto") keyfile = "dhcp";
    std::optional<std::string> other =
        IsDirectory(kIfcfgDir) ? IfcfgMethod(nif) : IfupdownMethod(nif);
    if (other && *other == "bootp") other = "dhcp";
    for (const auto &m : {other, keyfile})
        if (m && !m->empty()) return *m;
    return "unknown";
}

// Each interface's default route in the kernel's main table: the gateway
// of the one with the lowest metric (0 for a route without a gateway).
std::map<std::string, uint32_t> DefaultRoutes() {
    constexpr unsigned kRouteUp = 0x1;
    std::map<std::string, std::pair<uint32_t, unsigned long>> best;
    std::ifstream in(kRouteFile);
    std::string line;
    std::getline(in, line);  // the column names
    while (in && std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
        // The kernel prints the addresses as the 32-bit words it stores,
        // in network byte order, so they read back as they were.
        auto hex = [](const std::string &t) { return std::strtoul(t.c_str(), nullptr, 16); };
        if (hex(dest) != 0 || hex(mask) != 0 || (hex(flags) & kRouteUp) == 0) continue;
        const uint32_t g = static_cast<uint32_t>(hex(gw));
        const unsigned long metricValue = std::strtoul(metric.c_str(), nullptr, 10);
        auto it = best.find(iface);
        if (it == best.end() || metricValue < it->second.second) best[iface] = {g, metricValue};
    }
    std::map<std::string, uint32_t> out;
    for (const auto &[name, route] : best) out[name] = route.first;
    return out;
}

struct IfacesOptions {
    bool json = false;
    bool noHeader = false;
};

int RunIfaces(const IfacesOptions &o) {
    if (o.json && o.noHeader)
        throw lprb_tools::UsageError("--no-header applies to the table, not to --json");
    lprb_tools::LibLog::Get().Clear();
    std::vector<LPRB_NETIF> ifs = Interfaces();
    const uint32_t dns = gulDNS;
    const std::map<std::string, uint32_t> routes = DefaultRoutes();
    auto routeOf = [&](const LPRB_NETIF &n) -> std::optional<uint32_t> {
        auto it = routes.find(n.szName);
        if (it == routes.end()) return std::nullopt;
        return it->second;
    };
    if (o.json) {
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
            auto route = routeOf(n);
            j["route"] = !route || *route == 0 ? nullptr : nlohmann::ordered_json(Ipv4Text(*route));
            j["dns"] = n.ulDNS == 0 ? nullptr : nlohmann::ordered_json(Ipv4Text(n.ulDNS));
            j["static"] = n.fStatic != 0;
            j["config"] = ConfigSource(n);
            j["active"] = n.fActive != 0;
            list.push_back(std::move(j));
        }
        nlohmann::ordered_json doc;
        doc["interfaces"] = std::move(list);
        doc["dns"] = dns == kNoDns ? nullptr : nlohmann::ordered_json(Ipv4Text(dns));
        lprb_tools::WriteOut(lprb_tools::DumpJson(doc, 2) +
                             "\n");
        return lprb_tools::kExitOk;
    }
    Table t;
    if (!o.noHeader)
        t.AddRow({"NAME", "MAC", "ADDRESS", "NETMASK", "BROADCAST", "GATEWAY", "DNS", "CONFIG",
                  "ACTIVE"});
    for (const LPRB_NETIF &n : ifs) {
        bool active = n.fActive != 0;
        std::string gateway = AddrOrDash(n.ulGateway);
        if (auto route = routeOf(n); n.ulGateway == 0 && route && *route != 0)
            gateway = Ipv4Text(*route) + " (route)";
        t.AddRow({n.szName, MacText(n.rgbMac), active ? Ipv4Text(n.ulIP) : "-",
                  active ? Ipv4Text(n.ulMask) : "-", active ? Ipv4Text(n.ulBroadCast) : "-",
                  gateway, AddrOrDash(n.ulDNS), ConfigSource(n), active ? "yes" : "no"});
    }
    if (o.noHeader) {
        // Rows only, for scripts; the notes go to stderr.
        lprb_tools::WriteOut(t.RenderTabs());
        if (ifs.empty()) std::fprintf(stderr, "lanprobe ifaces: no interface is up and running\n");
        return lprb_tools::kExitOk;
    }
    lprb_tools::WriteOut(ifs.empty() ? std::string("no interface is up and running\n")
                                     : t.Render());
    lprb_tools::WriteOut(fmt::format("DNS server: {}\n", dns == kNoDns ? "none" : Ipv4Text(dns)));
    return lprb_tools::kExitOk;
}

}  // namespace

Subcommand AddIfaces(CLI::App &app) {
    auto o = std::make_shared<IfacesOptions>();
    CLI::App *sub = app.add_subcommand(
        "ifaces", "List the interfaces discovery uses (up and running, not loopback) and the DNS");
    sub->add_flag("-j,--json", o->json, "Print JSON instead of a table");
    sub->add_flag("-H,--no-header", o->noHeader,
                  "Print the rows as tab-separated lines, without the header and the DNS line");
    sub->footer(
        "GATEWAY and DNS are what the network configuration files give; where they give no\n"
        "gateway, the kernel's default route through the interface is shown, marked (route).\n"
        "CONFIG is static or dhcp as those files say, another method word they give\n"
        "(such as manual), or unknown where none of them names the interface.\n"
        "At most 8 interfaces are listed.\n"
        "Exit status: 0 success (also when no interface is up), 1 failure, 2 bad usage.");
    return {sub, [o] { return RunIfaces(*o); }};
}

}  // namespace lprb_cli
