#pragma once

#include "store/mapping_list.h"

#include <array>
#include <vector>

// The mapping list held in memory, for tests and tools that run without a
// window. Not thread-safe: call it from one thread, the caller's event thread.
class MemoryMappingList final : public MappingList {
public:
    std::int32_t insertRow(const GbkText& text) override;
    void setCellText(std::int32_t row, std::int32_t column, const GbkText& text) override;
    void setRowStatus(std::int32_t row, std::int32_t status) override;
    std::int32_t getRowStatus(std::int32_t row) const override;
    void deleteRow(std::int32_t row) override;
    void deleteAllRows() override;
    std::int32_t rowCount() const override;
    std::int32_t selectedRow() const override;
    void selectRow(std::int32_t row) override;

    // The text of a cell; empty for a cell that does not exist.
    GbkText cellText(std::int32_t row, std::int32_t column) const;

private:
    struct Row {
        std::array<GbkText, kColumnCount> cells;
        std::int32_t status = -1;
    };
    bool isRow(std::int32_t row) const;

    std::vector<Row> m_rows;
    std::int32_t m_selected = -1;
};
