#include "app/mapping_list_widget.h"

#include "app/gui_text.h"
#include "app/on_event_thread.h"
#include "app/status_faces.h"
#include "app/whole_text_tips.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalBlocker>

#include <algorithm>
#include <array>

namespace {

// The row's status lives beside its picture, so it can be read back exactly.
constexpr int kStatusRole = Qt::UserRole + 1;

// Columns 6 to 11 hold the live counters.
constexpr int kFirstCounterColumn = kColumnCurrentConnections;
// Faster than the eye follows, and laying out and painting the row's texts
// for every accepted connection would cost more than relaying it.
constexpr int kCounterRepaintMs = 50;

struct Column {
    const char* header;
    int width;
};

constexpr std::array<Column, MappingList::kColumnCount> kColumns = { {
    { "编号", 100 },
    { "输入地址", 105 },
    { "输入端口", 60 },
    { "输出地址", 105 },
    { "输出端口", 60 },
    { "同IP限制", 60 },
    { "当前连接", 60 },
    { "累计连接", 60 },
    { "累计拒绝", 60 },
    { "累计接收", 60 },
    { "累计发送", 60 },
    { "失败次数", 60 },
} };

} // namespace

MappingListWidget::MappingListWidget(QWidget* parent)
    : QTreeWidget(parent)
{
    setObjectName(uiText("超级列表框映射列表"));
    setHeader(new WholeTextHeader(this));
    m_delegate = new WholeTextDelegate(this);
    setItemDelegate(m_delegate);
    setColumnCount(kColumnCount);
    QStringList headers;
    for (const Column& column : kColumns)
        headers << uiText(column.header);
    setHeaderLabels(headers);
    for (int i = 0; i < kColumnCount; ++i) {
        setColumnWidth(i, kColumns[static_cast<size_t>(i)].width);
        headerItem()->setTextAlignment(i, Qt::AlignLeft | Qt::AlignVCenter);
    }
    header()->setSectionsClickable(false);
    header()->setSectionsMovable(false);
    header()->setStretchLastSection(false);
    setSortingEnabled(false);

    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIconSize(QSize(kFaceWidth, kFaceHeight));
    setFrameShape(QFrame::Box);
    setLineWidth(1);

    // The selection stays visible, in its own colour, when the list loses focus.
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Text, Qt::black);
    for (auto role : { QPalette::Highlight, QPalette::HighlightedText })
        colours.setColor(QPalette::Inactive, role, colours.color(QPalette::Active, role));
    setPalette(colours);

    // Both the rows and the empty space below them (contextMenuEvent), and
    // the header too.
    header()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header(), &QWidget::customContextMenuRequested, this,
        [this](const QPoint& at) { emit rightClicked(header()->mapToGlobal(at)); });

    m_counterRepaint.setSingleShot(true);
    m_counterRepaint.setInterval(kCounterRepaintMs);
    connect(&m_counterRepaint, &QTimer::timeout, this, &MappingListWidget::repaintCounters);
}

void MappingListWidget::setExtraTips(std::function<QString(int row, int column)> tips)
{
    m_delegate->setExtraTips(std::move(tips));
}

void MappingListWidget::scheduleCounterRepaint(std::int32_t index)
{
    m_firstDirtyRow = m_firstDirtyRow < 0 ? index : std::min(m_firstDirtyRow, index);
    m_lastDirtyRow = std::max(m_lastDirtyRow, index);
    if (!m_counterRepaint.isActive())
        m_counterRepaint.start();
}

void MappingListWidget::repaintCounters()
{
    // Rows may have gone meanwhile: clamp to what is left.
    const std::int32_t last = std::min(m_lastDirtyRow, static_cast<std::int32_t>(topLevelItemCount()) - 1);
    QTreeWidgetItem* first = row(m_firstDirtyRow);
    QTreeWidgetItem* end = row(last);
    m_firstDirtyRow = -1;
    m_lastDirtyRow = -1;
    if (!first || !end)
        return;
    // One change for every counter cell written since the last batch: the
    // view repaints them and tells assistive technologies, once.
    emit model()->dataChanged(
        indexFromItem(first, kFirstCounterColumn), indexFromItem(end, kColumnCount - 1), { Qt::DisplayRole });
}

void MappingListWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTreeWidget::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit doubleClicked();
}

void MappingListWidget::keyPressEvent(QKeyEvent* event)
{
    const bool menuKey
        = event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
    if (!menuKey) {
        QTreeWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    emit menuKeyPressed(keyboardMenuPoint());
}

void MappingListWidget::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
    if (event->reason() == QContextMenuEvent::Mouse)
        emit rightClicked(event->globalPos());
    else
        emit menuKeyPressed(keyboardMenuPoint());
}

