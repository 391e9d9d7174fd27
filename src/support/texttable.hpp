#pragma once
// The text-table printer used for diagnostics meant for people.
#include <ostream>
#include <string>
#include <vector>

namespace selka {

/// A bordered text table: headers, rows of cells, per-column alignment.
/// Column widths count East Asian wide characters as two cells.
class TextTable {
public:
    explicit TextTable(std::vector<std::string> headers);

    /// Adds one row; a row with another cell count than the headers is refused.
    void addRow(std::vector<std::string> row);
    /// Adds rows in order.
    void addRows(const std::vector<std::vector<std::string>>& rows);
    /// Sets the alignment of the column named `header`: 'l', 'c' or 'r'.
    void setAlign(const std::string& header, char align);

    const std::vector<std::string>& headers() const { return headers_; }
    const std::vector<std::vector<std::string>>& rows() const { return rows_; }

    /// The rendered table, without a trailing line end.
    std::string str() const;

private:
    std::vector<std::string> headers_;
    std::vector<char> align_;
    std::vector<std::vector<std::string>> rows_;
};

/// Display width of UTF-8 text in terminal cells.
std::size_t displayWidth(const std::string& s);

}  // namespace selka
