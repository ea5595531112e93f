// Command-line checks the tools share: number options that say whether a
// text is no number at all or a number out of range, the nearest word for a
// misspelt one, and the tools' one line for what CLI11 itself refuses.
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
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

// A decimal number from min to max, fractions allowed ("0.5", "10").
inline CLI::Validator DecimalIn(double min, double max) {
    auto shown = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        return std::string(text);
    };
    return CLI::Validator(
        [min, max, shown](std::string &text) -> std::string {
            // Digits with at most one point, after an optional sign: no
            // exponents, hex, "inf" or "nan".
            const size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
            const std::string_view body = std::string_view(text).substr(sign);
            const size_t point = body.find('.');
            const bool digits = body.find_first_not_of("0123456789.") == std::string_view::npos &&
                                body.find_first_of("0123456789") != std::string_view::npos &&
                                (point == std::string_view::npos ||
                                 body.find('.', point + 1) == std::string_view::npos);
            if (!digits) return "\"" + text + "\" is not a number";
            const double v = std::strtod(text.c_str(), nullptr);
            if (!std::isfinite(v) || v < min || v > max)
                return text + " is out of range: " + shown(min) + " to " + shown(max);
            return {};
        },
        "in [" + shown(min) + " - " + shown(max) + "]");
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

// The line for a usage error that CLI11 found, in the tools' words, for the
// command app (the subcommand or the program) that was parsed. A word that
// no option takes is named first, also where CLI11 would rather say that a
// required option is missing: "--recrd x" means --record, not its absence.
// A misspelt long option is told the nearest long one.
inline std::string UsageLine(const CLI::ParseError &e, const CLI::App &app) {
    std::string what = e.what();
    what.resize(std::min(what.size(), what.find('\n')));
    const bool extras = dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr;
    const bool required = dynamic_cast<const CLI::RequiredError *>(&e) != nullptr;
    // A command that falls through leaves the words it does not take to
    // the program's app.
    const CLI::App *root = &app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    const std::vector<std::string> left = root->remaining(true);
    if ((extras || required) && !left.empty()) {
        const std::string &word = left.front();
        if (word.size() < 2 || word[0] != '-') return "unexpected argument \"" + word + "\"";
        const std::string name = word.substr(0, word.find('='));
        std::vector<std::string> names;
        for (const CLI::Option *o : app.get_options())
            for (const std::string &l : o->get_lnames()) names.push_back("--" + l);
        const std::string near = name.rfind("--", 0) == 0 ? Nearest(name, names) : std::string();
        if (near.empty()) return "unknown option \"" + name + "\"";
        return "unknown option \"" + name + "\"; did you mean \"" + near + "\"?";
    }
    // "--port: 1 required UINT:in [1 - 65535] missing": the option's value
    // is missing.
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
        const size_t colon = what.find(": ");
        if (colon != std::string::npos && what.size() > 8 &&
            what.compare(what.size() - 8, 8, " missing") == 0)
            return what.substr(0, colon) + " needs a value";
    }
    // A flag given a value it cannot take: "Could not convert: --json = maybe".
    if (dynamic_cast<const CLI::ConversionError *>(&e) != nullptr) {
        constexpr std::string_view lead = "Could not convert: ";
        const size_t equals = what.find(" = ");
        if (what.rfind(lead, 0) == 0 && equals != std::string::npos)
            return what.substr(lead.size(), equals - lead.size()) + ": \"" +
                   what.substr(equals + 3) + "\" is not true or false";
    }
    return what;
}

}  // namespace lprb_tools
