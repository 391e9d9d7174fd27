// The text-table printer.
#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/texttable.hpp"

using namespace selka;

TEST(TextTable, AlignsWideCharactersAndColumns) {
    // Each column is as wide as its widest cell plus one space each side; "字节" counts as four
    // cells. Cells are centred unless setAlign gives 'l', which here left-aligns only the body of
    // "name".
    TextTable t({"字节", "name"});
    t.addRow({"1", "a"});
    t.addRow({"22", "bbbbbb"});
    t.setAlign("name", 'l');
    const std::string want =
        "+------+--------+\n"
        "| 字节 |  name  |\n"
        "+------+--------+\n"
        "|  1   | a      |\n"
        "|  22  | bbbbbb |\n"
        "+------+--------+";
    EXPECT_EQ(t.str(), want);
    // A row with the wrong number of cells throws ValueError; an unknown column name throws
    // KeyError.
    EXPECT_THROW(t.addRow({"only one"}), ValueError);
    EXPECT_THROW(t.setAlign("missing", 'l'), KeyError);
}
