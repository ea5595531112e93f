// scramble / unscramble: the library's reversible text scrambler. It keeps
// text out of plain sight; it is not encryption.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "io.h"
#include "lanprobe.h"
#include "output.h"

namespace lprb_cli {

namespace {

using lprb_tools::ToolError;

// A multiple of 8 (8 * 4095), so rounding a permitted text up to whole blocks of 8, as RunScramble
// does for its buffer, does not go past it.
constexpr size_t kMaxText = 32760;  // longest text the scrambler takes
constexpr size_t kMaxScrambled = 2 * kMaxText;

// The argument, or stdin without its final newline.
std::string Input(const std::vector<std::string> &args, size_t maxBytes) {
    if (!args.empty()) {
        std::string s;
        for (const auto &a : args) {
            // No space is added while s is still empty, so leading empty arguments vanish: "" "a"
            // gives "a", while "a" "" gives "a ".
            if (!s.empty()) s += ' ';
            s += a;
        }
        return s;
    }
    // The two extra bytes leave room for a CR LF ending, so a text of exactly maxBytes still fits
    // once the ending is stripped.
    std::string s = lprb_tools::ReadInput("-", maxBytes + 2);
    // One line ending goes, LF before CR; "a\n\n" keeps its first newline.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

void PrintLine(const char *data, size_t n) {
    std::string out(data, n);
    out += '\n';
    lprb_tools::WriteOut(out);
}

int RunScramble(const std::vector<std::string> &args) {
    std::string text = Input(args, kMaxText);
    // MatrixEncode gets a bare pointer and no length, so a NUL inside the text could not be told
    // from its end.
    if (text.find('\0') != std::string::npos) throw ToolError("the text contains a NUL byte");
    if (text.size() > kMaxText)
        throw ToolError(
            fmt::format("text of {} bytes, at most {} can be scrambled", text.size(), kMaxText));
    // Two output characters for each byte after rounding up to a multiple of 8, plus a terminating
    // NUL: 5 bytes round to 8 and need 17, an empty text needs 1.
    std::vector<char> out(2 * ((text.size() + 7) / 8 * 8) + 1, '\0');
    int32_t n = MatrixEncode(text.c_str(), out.data());
    if (n < 0) throw ToolError("the scrambler failed (out of memory?)");
    PrintLine(out.data(), static_cast<size_t>(n));
    return lprb_tools::kExitOk;
}

int RunUnscramble(const std::vector<std::string> &args) {
    std::string text = Input(args, kMaxScrambled);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // NUL is tested first because strchr also finds the terminator of mapd2c and would accept
        // it as part of the alphabet.
        if (c == '\0' || std::strchr(mapd2c, c) == nullptr)
            throw ToolError(fmt::format(
                "not a scrambled text: {} at offset {} is not in its "
                "alphabet",
                (c >= 0x21 && c < 0x7f) ? fmt::format("'{}'", c)
                                        : fmt::format("byte 0x{:02x}", static_cast<uint8_t>(c)),
                i));
    }
    // Empty input passes this check, since 0 is a multiple of 16, and is decoded into a one-byte
    // buffer.
    if (text.size() % 16 != 0)
        throw ToolError(fmt::format(
            "not a scrambled text: {} characters, a scrambled text has a multiple of 16",
            text.size()));
    // Two characters make one byte: 32 characters need 16 bytes and the NUL.
    std::vector<char> out(text.size() / 2 + 1, '\0');
    int32_t n = MatrixDecode(text.c_str(), out.data());
    if (n < 0) throw ToolError("the scrambler failed (out of memory?)");
    PrintLine(out.data(), static_cast<size_t>(n));
    return lprb_tools::kExitOk;
}

}  // namespace

Subcommand AddScramble(CLI::App &app) {
    // Parsing fills the vector after this function has returned; the shared pointer captured by
    // the callback keeps it alive until the command runs.
    auto args = std::make_shared<std::vector<std::string>>();
    CLI::App *sub = app.add_subcommand(
        "scramble", "Scramble a text with the library's matrix codec (not encryption)");
    sub->add_option("text", *args, "The text (default: stdin without its final newline)");
    return {sub, [args] { return RunScramble(*args); }};
}

Subcommand AddUnscramble(CLI::App &app) {
    auto args = std::make_shared<std::vector<std::string>>();
    CLI::App *sub = app.add_subcommand("unscramble", "Turn a scrambled text back into the text");
    sub->add_option("text", *args, "The scrambled text (default: stdin)");
    return {sub, [args] { return RunUnscramble(*args); }};
}

}  // namespace lprb_cli
