// A plain text table: columns padded to their widest cell, two spaces apart.
#pragma once

#include <string>
#include <vector>

namespace lprb_cli {

class Table {
public:
    void AddRow(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string Render() const;

private:
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace lprb_cli
