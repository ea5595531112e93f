// The lines of the host list file and the keys of its hosts.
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

// Where an answer came from: the sender's IPv4 address (network byte order)
// and the arrival interface (index 0 and name "" when unknown).
struct Source {
    uint32_t addr = 0;
    int32_t ifIndex = 0;
    std::string ifName;
    // "198.18.0.2 on eth0", "198.18.0.2" when the interface is unknown.
    std::string Describe() const;
};

// "600", "600s", "10m", "1h", "2d" and compounds of them, larger units
// first ("1h30m", "2d12h"), as seconds; nullopt when malformed, 0, or above
// 100 years.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace lanprobed
