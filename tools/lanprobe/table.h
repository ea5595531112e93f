// A plain text table: columns padded to their widest cell, two spaces apart;
// or, for scripts, one line per row with its cells separated by tabs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lprb_cli {

// The rows of a padded table written one at a time, none of them kept: every
// row is measured first (Measure), then each is made again and written
// (Line). Lines are those Table::Render() makes of the same rows.
class PaddedRows {
public:
    void Measure(const std::vector<std::string> &row);
    std::string Line(const std::vector<std::string> &row) const;

private:
    std::vector<size_t> widths_;
};

class Table {
public:
    void AddRow(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string Render() const;
    // Cells whole (not cut), escaped as every text output is (SafeText: a
    // tab in a text is "\x09").
    std::string RenderTabs() const;
    // One row as RenderTabs writes it, newline included.
    static std::string TabsLine(const std::vector<std::string> &row);

private:
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace lprb_cli