QPoint MappingListWidget::keyboardMenuPoint() const
{
    const QList<QTreeWidgetItem*> selected = selectedItems();
    const QTreeWidgetItem* item = selected.isEmpty() ? row(topLevelItemCount() - 1) : selected.first();
    QPoint below(0, 0); // an empty list: the top of its rows
    if (item) {
        const QRect cell = visualRect(indexFromItem(item, 0));
        below = QPoint(cell.left(), cell.bottom() + 1);
    }
    below.setX(std::clamp(below.x(), 0, std::max(0, viewport()->width() - 1)));
    below.setY(std::clamp(below.y(), 0, std::max(0, viewport()->height() - 1)));
    return viewport()->mapToGlobal(below);
}

QTreeWidgetItem* MappingListWidget::row(std::int32_t index) const
{
    if (index < 0 || index >= topLevelItemCount())
        return nullptr;
    return topLevelItem(index);
}

std::int32_t MappingListWidget::insertRow(const GbkText& text)
{
    return onEventThread(this, [this, &text] {
        auto* item = new QTreeWidgetItem;
        item->setText(0, toQString(text));
        item->setData(0, kStatusRole, StatusNone);
        addTopLevelItem(item);
        return static_cast<std::int32_t>(topLevelItemCount() - 1);
    });
}

void MappingListWidget::setCellText(std::int32_t index, std::int32_t column, const GbkText& text)
{
    onEventThread(this, [this, index, column, &text] {
        QTreeWidgetItem* item = row(index);
        if (!item || column < 0 || column >= kColumnCount)
            return;
        if (column < kFirstCounterColumn) {
            item->setText(column, toQString(text));
            return;
        }
        const QString shown = toQString(text);
        if (item->text(column) == shown)
            return;
        // The item holds the new text at once; only telling the view, which
        // would lay the row out and paint it now, waits for the next batch.
        const QSignalBlocker quiet(model());
        item->setText(column, shown);
        scheduleCounterRepaint(index);
    });
}

void MappingListWidget::setRowStatus(std::int32_t index, std::int32_t status)
{
    onEventThread(this, [this, index, status] {
        QTreeWidgetItem* item = row(index);
        if (!item)
            return;
        // The picture alone tells a screen reader nothing: its legend text
        // goes with it as the cell's description.
        if (status >= StatusMapped && status <= StatusPortConflict) {
            const auto known = static_cast<MappingStatus>(status);
            item->setIcon(0, QIcon(statusFace(known)));
            item->setData(0, kStatusRole, status);
            item->setData(0, Qt::AccessibleDescriptionRole, uiText(statusLegend(known)));
        } else {
            item->setIcon(0, QIcon());
            item->setData(0, kStatusRole, StatusNone);
            item->setData(0, Qt::AccessibleDescriptionRole, QVariant());
        }
    });
}

std::int32_t MappingListWidget::getRowStatus(std::int32_t index) const
{
    return onEventThread(this, [this, index] {
        QTreeWidgetItem* item = row(index);
        return item ? static_cast<std::int32_t>(item->data(0, kStatusRole).toInt()) : std::int32_t { StatusNone };
    });
}

void MappingListWidget::deleteRow(std::int32_t index)
{
    onEventThread(this, [this, index] { delete row(index); });
}

void MappingListWidget::deleteAllRows()
{
    onEventThread(this, [this] { clear(); });
}

std::int32_t MappingListWidget::rowCount() const
{
    return onEventThread(this, [this] { return static_cast<std::int32_t>(topLevelItemCount()); });
}

std::int32_t MappingListWidget::selectedRow() const
{
    return onEventThread(this, [this] {
        const QList<QTreeWidgetItem*> items = selectedItems();
        return items.isEmpty() ? std::int32_t { -1 } : static_cast<std::int32_t>(indexOfTopLevelItem(items.first()));
    });
}

void MappingListWidget::selectRow(std::int32_t index)
{
    onEventThread(this, [this, index] {
        QTreeWidgetItem* item = row(index);
        if (!item) {
            clearSelection();
            return;
        }
        // Making a row current scrolls to it; the list must stay where it is.
        const int vertical = verticalScrollBar()->value();
        const int horizontal = horizontalScrollBar()->value();
        selectionModel()->setCurrentIndex(
            indexFromItem(item), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        verticalScrollBar()->setValue(vertical);
        horizontalScrollBar()->setValue(horizontal);
    });
}
