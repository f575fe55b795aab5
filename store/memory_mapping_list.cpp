/*
 * Keeps the mapping list as a vector of rows plus one selected index. Row arguments are checked
 * through isRow, so a bad row leaves the cells alone and reads as empty text or -1. Whatever
 * removes rows must also adjust the selection, which is a plain index.
 */
#include "store/memory_mapping_list.h"

bool MemoryMappingList::isRow(std::int32_t row) const
{
    return row >= 0 && row < rowCount();
}

std::int32_t MemoryMappingList::insertRow(const GbkText& text)
{
    m_rows.emplace_back();
    m_rows.back().cells[0] = text;
    return rowCount() - 1;
}

void MemoryMappingList::setCellText(std::int32_t row, std::int32_t column, const GbkText& text)
{
    if (isRow(row) && column >= 0 && column < kColumnCount)
        m_rows[static_cast<size_t>(row)].cells[static_cast<size_t>(column)] = text;
}

void MemoryMappingList::setRowStatus(std::int32_t row, std::int32_t status)
{
    // A status outside 0 to 2 is stored as -1, the same answer getRowStatus gives for a row that
    // does not exist.
    if (isRow(row))
        m_rows[static_cast<size_t>(row)].status = (status >= 0 && status <= 2) ? status : -1;
}

std::int32_t MemoryMappingList::getRowStatus(std::int32_t row) const
{
    return isRow(row) ? m_rows[static_cast<size_t>(row)].status : -1;
}

void MemoryMappingList::deleteRow(std::int32_t row)
{
    if (!isRow(row))
        return;
    // With row 3 selected, deleting row 1 moves the selection to 2, while deleting row 5 leaves it
    // at 3.
    m_rows.erase(m_rows.begin() + row);
    // The selection follows its row, as a list view's does; a deleted
    // selected row leaves none.
    if (m_selected == row)
        m_selected = -1;
    else if (m_selected > row)
        --m_selected;
}

void MemoryMappingList::deleteAllRows()
{
    m_rows.clear();
    m_selected = -1;
}

std::int32_t MemoryMappingList::rowCount() const
{
    return static_cast<std::int32_t>(m_rows.size());
}

std::int32_t MemoryMappingList::selectedRow() const
{
    return m_selected;
}

void MemoryMappingList::selectRow(std::int32_t row)
{
    // A row past the end clears the earlier selection instead of keeping it.
    m_selected = isRow(row) ? row : -1;
}

GbkText MemoryMappingList::cellText(std::int32_t row, std::int32_t column) const
{
    if (!isRow(row) || column < 0 || column >= kColumnCount)
        return {};
    return m_rows[static_cast<size_t>(row)].cells[static_cast<size_t>(column)];
}
