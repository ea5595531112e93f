#include "table.h"

#include <algorithm>

#include "safe_text.h"

namespace lprb_cli {

namespace {

// Counted in code points, with the "..." of a cut cell included.
constexpr size_t kMaxCell = 40;

// UTF-8 bytes after the first of a character have the form 10xxxxxx; skipping them counts code
// points, so a two-byte letter counts once.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Cells come from the network: control characters and invalid UTF-8 are
// escaped before they reach the terminal, and very long texts are cut.
std::string Clean(const std::string &raw, size_t *width) {
    const std::string s = lprb_tools::SafeText(raw);
    std::string out;
    size_t w = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!IsContinuation(c)) {
            // At 37 characters the rest decides: 40 in all leave 3 and stay whole, 41 leave 4 and
            // become 37 plus "...". With 3 bytes or fewer left there cannot be more than 3
            // characters, so counting is skipped.
            if (w == kMaxCell - 3 && s.size() - i > 3) {
                size_t rest = 0;
                for (size_t k = i; k < s.size(); ++k)
                    if (!IsContinuation(static_cast<unsigned char>(s[k]))) ++rest;
                if (rest > 3) {
                    out += "...";
                    w += 3;
                    break;
                }
            }
            ++w;
        }
        out += static_cast<char>(c);
    }
    *width = w;
    return out;
}

}  // namespace

std::string Table::TabsLine(const std::vector<std::string> &row) {
    std::string out;
    for (size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += '\t';
        out += lprb_tools::SafeText(row[c]);  // a tab in a text is "\x09"
    }
    out += '\n';
    return out;
}

std::string Table::RenderTabs() const {
    std::string out;
    for (const auto &row : rows_) out += TabsLine(row);
    return out;
}

void PaddedRows::Measure(const std::vector<std::string> &row) {
    for (size_t c = 0; c < row.size(); ++c) {
        size_t w = 0;
        (void)Clean(row[c], &w);
        if (widths_.size() <= c) widths_.push_back(0);
        widths_[c] = std::max(widths_[c], w);
    }
}

std::string PaddedRows::Line(const std::vector<std::string> &row) const {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
        size_t w = 0;
        line += Clean(row[c], &w);
        // A cell wider than its column, or in a column that was not measured, uses its own width;
        // otherwise the unsigned width - w below would wrap around.
        const size_t width = c < widths_.size() ? std::max(widths_[c], w) : w;
        if (c + 1 < row.size()) line.append(width - w + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    return line;
}

std::string Table::Render() const {
    PaddedRows padded;
    for (const auto &row : rows_) padded.Measure(row);
    std::string out;
    for (const auto &row : rows_) out += padded.Line(row);
    return out;
}

}  // namespace lprb_cli
