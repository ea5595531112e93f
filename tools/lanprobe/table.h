// A plain text table: columns padded to their widest cell, two spaces apart;
// or, for scripts, one line per row with its cells separated by tabs.
#pragma once

#include <string>
#include <vector>

namespace lprb_cli {

class Table {
public:
    void AddRow(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string Render() const;
    // Cells whole (not cut), control characters (tabs among them) as '?'.
    std::string RenderTabs() const;

private:
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace lprb_cli
