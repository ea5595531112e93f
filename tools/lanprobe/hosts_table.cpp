#include "hosts_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "io.h"
#include "json_text.h"
#include "record.h"
#include "safe_text.h"

namespace lanprobe_hosts {
namespace {

using json = nlohmann::ordered_json;

constexpr size_t kMaxExport = 64u << 20;  // 4096 hosts take a few MiB

// The whole file, or nullopt with errno set (EFBIG when it is too large).
std::optional<std::string> ReadAll(const std::string &path) {
    lprb_tools::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        if (text.size() + static_cast<size_t>(n) > kMaxExport) {
            errno = EFBIG;
            return std::nullopt;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

// A text member (a string, or {"bytes": S} for a text that is not UTF-8)
// as its bytes; "" when absent or malformed.
std::string Text(const json &obj, const char *key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::string();
    try {
        return lprb_tools::TextBytes(nlohmann::json(*it), key);
    } catch (const lprb_tools::RecordError &) {
        return std::string();
    }
}

long long Number(const json &obj, const char *key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_number_integer() ? it->get<long long>() : -1;
}

std::string Age(long long seconds) {
    if (seconds < 0) return "-";
    if (seconds < 120) return std::to_string(seconds) + "s ago";
    if (seconds < 7200) return std::to_string(seconds / 60) + "m ago";
    if (seconds < 172800) return std::to_string(seconds / 3600) + "h ago";
    return std::to_string(seconds / 86400) + "d ago";
}

// Characters shown, for the escaped (valid UTF-8) text.
size_t Width(const std::string &text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    }));
}

void PrintTable(const json &hosts, std::FILE *out, std::time_t now, bool noHeader) {
    std::vector<std::vector<std::string>> rows = {
        {"MAC", "NAME", "ADDRESS", "MODEL", "INTERFACE", "LAST SEEN"}};
    for (const json &h : hosts) {
        if (!h.is_object()) continue;
        const json record = h.contains("record") && h["record"].is_object() ? h["record"] : json();
        const long long seen = Number(h, "last_seen");
        rows.push_back({Text(h, "mac"), record.is_object() ? Text(record, "szField11") : "",
                        Text(h, "address"), record.is_object() ? Text(record, "szField50") : "",
                        Text(h, "interface"), seen < 0 ? "-" : Age(std::max(0LL, now - seen))});
    }
    // Every cell came from the network: escaped before it is measured.
    std::vector<size_t> widths(rows[0].size(), 0);
    for (auto &row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            row[c] = lprb_tools::SafeText(row[c].empty() ? "-" : row[c]);
            widths[c] = std::max(widths[c], Width(row[c]));
        }
    if (noHeader) {
        for (size_t r = 1; r < rows.size(); ++r) {
            std::string line;
            for (size_t c = 0; c < rows[r].size(); ++c) line += (c > 0 ? "\t" : "") + rows[r][c];
            std::fprintf(out, "%s\n", line.c_str());
        }
        return;
    }
    for (const auto &row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line.append(widths[c] - Width(row[c]) + 2, ' ');
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
    const size_t n = rows.size() - 1;
    std::fprintf(out, "%zu host%s\n", n, n == 1 ? "" : "s");
}

}  // namespace

int ShowDaemonTable(const std::string &path, bool asJson, std::FILE *out, std::FILE *err,
                    std::time_t now, bool noHeader) {
    const std::optional<std::string> text = ReadAll(path);
    if (!text) {
        if (errno == ENOENT)
            std::fprintf(err,
                         "lanprobe hosts: lanprobed's table %s does not exist: is lanprobed "
                         "running, with --json-file there? (--refresh asks the network instead)\n",
                         path.c_str());
        else
            std::fprintf(err, "lanprobe hosts: cannot read lanprobed's table %s: %s\n",
                         path.c_str(), std::strerror(errno));
        return 1;
    }
    const json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("hosts") ||
        !doc["hosts"].is_array()) {
        std::fprintf(err, "lanprobe hosts: %s is not lanprobed's JSON table\n", path.c_str());
        return 1;
    }
    const json &hosts = doc["hosts"];
    if (asJson) {
        const json shown = {{"count", hosts.size()}, {"hosts", hosts}};
        std::fprintf(out, "%s\n",
                     lprb_tools::DumpJson(shown, 2).c_str());
    } else {
        PrintTable(hosts, out, now, noHeader);
    }
    return 0;
}

}  // namespace lanprobe_hosts
