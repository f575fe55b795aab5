/*
 * Keeps the list in a vector of rows, each with one text per column and a status, and sends row
 * numbers through isRow before they index it. Rows and columns count from 0. Writes to a row that
 * is not there are dropped, and reads of one give -1 or an empty text. No selection is kept:
 * selectedRow answers -1 whatever selectRow was given.
 */
#pragma once

#include "store/mapping_list.h"

#include <array>
#include <vector>

// The mapping list as plain rows of texts, for tests that run the relay or
// the refresh without a window. Counts the cell writes, so a test can tell
// what was rewritten.
class PlainMappingList final : public MappingList {
public:
    std::int32_t insertRow(const GbkText& text) override
    {
        m_rows.push_back({});
        m_rows.back().cells[0] = text;
        return static_cast<std::int32_t>(m_rows.size()) - 1;
    }
    void setCellText(std::int32_t row, std::int32_t column, const GbkText& text) override
    {
        if (isRow(row) && column >= 0 && column < kColumnCount) {
            m_rows[static_cast<std::size_t>(row)].cells[static_cast<std::size_t>(column)] = text;
            // Rewriting a cell with the text it already holds counts too; inserting a row and
            // setting a status do not.
            ++writes;
        }
    }
    void setRowStatus(std::int32_t row, std::int32_t status) override
    {
        if (isRow(row))
            m_rows[static_cast<std::size_t>(row)].status = status;
    }
    std::int32_t getRowStatus(std::int32_t row) const override
    {
        return isRow(row) ? m_rows[static_cast<std::size_t>(row)].status : -1;
    }
    void deleteRow(std::int32_t row) override
    {
        // The rows behind it move up, so row numbers held from before the call are off by one.
        if (isRow(row))
            m_rows.erase(m_rows.begin() + row);
    }
    void deleteAllRows() override { m_rows.clear(); }
    std::int32_t rowCount() const override { return static_cast<std::int32_t>(m_rows.size()); }
    std::int32_t selectedRow() const override { return -1; }
    void selectRow(std::int32_t) override { }

    GbkText cellText(std::int32_t row, std::int32_t column) const
    {
        // Only the row is forgiving here: a column outside the table, negative ones included,
        // makes at() throw.
        return isRow(row) ? m_rows[static_cast<std::size_t>(row)].cells.at(static_cast<std::size_t>(column))
                          : GbkText();
    }

    int writes = 0;

private:
    struct Row {
        std::array<GbkText, kColumnCount> cells;
        std::int32_t status = -1;
    };
    bool isRow(std::int32_t row) const { return row >= 0 && row < rowCount(); }

    std::vector<Row> m_rows;
};
