#include "app/tray_summary.h"

#include "app/gui_text.h"

TraySummary traySummary(const MappingTable& mappings, const MappingList& list)
{
    TraySummary summary;
    for (std::int32_t position = 1; position <= mappings.size(); ++position) {
        const std::int32_t status = list.getRowStatus(position - 1);
        summary.listening += status == StatusMapped ? 1 : 0;
        summary.conflicts += status == StatusPortConflict ? 1 : 0;
        summary.connections += mappings.at(position).currentConnections;
    }
    return summary;
}

MappingStatus trayFace(const TraySummary& summary)
{
    return summary.conflicts > 0 ? StatusPortConflict : StatusMapped;
}

QString trayToolTip(const TraySummary& summary)
{
    QString tip = uiText("Quorvia端口映射工具\n%1个映射正在监听，%2个连接正在转发")
                      .arg(summary.listening)
                      .arg(summary.connections);
    if (summary.conflicts > 0)
        tip += uiText("\n%1个映射端口冲突").arg(summary.conflicts);
    return tip;
}
