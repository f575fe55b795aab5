#include "accessibility_switch.h"
#include "app/gui_text.h"
#include "app/mapping_list_widget.h"
#include "app/qt_event_thread.h"
#include "store/mapping_table.h"
#include "support/number_text.h"

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class MappingListTest : public ::testing::Test {
protected:
    void fill(int rows)
    {
        for (int i = 0; i < rows; ++i)
            m_list.insertRow(textFromInt(i));
    }

    QString cell(int row, int column) const { return m_list.topLevelItem(row)->text(column); }

    QWidget m_parent;
    MappingListWidget m_list { &m_parent };
};

TEST_F(MappingListTest, insertRowAnswersTheNumberOfRowsBefore)
{
    EXPECT_EQ(m_list.insertRow("a"), 0);
    fill(4);
    EXPECT_EQ(m_list.rowCount(), 5);
    EXPECT_EQ(m_list.insertRow("b"), 5);
    EXPECT_EQ(cell(5, 0), "b");
    for (int column = 1; column < 12; ++column)
        EXPECT_TRUE(cell(5, column).isEmpty());
}

TEST_F(MappingListTest, rowStatusFollowsThePictureSet)
{
    fill(1);
    EXPECT_EQ(m_list.getRowStatus(0), -1);
    EXPECT_TRUE(m_list.topLevelItem(0)->icon(0).isNull());
    for (std::int32_t status : { 0, 1, 2 }) {
        m_list.setRowStatus(0, status);
        EXPECT_EQ(m_list.getRowStatus(0), status);
        EXPECT_FALSE(m_list.topLevelItem(0)->icon(0).isNull());
    }
    m_list.setRowStatus(0, -1);
    EXPECT_EQ(m_list.getRowStatus(0), -1);
    EXPECT_TRUE(m_list.topLevelItem(0)->icon(0).isNull());
}

// A screen reader tells the statuses apart by the legend's text, read from the
// row's first cell; the cell's text itself stays the row's number.
TEST_F(MappingListTest, statusPictureIsDescribedByTheLegendText)
{
    fill(2);
    // The accessible tree reads the rows the view has laid out.
    m_parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_parent));
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&m_list);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->tableInterface(), nullptr);
    auto firstCell = [&](int row) { return list->tableInterface()->cellAt(row, 0); };
    const struct {
        std::int32_t status;
        const char* legend;
    } cases[] = {
        { StatusMapped, "成功映射(可以使用)" },
        { StatusPortConflict, "端口冲突(请更换端口)" },
        { StatusNotStarted, "尚未映射(没有启动的)" },
        { StatusNone, "" },
        { 7, "" },
        { StatusMapped, "成功映射(可以使用)" },
    };
    for (const auto& c : cases) {
        m_list.setRowStatus(1, c.status);
        QAccessibleInterface* cell = firstCell(1);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->text(QAccessible::Description), uiText(c.legend)) << c.status;
        EXPECT_EQ(cell->text(QAccessible::Name), "1");
        ASSERT_NE(firstCell(0), nullptr);
        EXPECT_EQ(firstCell(0)->text(QAccessible::Description), "") << "another row";
    }
}

TEST_F(MappingListTest, operationsOnMissingRowsOrColumnsChangeNothing)
{
    fill(2);
    m_list.setCellText(0, 3, "x");
    for (auto [row, column] : { std::pair { -1, 0 }, { 2, 0 }, { 0, -1 }, { 0, 12 }, { 100, 100 } })
        m_list.setCellText(row, column, "bad");
    m_list.setRowStatus(5, 1);
    m_list.setRowStatus(-1, 1);
    m_list.deleteRow(2);
    m_list.deleteRow(-1);

    EXPECT_EQ(m_list.rowCount(), 2);
    EXPECT_EQ(cell(0, 3), "x");
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 12; ++column)
            EXPECT_NE(cell(row, column), "bad");
    for (std::int32_t row : { -1, 2, 100 })
        EXPECT_EQ(m_list.getRowStatus(row), -1);
}

TEST_F(MappingListTest, deleteRowMovesLaterRowsUp)
{
    fill(3);
    m_list.setRowStatus(2, 2);
    m_list.deleteRow(1);
    ASSERT_EQ(m_list.rowCount(), 2);
    EXPECT_EQ(cell(1, 0), "2");
    EXPECT_EQ(m_list.getRowStatus(1), 2);
    m_list.deleteAllRows();
    EXPECT_EQ(m_list.rowCount(), 0);
    EXPECT_EQ(m_list.selectedRow(), -1);
    // Headers survive emptying the list.
    EXPECT_EQ(m_list.headerItem()->text(0), uiText("编号"));
}

