// The daemon's host table and the lines of the host list file.
//
// Every line holds the comma-separated fields named by a field map, one
// host record member per field. The first five fields are what the list
// reader takes: a non-zero number, a number of at least 240, the two texts
// that make the entry's key "field3(field4)" and its value (field 4), and a
// fifth field it does not read. Texts never carry a comma, CR or LF into a
// line: such characters are replaced, so one record is always one line with
// exactly as many fields as the map names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lanprobe.h"

namespace lanprobed {

// One host record member that a list field can show.
struct Member {
    enum class Kind { Text, U32, U64 };
    std::string name;
    Kind kind = Kind::Text;
    size_t offset = 0;  // in LPRB_NASINFO
    size_t size = 0;    // text: the member's width in bytes
};

// The text and integer members of LPRB_NASINFO by name ("szField11",
// "ulFieldA4", ...); array members and reserved space are not listed.
std::optional<Member> FindMember(std::string_view name);
std::vector<std::string> MemberNames();

// Fields of a list line, in order. At least kMinFields.
class FieldMap {
public:
    static constexpr size_t kMinFields = 5;
    static constexpr std::string_view kDefault =
        "ulField54,ulFieldA4,szField11,szMacAddr,szField19";

    // Parses "name,name,..." (white space around names allowed). On failure
    // returns nullopt and says why in *error.
    static std::optional<FieldMap> Parse(std::string_view text, std::string *error);
    static FieldMap Default();

    const std::vector<Member> &members() const { return members_; }
    std::string Describe() const;

private:
    std::vector<Member> members_;
};

// Replacement for characters that would split a line or a field.
inline constexpr char kReplacement = '_';

// The text of one member as it goes into a line: integers in decimal, texts
// up to their NUL (bounded by the member width) with ',', CR and LF replaced.
std::string RenderMember(const Member &member, const LPRB_NASINFO &info);
// The whole line, without its line feed.
std::string RenderLine(const FieldMap &map, const LPRB_NASINFO &info);

// Why the list reader would refuse a line, or nullopt when it takes it.
// Applies the reader's rules: after trimming, at least five comma-separated
// fields; field 1 reads (strtol, base 10) as non-zero; field 2 as >= 240.
std::optional<std::string> ReaderRefusal(std::string_view line);

// The key a host is kept under: its MAC text (field 0x7c), bounded by the
// member width. Empty when the record names no MAC address.
std::string HostKey(const LPRB_NASINFO &info);

// Distinct hosts by key, each with its line and the time it was last heard.
class HostTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxHosts = 4096;

    enum class Update { Added, Changed, Refreshed };

    HostTable(size_t capacity, Clock::duration expire) : capacity_(capacity), expire_(expire) {}

    // Stores or refreshes a host. At capacity, a new host replaces the one
    // heard from longest ago (found in constant time: a flood of new MACs at
    // capacity costs no walk of the table). *evicted (when given) tells
    // whether one was. Times are expected not to go backwards.
    Update Record(const std::string &key, const std::string &line, Clock::time_point now,
                  bool *evicted = nullptr);
    // Forgets hosts not heard from for the expiry time; returns how many.
    size_t Expire(Clock::time_point now);
    void Clear() {
        hosts_.clear();
        order_.clear();
    }

    size_t size() const { return hosts_.size(); }
    bool empty() const { return hosts_.empty(); }
    bool Contains(const std::string &key) const { return hosts_.count(key) != 0; }
    // The list file's contents: every line followed by a line feed, in key order.
    std::string Contents() const;

private:
    struct Host {
        std::string line;
        Clock::time_point seen;
        std::list<std::string>::iterator order;  // its place in order_
    };
    size_t capacity_;
    Clock::duration expire_;
    std::map<std::string, Host> hosts_;
    std::list<std::string> order_;  // keys, heard from longest ago first
};

// "600", "600s", "10m", "1h", "2d" as seconds; nullopt when malformed or 0.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace lanprobed
