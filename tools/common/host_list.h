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

// What a record lacks for the list reader to take its line under `map`:
// for each of the first two fields that the reader would refuse, the
// member and what it needs ("ulField54 (field 1, a model number: not 0)").
// Empty when the line is taken.
std::vector<std::string> ListNeeds(const FieldMap &map, const LPRB_NASINFO &info);

// The key a host is kept under: its MAC text (field 0x7c) when that is a
// well-formed "xx:xx:xx:xx:xx:xx" (hex digits of either case, kept as
// lower case); nullopt for anything else, an empty text included. So no
// network text other than a MAC address becomes a key, and the list
// reader's "field3(field4)" key always ends in "(" + 17 MAC characters + ")".
std::optional<std::string> HostKey(const LPRB_NASINFO &info);
// True when the member holds no MAC text at all (an empty field 0x7c).
bool HasNoMac(const LPRB_NASINFO &info);

// Where an answer came from: the sender's IPv4 address (network byte order)
// and the arrival interface (index 0 and name "" when unknown).
struct Source {
    uint32_t addr = 0;
    int32_t ifIndex = 0;
    std::string ifName;
    // Two answers come from the same place when address and interface match.
    bool SamePlace(const Source &o) const { return addr == o.addr && ifIndex == o.ifIndex; }
    // "198.18.0.2 on eth0", "198.18.0.2" when the interface is unknown.
    std::string Describe() const;
};

// Distinct hosts by key, each with its line and the time it was last heard.
//
// A host heard in two query rounds (two answers at least `roundGap` apart)
// is established; one heard in a single round is new. At capacity a new
// host replaces the new host heard from longest ago; when every host is
// established, the new one is refused: a burst of hosts heard once (a flood
// of forged MACs) cannot push out the hosts that keep answering.
class HostTable {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxHosts = 4096;
    static constexpr Clock::duration kRoundGap = std::chrono::seconds(2);

    enum class Update { Added, Changed, Refreshed, Refused };

    // What else happened to the table while a record was stored.
    struct Outcome {
        bool evicted = false;   // a new host was dropped to make room
        bool conflict = false;  // the key answered from another place within the window
        Source previous;        // that other place (conflict only)
    };

    HostTable(size_t capacity, Clock::duration expire, Clock::duration roundGap = kRoundGap)
        : capacity_(capacity), expire_(expire), roundGap_(roundGap) {}

    // Stores or refreshes a host (found and evicted in constant time: a
    // flood of new MACs at capacity costs no walk of the table). With a
    // `source`, an answer for a known key from another address or interface
    // than its last one, less than `conflictWindow` after it, is a conflict:
    // the newer answer is kept and *outcome says so. Times are expected not
    // to go backwards.
    Update Record(const std::string &key, const std::string &line, Clock::time_point now,
                  bool *evicted = nullptr);
    Update Record(const std::string &key, const std::string &line, Clock::time_point now,
                  const Source *source, Clock::duration conflictWindow, Outcome *outcome);
    // Forgets hosts not heard from for the expiry time; returns how many.
    size_t Expire(Clock::time_point now);
    void Clear() {
        hosts_.clear();
        fresh_.clear();
        established_.clear();
    }

    bool Contains(const std::string &key) const { return hosts_.count(key) != 0; }
    // True when the host was heard in two rounds or more.
    bool Established(const std::string &key) const;
    size_t size() const { return hosts_.size(); }
    size_t established() const { return established_.size(); }
    bool empty() const { return hosts_.empty(); }
    // The list file's contents: every line followed by a line feed, in key order.
    std::string Contents() const;

private:
    struct Host {
        std::string line;
        Clock::time_point first;  // first heard (new hosts)
        Clock::time_point seen;
        bool established = false;
        std::optional<Source> source;
        std::list<std::string>::iterator order;  // its place in fresh_ or established_
    };
    std::list<std::string> &OrderOf(const Host &h) { return h.established ? established_ : fresh_; }

    size_t capacity_;
    Clock::duration expire_;
    Clock::duration roundGap_;
    std::map<std::string, Host> hosts_;
    std::list<std::string> fresh_;        // new hosts' keys, heard from longest ago first
    std::list<std::string> established_;  // established hosts' keys, the same order
};

// "600", "600s", "10m", "1h", "2d" and compounds of them, larger units
// first ("1h30m", "2d12h"), as seconds; nullopt when malformed, 0, or above
// 100 years.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace lanprobed