TEST_F(MappingListTest, selectRowSelectsOneRowOrNone)
{
    EXPECT_EQ(m_list.selectedRow(), -1);
    fill(3);
    m_list.selectRow(1);
    EXPECT_EQ(m_list.selectedRow(), 1);
    EXPECT_EQ(m_list.currentItem(), m_list.topLevelItem(1)); // the focus mark
    m_list.selectRow(2);
    EXPECT_EQ(m_list.selectedRow(), 2);
    EXPECT_EQ(m_list.selectedItems().size(), 1);
    m_list.selectRow(-1);
    EXPECT_EQ(m_list.selectedRow(), -1);
    m_list.selectRow(1);
    m_list.selectRow(3); // past the end, as after deleting the last row
    EXPECT_EQ(m_list.selectedRow(), -1);
}

TEST_F(MappingListTest, selectRowDoesNotScroll)
{
    m_parent.resize(900, 400);
    m_list.setGeometry(0, 0, 864, 200);
    m_parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_parent));
    fill(200);
    // The list lays out its rows and scroll bars as events are processed;
    // the assertion below says whether it did in time.
    static_cast<void>(QTest::qWaitFor([&] { return m_list.verticalScrollBar()->maximum() > 0; }, 5000));
    ASSERT_GT(m_list.verticalScrollBar()->maximum(), 0);
    m_list.verticalScrollBar()->setValue(0);
    m_list.selectRow(150);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_list.selectedRow(), 150);
    EXPECT_EQ(m_list.verticalScrollBar()->value(), 0);
}

TEST_F(MappingListTest, invalidGbkShowsReplacementCharacters)
{
    m_list.insertRow("ok\xFF");
    EXPECT_EQ(cell(0, 0), QString::fromUtf8("ok\xEF\xBF\xBD"));
}

// A worker's calls are carried out on the event thread while the worker waits.
TEST_F(MappingListTest, callsFromAnotherThreadRunOnTheEventThread)
{
    std::atomic<bool> done { false };
    std::int32_t first = -2, second = -2, status = -2, count = -2;
    std::thread worker([&] {
        first = m_list.insertRow("w1");
        second = m_list.insertRow("w2");
        m_list.setCellText(1, 4, "9000");
        m_list.setRowStatus(1, 2);
        status = m_list.getRowStatus(1);
        m_list.deleteRow(0);
        count = m_list.rowCount();
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 5000);
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(cell(0, 0), "w2");
    EXPECT_EQ(cell(0, 4), "9000");
}

// A table change made from a worker together with its list change is one
// step: a timer tick on the event thread never sees them disagree.
TEST_F(MappingListTest, workerTableChangeAndListChangeAreOneStep)
{
    QtEventThread eventThread(&m_list);
    MappingTable table;
    constexpr int kAppends = 200;
    int ticks = 0;
    int disagreements = 0;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        ++ticks;
        if (table.size() != m_list.rowCount())
            ++disagreements;
    });
    tick.start();

    std::atomic<int> workersDone { 0 };
    auto work = [&] {
        for (int i = 0; i < kAppends; ++i) {
            eventThread.runAndWait([&] {
                MappingRecord record;
                record.remark = "r";
                table.append(record);
                m_list.insertRow(record.remark);
            });
        }
        ++workersDone;
    };
    std::thread a(work), b(work);
    const bool finished = QTest::qWaitFor([&] { return workersDone.load() == 2; }, 20000);
    a.join();
    b.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(table.size(), 2 * kAppends);
    EXPECT_EQ(m_list.rowCount(), 2 * kAppends);
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(disagreements, 0);
}

} // namespace

namespace {

// A cell whose text does not fit its column shows the whole text when
// hovered; one that fits, or an empty one, shows no tip. The widths stay.
class ListTooltipTest : public MappingListTest {
protected:
    void SetUp() override
    {
        m_parent.resize(900, 400);
        m_list.setGeometry(0, 0, 864, 374);
        m_parent.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_parent));
    }

    // The tip shown after hovering `at` in `widget`, empty when none shows.
    QString tipAt(QWidget* widget, QPoint at)
    {
        // A tip hides a moment after it is told to.
        QToolTip::hideText();
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000))
            return QStringLiteral("the last tip did not hide");
        QHelpEvent event(QEvent::ToolTip, at, widget->mapToGlobal(at));
        QApplication::sendEvent(widget, &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

    QString cellTip(int row, int column)
    {
        const QRect cell = m_list.visualRect(m_list.model()->index(row, column));
        return tipAt(m_list.viewport(), cell.center());
    }
};

