#include "host_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "record.h"  // the tools' member table of LPRB_NASINFO

namespace lanprobed {
namespace {

std::string_view Trim(std::string_view s) {
    const char *ws = " \t\n\r\f\v";
    const size_t first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

// strtol with base 10 on a field, as the list reader reads it.
long ReadNumber(std::string_view field) {
    const std::string copy(field);
    return std::strtol(copy.c_str(), nullptr, 10);
}

std::string TextOf(const char *text, size_t width) {
    return std::string(text, strnlen(text, width));
}

}  // namespace

std::optional<Member> FindMember(std::string_view name) {
    const lprb_tools::Member *m = lprb_tools::FindMember(name);
    if (m == nullptr) return std::nullopt;
    switch (m->kind) {
        case lprb_tools::MemberKind::kText:
            return Member{std::string(m->name), Member::Kind::Text, m->offset, m->size};
        case lprb_tools::MemberKind::kU32:
            return Member{std::string(m->name), Member::Kind::U32, m->offset, m->size};
        case lprb_tools::MemberKind::kU64:
            return Member{std::string(m->name), Member::Kind::U64, m->offset, m->size};
        case lprb_tools::MemberKind::kServices:
        case lprb_tools::MemberKind::kArray:
        case lprb_tools::MemberKind::kReserved:
            return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> MemberNames() {
    std::vector<std::string> names;
    for (const lprb_tools::Member &m : lprb_tools::kMembers) {
        if (FindMember(m.name)) names.emplace_back(m.name);
    }
    return names;
}

std::optional<FieldMap> FieldMap::Parse(std::string_view text, std::string *error) {
    FieldMap map;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view name = Trim(text.substr(start, comma - start));
        if (name.empty()) {
            *error = "empty member name in the field list";
            return std::nullopt;
        }
        std::optional<Member> member = FindMember(name);
        if (!member) {
            *error = "unknown host record member \"" + std::string(name) + "\"";
            return std::nullopt;
        }
        map.members_.push_back(*member);
        start = comma + 1;
    }
    if (map.members_.size() < kMinFields) {
        *error = "the field list names " + std::to_string(map.members_.size()) +
                 " members; a list line needs at least " + std::to_string(kMinFields);
        return std::nullopt;
    }
    return map;
}

FieldMap FieldMap::Default() {
    std::string error;
    std::optional<FieldMap> map = Parse(kDefault, &error);
    return map ? *map : FieldMap{};  // kDefault always parses (tested)
}

std::string FieldMap::Describe() const {
    std::string out;
    for (const Member &m : members_) {
        if (!out.empty()) out += ',';
        out += m.name;
    }
    return out;
}

std::string RenderMember(const Member &member, const LPRB_NASINFO &info) {
    const auto *base = reinterpret_cast<const unsigned char *>(&info) + member.offset;
    switch (member.kind) {
        case Member::Kind::Text: {
            std::string text = TextOf(reinterpret_cast<const char *>(base), member.size);
            for (char &c : text) {
                if (c == ',' || c == '\n' || c == '\r') c = kReplacement;
            }
            return text;
        }
        case Member::Kind::U32: {
            uint32_t v = 0;
            std::memcpy(&v, base, sizeof v);
            return std::to_string(v);
        }
        case Member::Kind::U64: {
            uint64_t v = 0;
            std::memcpy(&v, base, sizeof v);
            return std::to_string(v);
        }
    }
    return {};
}

std::string RenderLine(const FieldMap &map, const LPRB_NASINFO &info) {
    std::string line;
    const std::vector<Member> &members = map.members();
    for (size_t i = 0; i < members.size(); ++i) {
        if (i != 0) line += ',';
        line += RenderMember(members[i], info);
    }
    return line;
}

std::optional<std::string> ReaderRefusal(std::string_view line) {
    const std::string_view trimmed = Trim(line);
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t comma = trimmed.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(trimmed.substr(start));
            break;
        }
        fields.push_back(trimmed.substr(start, comma - start));
        start = comma + 1;
    }
    if (fields.size() < FieldMap::kMinFields) return "fewer than 5 fields";
    if (ReadNumber(fields[0]) == 0) return "field 1 (model number) reads as 0";
    if (ReadNumber(fields[1]) < 240) return "field 2 reads below 240";
    return std::nullopt;
}

std::vector<std::string> ListNeeds(const FieldMap &map, const LPRB_NASINFO &info) {
    std::vector<std::string> needs;
    const std::vector<Member> &members = map.members();
    if (!members.empty() && ReadNumber(RenderMember(members[0], info)) == 0)
        needs.push_back(members[0].name + " (field 1, a model number: not 0)");
    if (members.size() > 1 && ReadNumber(RenderMember(members[1], info)) < 240)
        needs.push_back(members[1].name + " (field 2: at least 240)");
    return needs;
}

std::optional<std::string> HostKey(const LPRB_NASINFO &info) {
    static constexpr size_t kMacText = 17;  // "xx:xx:xx:xx:xx:xx"
    const std::string text = TextOf(info.szMacAddr, sizeof info.szMacAddr);
    if (text.size() != kMacText) return std::nullopt;
    std::string key = text;
    for (size_t i = 0; i < kMacText; ++i) {
        char &c = key[i];
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    return key;
}

std::string Source::Describe() const {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = addr;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    std::string out = text;
    if (!ifName.empty())
        out += " on " + ifName;
    else if (ifIndex != 0)
        out += " on interface " + std::to_string(ifIndex);
    return out;
}

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
    text = Trim(text);
    if (text.empty()) return std::nullopt;
    // Parts of a number and a unit, larger units first ("1h30m", "2d12h");
    // a bare number is seconds and stands alone.
    constexpr long long kMaxSeconds = 100LL * 365 * 86400;
    long long total = 0;
    long long lastUnit = 0;
    while (!text.empty()) {
        size_t digits = 0;
        long long value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            if (digits == 12) return std::nullopt;
            value = value * 10 + (text[digits] - '0');
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        long long unit = 0;
        if (digits == text.size()) {
            if (lastUnit != 0) return std::nullopt;  // "1h30": a unit is needed
            unit = 1;
        } else {
            switch (text[digits]) {
                case 's':
                    unit = 1;
                    break;
                case 'm':
                    unit = 60;
                    break;
                case 'h':
                    unit = 3600;
                    break;
                case 'd':
                    unit = 86400;
                    break;
                default:
                    return std::nullopt;
            }
            ++digits;
            if (lastUnit != 0 && unit >= lastUnit) return std::nullopt;  // "30m1h", "1m1m"
            lastUnit = unit;
        }
        total += value * unit;
        if (total > kMaxSeconds) return std::nullopt;
        text.remove_prefix(digits);
    }
    if (total <= 0) return std::nullopt;
    return std::chrono::seconds(total);
}

}  // namespace lanprobed
