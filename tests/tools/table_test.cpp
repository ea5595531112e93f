// The tab-separated lines of scan -H (and ifaces -H): every cell escaped as
// every text output is, so that no text can reorder, split or forge a line.
#include "table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Before: control characters became '?', and U+202E and '\' passed raw,
// while the table escaped them.
TEST(TableTabs, CellsAreEscapedAsTheTableEscapesThem) {
    struct Case {
        std::string cell;
        std::string shown;
    };
    const Case cases[] = {
        {"nas", "nas"},
        {"a\xe2\x80\xae"
         "b",
         "a\\u202eb"},
        {"back\\slash", "back\\\\slash"},
        {"tab\tin", "tab\\x09in"},
        {"line\nend", "line\\x0aend"},
        {"bad\xff", "bad\\xff"},
        {"\x1b[2J", "\\x1b[2J"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lprb_cli::Table::TabsLine({"02:00:00:00:00:01", c.cell}),
                  "02:00:00:00:00:01\t" + c.shown + "\n")
            << c.cell;
}

}  // namespace
