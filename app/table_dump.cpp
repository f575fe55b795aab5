#include "app/table_dump.h"

#include <QSaveFile>
#include <QTreeWidget>

TableDump::TableDump()
    : m_path(qEnvironmentVariable("PORTMAP_TABLE_DUMP"))
{
}

void TableDump::write(const QTreeWidget& list) const
{
    if (m_path.isEmpty())
        return;
    QByteArray text;
    for (int row = 0; row < list.topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = list.topLevelItem(row);
        for (int column = 0; column < list.columnCount(); ++column) {
            if (column > 0)
                text += '\t';
            text += item->text(column).toUtf8();
        }
        text += '\n';
    }
    // At a shortage of descriptors this tick's table is simply not written.
    QSaveFile file(m_path);
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size())
        file.commit();
}
