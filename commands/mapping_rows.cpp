#include "commands/mapping_rows.h"

#include "net/server_component.h"

namespace {

void showColumnsAfterTheRemark(MappingList& list, std::int32_t row, const MappingRecord& record)
{
    list.setCellText(row, 1, record.inputAddress);
    list.setCellText(row, 2, record.inputPort);
    list.setCellText(row, 3, record.outputAddress);
    list.setCellText(row, 4, record.outputPort);
    list.setCellText(row, 5, record.sameIpLimit);
}

} // namespace

std::int32_t appendMapping(MappingTable& table, MappingList& list, ServerComponent& templateServer,
    const MappingSettings& settings, std::int32_t number)
{
    MappingRecord record;
    applySettings(record, settings);
    ServerComponent& server = copyComponent(templateServer);
    server.setTag(table.newServerTag(number));
    server.setPort(0);
    record.server = &server;
    table.append(record);
    const std::int32_t row = list.insertRow(record.remark);
    showColumnsAfterTheRemark(list, row, record);
    return table.size();
}

void showSettings(MappingList& list, std::int32_t row, const MappingRecord& record)
{
    list.setCellText(row, 0, record.remark);
    showColumnsAfterTheRemark(list, row, record);
}
