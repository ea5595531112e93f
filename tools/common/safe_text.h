// Text that came from the network, made harmless for terminals and logs.
//
// Every byte sequence is shown as printable text: valid UTF-8 characters
// that are not controls pass unchanged; everything else is escaped, so no
// received text can move the cursor, start a terminal command, end a log
// line or pass for another message:
//   "\\"          a backslash itself;
//   "\xHH"        a C0 control (0x00-0x1f), DEL (0x7f), or a byte that is
//                 not part of valid UTF-8 (a stray 0x9b among them);
//   "\u00HH"      a C1 control, U+0080 to U+009F, written as valid UTF-8;
//   "\uHHHH"      a line or paragraph separator (U+2028, U+2029) or a
//                 bidirectional embedding, override or isolate
//                 (U+202A-U+202E, U+2066-U+2069), which reorder what follows.
// The escaped text holds no byte below 0x20, no 0x7f and only valid UTF-8.
//
// This is the one escaping of every text output of the tools, and this is
// where it is documented:
//  - tables, tab-separated lines (-H of scan, hosts and ifaces; a tab in a
//    text becomes "\x09", so it cannot split a cell), log lines and
//    messages: SafeText;
//  - the name=value words of watch: SafeWord, which is SafeText, in double
//    quotes when it is empty or holds a space or a double quote, which is
//    then written "\x22";
//  - JSON (--json of scan, watch and hosts, the daemon's exports): JSON
//    strings, where a byte that is not part of valid UTF-8 becomes U+FFFD,
//    since JSON text is UTF-8 and cannot carry it.
// Undoing the escapes gives back the bytes that came from the network.
#pragma once

#include <string>
#include <string_view>

namespace lprb_tools {

std::string SafeText(std::string_view text);

// SafeText as one word of a line of words (see above).
std::string SafeWord(std::string_view text);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF).
bool IsUtf8(std::string_view text);

// SafeText of a fixed-width text member: up to its first NUL, never past
// `width` bytes.
std::string SafeText(const char *text, size_t width);

}  // namespace lprb_tools
