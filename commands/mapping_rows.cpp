/*
 * Turns settings into a table record with its own server and list row, and finds a mapping again
 * by selected row or by server. Rows count from 0 and positions from 1, so table and list must
 * keep the same order.
 */
#include "commands/mapping_rows.h"

#include "net/server_component.h"

namespace {

void showColumnsAfterTheRemark(MappingList& list, std::int32_t row, const MappingRecord& record)
{
    list.setCellText(row, kColumnInputAddress, record.inputAddress);
    list.setCellText(row, kColumnInputPort, record.inputPort);
    list.setCellText(row, kColumnOutputAddress, record.outputAddress);
    list.setCellText(row, kColumnOutputPort, record.outputPort);
    list.setCellText(row, kColumnSameIpLimit, record.sameIpLimit);
}

} // namespace

std::int32_t appendMapping(MappingTable& table, MappingList& list, ServerComponent& templateServer,
    const MappingSettings& settings, std::int32_t number)
{
    MappingRecord record;
    record.setSettings(settings);
    ServerComponent& server = copyComponent(templateServer);
    server.setTag(table.newServerTag(number));
    server.setPort(0);
    record.server = &server;
    table.append(record);
    const std::int32_t row = list.insertRow(record.remark); // column 0
    showColumnsAfterTheRemark(list, row, record);
    // The record went in at the end, so the new size is its position, whatever `number` was.
    return table.size();
}

void showSettings(MappingList& list, std::int32_t row, const MappingRecord& record)
{
    list.setCellText(row, kColumnRemark, record.remark);
    showColumnsAfterTheRemark(list, row, record);
}

std::optional<std::int32_t> selectedPosition(const MappingList& list, const MappingTable& table)
{
    const std::int32_t row = list.selectedRow();
    // With three mappings, row 2 gives position 3, while row 3 or a negative row gives nothing.
    if (row < 0 || row + 1 > table.size())
        return std::nullopt;
    return row + 1;
}

std::optional<std::int32_t> positionOfServer(const MappingTable& table, const ServerComponent* server)
{
    // Without this check a null could match a record that has no server.
    if (!server)
        return std::nullopt;
    // Compares pointers, so a mapping is still found after an earlier one is removed and its
    // position drops by one.
    for (std::int32_t position = 1; position <= table.size(); ++position)
        if (table.at(position).server == server)
            return position;
    return std::nullopt;
}