TEST_F(ListTooltipTest, aCutCellShowsItsWholeTextAndOneThatFitsShowsNone)
{
    const std::string remark = gbk("这是一个很长很长的映射备注，一百像素放不下");
    m_list.insertRow(remark);
    m_list.setCellText(0, 1, "192.168.100.200");
    m_list.setCellText(0, 2, "80");
    m_list.setCellText(0, 9, "44663.366kb");
    m_list.setCellText(0, 10, "0kb");
    QTest::qWait(60); // the counters' batch

    const struct {
        int column;
        QString tip;
    } cases[] = {
        { 0, toQString(remark) }, { 9, "44663.366kb" }, { 2, "" }, // fits
        { 10, "" }, // fits
        { 11, "" }, // empty
        { 5, "" }, // empty
    };
    for (const auto& c : cases)
        EXPECT_EQ(cellTip(0, c.column), c.tip) << c.column;
    EXPECT_EQ(m_list.columnWidth(9), 60);
    EXPECT_EQ(m_list.columnWidth(0), 100);
}

TEST_F(ListTooltipTest, aCutHeaderShowsItsWholeText)
{
    QHeaderView* header = m_list.header();
    const auto tipOfHeader = [&](int section) {
        const QPoint at(
            header->sectionViewportPosition(section) + header->sectionSize(section) / 2, header->height() / 2);
        return tipAt(header->viewport(), at);
    };
    EXPECT_EQ(tipOfHeader(0), ""); // "编号" fits its 100 pixels
    // Narrowed here only, to have a header that is certainly cut.
    m_list.setColumnWidth(5, 24);
    EXPECT_EQ(tipOfHeader(5), uiText("同IP限制"));
}

} // namespace

namespace {

// What the accessibility layer heard about the list's cells.
struct CellChange {
    int firstRow, lastRow, firstColumn, lastColumn;
};
std::vector<CellChange> g_cellChanges;
const QObject* g_watchedList = nullptr;

void recordCellChange(QAccessibleEvent* event)
{
    if (event->object() != g_watchedList || event->type() != QAccessible::TableModelChanged)
        return;
    const auto* change = static_cast<QAccessibleTableModelChangeEvent*>(event);
    if (change->modelChangeType() == QAccessibleTableModelChangeEvent::DataChanged)
        g_cellChanges.push_back({ change->firstRow(), change->lastRow(), change->firstColumn(), change->lastColumn() });
}

// Counter cells are written many times a second under load: assistive
// technologies, and the view, hear of them in one change per batch, covering
// the cells written since the last one.
TEST_F(MappingListTest, counterWritesReachTheAccessibilityLayerOncePerBatch)
{
    fill(5);
    m_parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_parent));
    AccessibilitySwitch accessibility;
    if (!accessibility.switchOn())
        GTEST_SKIP() << "this Qt cannot switch accessibility on without an assistive technology";
    g_watchedList = &m_list;
    g_cellChanges.clear();
    const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(recordCellChange);
    int modelChanges = 0;
    QObject::connect(m_list.model(), &QAbstractItemModel::dataChanged, [&modelChanges] { ++modelChanges; });

    for (int write = 0; write < 100; ++write) {
        m_list.setCellText(1, 7, textFromInt(write));
        m_list.setCellText(3, 9, textFromInt(write) + "kb");
    }
    EXPECT_TRUE(g_cellChanges.empty()) << "no event per write";
    const bool heard = QTest::qWaitFor([] { return !g_cellChanges.empty(); }, 2000);
    QTest::qWait(120); // a second batch would come within this
    QAccessible::installUpdateHandler(previous);
    ASSERT_TRUE(heard);
    ASSERT_EQ(g_cellChanges.size(), 1u);
    EXPECT_EQ(modelChanges, 1);
    const CellChange& change = g_cellChanges.front();
    EXPECT_LE(change.firstRow, 1);
    EXPECT_GE(change.lastRow, 3);
    EXPECT_LE(change.firstColumn, 7);
    EXPECT_GE(change.lastColumn, 9);
    EXPECT_EQ(cell(1, 7), "99");

    // A write of the text a cell already shows changes nothing.
    g_cellChanges.clear();
    QAccessible::installUpdateHandler(recordCellChange);
    m_list.setCellText(1, 7, "99");
    QTest::qWait(120);
    QAccessible::installUpdateHandler(previous);
    EXPECT_TRUE(g_cellChanges.empty());
    EXPECT_EQ(modelChanges, 1);
}

} // namespace
