#pragma once

#include <QString>

class QTreeWidget;

// The list's cells as the window shows them, written after every tick to the
// file that PORTMAP_TABLE_DUMP names (none when it is unset): for programs
// that check the counters from outside, such as the soak. One line per row,
// its cells separated by tabs, UTF-8; replaced whole each time, so a reader
// never sees half a table.
class TableDump {
public:
    TableDump();
    void write(const QTreeWidget& list) const;

private:
    QString m_path;
};
