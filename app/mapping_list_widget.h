#pragma once

#include "store/mapping_list.h"

#include <QTimer>
#include <QTreeWidget>

#include <functional>

class WholeTextDelegate;

// "超级列表框映射列表": the report list of mappings. Every list operation may be
// called from any thread; off the event thread it is carried out there while
// the caller waits.
class MappingListWidget final : public QTreeWidget, public MappingList {
    Q_OBJECT
public:
    explicit MappingListWidget(QWidget* parent);

    std::int32_t insertRow(const GbkText& text) override;
    void setCellText(std::int32_t row, std::int32_t column, const GbkText& text) override;
    void setRowStatus(std::int32_t row, std::int32_t status) override;
    std::int32_t getRowStatus(std::int32_t row) const override;
    void deleteRow(std::int32_t row) override;
    void deleteAllRows() override;
    std::int32_t rowCount() const override;
    std::int32_t selectedRow() const override;
    void selectRow(std::int32_t row) override;

    // A tooltip of its own for some cells, after the whole text of a cut
    // one (see WholeTextDelegate); empty answers add nothing.
    void setExtraTips(std::function<QString(int row, int column)> tips);

    // Where the menu key opens the popup menu, on the screen: just below the
    // first cell of the selected row, or of the last row when none is
    // selected, kept inside the list when that row is scrolled away.
    QPoint keyboardMenuPoint() const;

signals:
    // A right click anywhere in the list, on a row or below the last one.
    void rightClicked(const QPoint& globalPosition);
    // The Menu key or Shift+F10: the popup menu opens with its top-left
    // corner at `menuTopLeft` (keyboardMenuPoint).
    void menuKeyPressed(const QPoint& menuTopLeft);
    // A left double click anywhere in the list.
    void doubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QTreeWidgetItem* row(std::int32_t index) const;
    // Counter cells change with every connection under load; the view, and
    // through it a screen reader, hears of the changed ones in one batch at
    // most every kCounterRepaintMs.
    void scheduleCounterRepaint(std::int32_t index);
    void repaintCounters();

    WholeTextDelegate* m_delegate = nullptr;
    QTimer m_counterRepaint;
    std::int32_t m_firstDirtyRow = -1;
    std::int32_t m_lastDirtyRow = -1;
};
