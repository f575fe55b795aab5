#pragma once

#include "store/mapping_list.h"
#include "store/mapping_table.h"

#include <QString>

class RelayLoops;

// The tooltips that tell why, read when the pointer rests on a cell: on the
// 失败次数 cell of a mapping whose connect failed, and on the status face
// (column 0) of a row that shows 端口冲突. A mapping that never failed shows
// none. On the window's thread, which owns the table and the list.
class FailureTips {
public:
    FailureTips(const MappingTable& table, const MappingList& list, const RelayLoops& loops);

    // Empty for a cell without one.
    QString tipFor(int row, int column) const;

private:
    const MappingTable& m_table;
    const MappingList& m_list;
    const RelayLoops& m_loops;
};
