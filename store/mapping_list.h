#pragma once

#include "store/mapping_columns.h"
#include "support/gbk_text.h"

#include <cstdint>

// The operations on the mapping list, the only way other modules touch it.
// Rows and columns count from 0. An operation on a row or column that does
// not exist changes nothing. The window's implementation may be called from
// any thread: it carries each call out on the event thread and waits.
class MappingList {
public:
    static constexpr std::int32_t kColumnCount = kMappingColumnCount;

    virtual ~MappingList() = default;

    // Appends a row with `text` in column 0; answers its index, the number of
    // rows before the call.
    virtual std::int32_t insertRow(const GbkText& text) = 0;
    virtual void setCellText(std::int32_t row, std::int32_t column, const GbkText& text) = 0;
    // 0, 1 or 2 shows that picture; -1 removes it.
    virtual void setRowStatus(std::int32_t row, std::int32_t status) = 0;
    // -1 for a row without a picture and for a row that does not exist.
    virtual std::int32_t getRowStatus(std::int32_t row) const = 0;
    virtual void deleteRow(std::int32_t row) = 0;
    virtual void deleteAllRows() = 0;
    virtual std::int32_t rowCount() const = 0;
    // -1 when no row is selected.
    virtual std::int32_t selectedRow() const = 0;
    // Selects row n without scrolling to it; -1 (or a row past the end)
    // leaves no row selected.
    virtual void selectRow(std::int32_t row) = 0;
};
