/*
 * Renders a bordered text table. str() sizes each column as the widest display width among its
 * header and cells, builds one rule line from those widths, then writes the centered header row
 * and each data row, aligned per column, between rules. displayWidth counts one cell per code
 * point and two for code points inside isWide's ranges. addRow keeps every row as long as the
 * headers, which str() relies on when it indexes r[c].
 */
#include "support/texttable.hpp"

#include <algorithm>
#include <cstdint>

#include "support/errors.hpp"
#include "support/utf8.hpp"

namespace selka {

namespace {
// Code points inside these fixed ranges count as two terminal cells.
bool isWide(std::uint32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
           (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}
}  // namespace

std::size_t displayWidth(const std::string& s) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        // An undecodable byte counts as one cell, and nextCodePoint has moved past it.
        w += nextCodePoint(s, i, cp) && isWide(cp) ? 2 : 1;
    }
    return w;
}

// Every column starts centered.
TextTable::TextTable(std::vector<std::string> headers)
    : headers_(std::move(headers)), align_(headers_.size(), 'c') {}

void TextTable::addRow(std::vector<std::string> row) {
    if (row.size() != headers_.size()) throw ValueError("Row has incorrect number of values");
    rows_.push_back(std::move(row));
}

void TextTable::addRows(const std::vector<std::vector<std::string>>& rows) {
    for (const auto& r : rows) addRow(r);
}

void TextTable::setAlign(const std::string& header, char align) {
    auto it = std::find(headers_.begin(), headers_.end(), header);
    if (it == headers_.end()) throw KeyError(header);
    // The character is not checked: anything other than 'l' or 'r' renders centered.
    align_[static_cast<std::size_t>(it - headers_.begin())] = align;
}

std::string TextTable::str() const {
    const std::size_t n = headers_.size();
    std::vector<std::size_t> width(n, 0);
    for (std::size_t c = 0; c < n; ++c) {
        width[c] = displayWidth(headers_[c]);
        for (const auto& r : rows_) width[c] = std::max(width[c], displayWidth(r[c]));
    }
    std::string rule = "+";
    for (std::size_t c = 0; c < n; ++c) {
        // Two more than the text width, for the one-space margin on each side of a cell.
        rule.append(width[c] + 2, '-');
        rule += '+';
    }

    auto line = [&](std::string& s, const std::vector<std::string>& cells, bool header) {
        s += '|';
        for (std::size_t c = 0; c < n; ++c) {
            // width holds the column maximum, so pad cannot underflow.
            const std::size_t pad = width[c] - displayWidth(cells[c]);
            const char a = header ? 'c' : align_[c];
            // For example, width 5 and cell "ab" give pad 3: centered puts 1 space left and 2
            // right, 'r' puts 3 left.
            const std::size_t left = a == 'l' ? 0 : a == 'r' ? pad : pad / 2;
            s += ' ';
            s.append(left, ' ');
            s += cells[c];
            s.append(pad - left, ' ');
            s += " |";
        }
    };

    std::string out = rule;
    out += '\n';
    line(out, headers_, true);
    out += '\n';
    out += rule;
    for (const auto& r : rows_) {
        out += '\n';
        line(out, r, false);
    }
    // With no rows the table ends at the rule under the header; otherwise a closing rule follows
    // the last row.
    if (!rows_.empty()) {
        out += '\n';
        out += rule;
    }
    return out;
}

}  // namespace selka
