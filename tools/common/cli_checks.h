// Command-line checks the tools share: number options that say whether a
// text is no number at all or a number out of range, and the nearest word
// for a misspelt one.
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace lprb_tools {

// A whole number from min to max ("-3" is a number, out of range).
inline CLI::Validator NumberIn(long long min, long long max) {
    return CLI::Validator(
        [min, max](std::string &text) -> std::string {
            const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
            if (text.size() == digits ||
                text.find_first_not_of("0123456789", digits) != std::string::npos)
                return "\"" + text + "\" is not a number";
            errno = 0;
            const long long v = std::strtoll(text.c_str(), nullptr, 10);
            if (errno != 0 || v < min || v > max)
                return text + " is out of range: " + std::to_string(min) + " to " +
                       std::to_string(max);
            return {};
        },
        "in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

// Edit distance (insertions, deletions, substitutions) between two words.
inline size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The candidate nearest to word (at most 2 edits away, or one that it
// begins), or empty.
inline std::string Nearest(std::string_view word, const std::vector<std::string> &candidates) {
    std::string best;
    size_t bestDistance = 3;
    for (const std::string &c : candidates) {
        const size_t d = c.rfind(word, 0) == 0 && !word.empty() ? 1 : EditDistance(word, c);
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    }
    return best;
}

}  // namespace lprb_tools
