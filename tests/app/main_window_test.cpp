#include "app/gui_text.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/startup.h"
#include "app/status_faces.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Object names and expected texts both pass through here, so lookups and comparisons decode the
// Chinese literals in the same way. The literals must therefore be compiled as UTF-8.
QString name(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: onMainWindowCreated takes both the context and the window, so both
        // have to exist before it is called.
        m_context = initGlobals();
        m_window = std::make_unique<MainWindow>();
        onMainWindowCreated(m_context, *m_window);
        // The position is set while the window is still hidden;
        // opensCentredOnTheScreenWithItsFrameOnIt depends on this call when it shows the window.
        m_window->centreOnScreen();
    }

    void TearDown() override
    {
        // The window goes first, so that the context it was joined to in SetUp still exists while
        // it is being destroyed.
        m_window.reset();
        releaseGlobals(m_context);
    }

    // The search covers all descendants, so controls inside a group box are found as well as those
    // directly on the window. An unknown name gives null.
    QWidget* control(const char* objectName) const { return m_window->findChild<QWidget*>(name(objectName)); }

    // The window's commands, each adding its name to `calls`.
    static WindowCommands recording(QStringList& calls)
    {
        WindowCommands commands;
        commands.startMapping = [&calls] { calls << "start"; };
        commands.stopMapping = [&calls] { calls << "stop"; };
        commands.selectToEdit = [&calls] { calls << "edit"; };
        commands.deleteMapping = [&calls] { calls << "delete"; };
        commands.showConnections = [&calls] { calls << "connections"; };
        commands.addMapping = [&calls] { calls << "add"; };
        commands.modifyMapping = [&calls] { calls << "modify"; };
        return commands;
    }

    AppContext m_context;
    // Held by pointer so that the window can be made after the globals and destroyed before them.
    std::unique_ptr<MainWindow> m_window;
};

// Every control of the window with its parent, position, size and text.
TEST_F(MainWindowTest, controlsHaveTheirNamesGeometryAndTexts)
{
    struct Expected {
        const char* name;
        const char* parent; // nullptr: directly on the window
        QRect geometry;
        const char* text; // nullptr: no text to compare
    };
    const Expected controls[] = {
        { "超级列表框映射列表", nullptr, { 8, 8, 864, 374 }, nullptr },
        { "分组框44", nullptr, { 11, 389, 656, 98 }, "端口映射添加与修改" },
        { "分组框45", nullptr, { 667, 389, 163, 98 }, "状态说明" },
        { "标签1", nullptr, { 213, 488, 392, 24 }, nullptr },
        { "标签165", "分组框44", { 8, 19, 56, 17 }, "输入地址:" },
        { "编辑框映射输入地址", "分组框44", { 66, 19, 127, 18 }, "127.0.0.1" },
        { "标签166", "分组框44", { 8, 43, 56, 17 }, "输入端口:" },
        { "编辑框映射输入端口", "分组框44", { 66, 43, 127, 18 }, "" },
        { "标签169", "分组框44", { 8, 68, 56, 17 }, "映射备注:" },
        { "编辑框映射备注", "分组框44", { 66, 68, 127, 18 }, "" },
        { "标签168", "分组框44", { 200, 19, 56, 17 }, "输出地址:" },
        { "编辑框映射输出地址", "分组框44", { 258, 19, 127, 18 }, "" },
        { "标签167", "分组框44", { 200, 43, 56, 17 }, "输出端口:" },
        { "编辑框映射输出端口", "分组框44", { 258, 43, 127, 18 }, "" },
        { "标签170", "分组框44", { 200, 68, 56, 17 }, "同IP限制:" },
        { "编辑框映射连接限制", "分组框44", { 258, 68, 127, 18 }, "" },
        { "选择框映射是否自动", "分组框44", { 440, 16, 189, 24 }, "打开软件时自动启动该映射" },
        { "按钮66", "分组框44", { 392, 48, 80, 32 }, "增加" },
        { "按钮67", "分组框44", { 480, 48, 80, 32 }, "修改" },
        { "按钮68", "分组框44", { 568, 48, 80, 32 }, "删除" },
        { "画板1", "分组框45", { 9, 22, 16, 16 }, nullptr },
        { "标签171", "分组框45", { 32, 22, 112, 17 }, "成功映射(可以使用)" },
        { "画板2", "分组框45", { 9, 46, 16, 16 }, nullptr },
        { "标签172", "分组框45", { 32, 46, 120, 17 }, "端口冲突(请更换端口)" },
        { "画板3", "分组框45", { 9, 70, 16, 16 }, nullptr },
        { "标签173", "分组框45", { 32, 70, 128, 17 }, "尚未映射(没有启动的)" },
    };
    for (const Expected& e : controls) {
        SCOPED_TRACE(e.name);
        QWidget* widget = control(e.name);
        ASSERT_NE(widget, nullptr);
        QWidget* expectedParent = e.parent ? control(e.parent) : &m_window->canvas();
        EXPECT_EQ(widget->parentWidget(), expectedParent);
        EXPECT_EQ(widget->geometry(), e.geometry);
        if (!e.text)
            continue;
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            text = edit->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        else if (auto* group = qobject_cast<QGroupBox*>(widget))
            text = group->title();
        EXPECT_EQ(text, name(e.text));
    }
}

TEST_F(MainWindowTest, windowOpensAtItsSizeAndMayBeResizedOrMaximised)
{
    const MainWindow fresh;
    EXPECT_EQ(fresh.size(), QSize(MainWindow::kClientWidth, MainWindow::kClientHeight));
    EXPECT_EQ(fresh.minimumSize(), QSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight));
    EXPECT_EQ(fresh.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    const Qt::WindowFlags flags = m_window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(m_window->windowTitle().startsWith(name("Quorvia端口映射工具 v1.0 版")));
    EXPECT_TRUE(m_window->windowTitle().contains(name("example.com")));
}

// The test screen (offscreen's 800 pixels square) is narrower than the
// window: it opens as wide as the screen allows with its frame on it, centred;
// down, where it fits, at its full height. The controls it cannot show scroll
// into view.
TEST_F(MainWindowTest, opensCentredOnTheScreenWithItsFrameOnIt)
{
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    const QRect screen = m_window->screen()->availableGeometry();
    ASSERT_LT(screen.width(), MainWindow::kClientWidth) << "the test needs a screen narrower than the window";
    const QRect frame = m_window->frameGeometry();
    EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                        << frame.height();
    EXPECT_EQ(m_window->height(), MainWindow::kClientHeight);
    // Centred, but for the frame assumed before the window manager's was known.
    const QMargins assumed = MainWindow::kAssumedFrame;
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), assumed.left() + assumed.right());
    EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), assumed.top() + assumed.bottom());
}

// Made larger, the list takes the room; the editor panel, the legend and
// the banner keep their places across and their distance from the bottom.
// Made smaller than its first size, the window scrolls its content.
TEST_F(MainWindowTest, anEnlargedWindowGivesTheRoomToTheList)
{
    const QSize extra(400, 300);
    m_window->resize(QSize(MainWindow::kClientWidth, MainWindow::kClientHeight) + extra);
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    ASSERT_EQ(m_window->canvas().size(), m_window->size());
    const struct {
        const char* name;
        QRect first;
        QRect enlarged;
    } placed[] = {
        { "超级列表框映射列表", { 8, 8, 864, 374 }, { 8, 8, 864 + 400, 374 + 300 } },
        { "分组框44", { 11, 389, 656, 98 }, { 11, 389 + 300, 656, 98 } },
        { "分组框45", { 667, 389, 163, 98 }, { 667, 389 + 300, 163, 98 } },
        { "标签1", { 213, 488, 392, 24 }, { 213, 488 + 300, 392, 24 } },
    };
    for (const auto& p : placed)
        EXPECT_EQ(control(p.name)->geometry(), p.enlarged) << p.name;

    m_window->resize(400, 300);
    QTest::qWait(0);
    EXPECT_EQ(m_window->canvas().size(), QSize(MainWindow::kClientWidth, MainWindow::kClientHeight));
    for (const auto& p : placed)
        EXPECT_EQ(control(p.name)->geometry(), p.first) << p.name;
    auto* scroller = m_window->findChild<QScrollArea*>(name("滚动区"));
    ASSERT_NE(scroller, nullptr);
    QWidget* remove = control("按钮68");
    scroller->ensureWidgetVisible(remove);
    const QRect shown = QRect(remove->mapTo(m_window.get(), QPoint(0, 0)), remove->size());
    EXPECT_TRUE(m_window->rect().contains(shown));
}

// With the tray keeping the program, every close hides the window and the
// program goes on; ending the program closes it whatever that says.
TEST_F(MainWindowTest, aCloseThatHidesLeavesTheProgramRunning)
{
    bool hides = true;
    m_window->setCloseHides([&hides] { return hides; });
    int closedCount = 0;
    QObject::connect(m_window.get(), &MainWindow::closed, [&closedCount] { ++closedCount; });
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    QTest::keyClick(&m_window->inputPortEdit(), Qt::Key_Escape);
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_FALSE(m_window->wasClosed());
    m_window->show();
    m_window->close();
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_EQ(closedCount, 0);

    m_window->show();
    m_window->endProgram();
    EXPECT_TRUE(m_window->wasClosed());
    EXPECT_EQ(closedCount, 1);
}

TEST_F(MainWindowTest, editorStartsWithItsInitialTexts)
{
    EXPECT_EQ(m_window->inputAddressEdit().text(), name("127.0.0.1"));
    EXPECT_FALSE(m_window->autoStartBox().isChecked());
    for (QLineEdit* edit : { &m_window->inputAddressEdit(), &m_window->outputPortEdit(), &m_window->remarkEdit() }) {
        // The vertical flags are masked off, since alignment() returns both directions in one
        // value.
        EXPECT_EQ(edit->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        EXPECT_EQ(edit->maxLength(), 32767); // Qt's default: no limit of our own
        // Without a validator the box accepts any typed text, so a port box can hold something
        // that is not a number.
        EXPECT_EQ(edit->validator(), nullptr);
    }
}

TEST_F(MainWindowTest, listHasTwelveFixedColumns)
{
    MappingListWidget& list = m_window->mappingList();
    struct Column {
        const char* header;
        int width;
    };
    // The widths add up to 850 pixels (100 + 2 * 105 + 9 * 60), which leaves 14 of the list's 864.
    const Column columns[] = {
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
    };
    // Stops here if the count is wrong, as the loop below reads exactly twelve headers and widths.
    ASSERT_EQ(list.columnCount(), 12);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(list.headerItem()->text(i), name(columns[i].header)) << i;
        EXPECT_EQ(list.columnWidth(i), columns[i].width) << i;
    }
    // Callers address rows and columns by number, so a user must not be able to reorder either of
    // them.
    EXPECT_FALSE(list.header()->sectionsClickable());
    EXPECT_FALSE(list.header()->sectionsMovable());
    EXPECT_FALSE(list.isSortingEnabled());
    EXPECT_EQ(list.selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list.selectionBehavior(), QAbstractItemView::SelectRows);
    // With editing in place switched off, a double click is free to run the edit command instead.
    EXPECT_EQ(list.editTriggers(), QAbstractItemView::NoEditTriggers);
    // The selection keeps its colour without the focus.
    EXPECT_EQ(list.palette().color(QPalette::Inactive, QPalette::Highlight),
        list.palette().color(QPalette::Active, QPalette::Highlight));
}

TEST_F(MainWindowTest, bannerIsDarkRedAndShowsTheDecipheredText)
{
    QLabel& banner = m_window->bannerLabel();
    EXPECT_EQ(banner.palette().color(QPalette::WindowText), QColor(128, 0, 0));
    // The expected text comes from the same bannerText call on the context's digest routines, so
    // this checks that the label shows the result, not what the words are.
    EXPECT_EQ(banner.text(), toQString(bannerText(*m_context.digestRoutines)));
    EXPECT_EQ(banner.alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
}

TEST_F(MainWindowTest, legendShowsTheListFaces)
{
    const struct {
        const char* panel;
        MappingStatus status;
    } panels[] = { { "画板1", StatusMapped }, { "画板2", StatusPortConflict }, { "画板3", StatusNotStarted } };
    for (const auto& p : panels) {
        auto* panel = qobject_cast<QLabel*>(control(p.panel));
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->pixmap().toImage(), statusFace(p.status).toImage()) << p.panel;
        // A screen reader names each picture by its status.
        QAccessibleInterface* picture = QAccessible::queryAccessibleInterface(panel);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->text(QAccessible::Name), name(statusLegend(p.status))) << p.panel;
    }
}

// A screen reader announces each edit box by the label beside it, not by the
// group box's title.
TEST_F(MainWindowTest, editBoxesAreNamedByTheirLabels)
{
    const struct {
        const char* label;
        QLineEdit& edit;
    } boxes[] = {
        { "标签165", m_window->inputAddressEdit() },
        { "标签166", m_window->inputPortEdit() },
        { "标签169", m_window->remarkEdit() },
        { "标签168", m_window->outputAddressEdit() },
        { "标签167", m_window->outputPortEdit() },
        { "标签170", m_window->sameIpLimitEdit() },
    };
    for (const auto& box : boxes) {
        auto* label = qobject_cast<QLabel*>(control(box.label));
        ASSERT_NE(label, nullptr) << box.label;
        // The buddy link is what Qt derives the accessible name from; the next check reads that
        // name back, including the label's colon.
        EXPECT_EQ(label->buddy(), &box.edit) << box.label;
        QAccessibleInterface* edit = QAccessible::queryAccessibleInterface(&box.edit);
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->text(QAccessible::Name), label->text()) << box.label;
    }
}

// Uses no fixture, since the faces are drawn without a window; the QPixmap behind them still needs
// the running application object.
TEST(StatusFacesTest, threeDistinctFacesOnATransparentGround)
{
    const QImage faces[] = { statusFace(StatusMapped).toImage(), statusFace(StatusNotStarted).toImage(),
        statusFace(StatusPortConflict).toImage() };
    for (const QImage& face : faces) {
        // One row less than the 16 by 16 panels of the legend.
        EXPECT_EQ(face.size(), QSize(16, 15));
        EXPECT_TRUE(face.hasAlphaChannel());
        EXPECT_EQ(qAlpha(face.pixel(0, 0)), 0); // the corners lie outside the round face
        EXPECT_EQ(qAlpha(face.pixel(8, 7)), 255);
    }
    // All three pairs are compared, because two statuses sharing a face could not be told apart by
    // eye.
    EXPECT_NE(faces[0], faces[1]);
    EXPECT_NE(faces[1], faces[2]);
    EXPECT_NE(faces[0], faces[2]);
}

// The window manager and the desktop's task list show the smiling face, as
// the installed icon does, at every size they ask for.
TEST_F(MainWindowTest, windowIconIsTheSmilingFace)
{
    const QIcon icon = m_window->windowIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.pixmap(QSize(16, 15)).toImage(), statusFace(StatusMapped).toImage());
    // QIcon scales a large picture down on request but does not enlarge a small one, so the larger
    // pictures must really be in the icon. The sizes are 2, 4 and 8 times 16 by 15.
    const QList<QSize> sizes = icon.availableSizes();
    for (const QSize size : { QSize(32, 30), QSize(64, 60), QSize(128, 120) })
        EXPECT_TRUE(sizes.contains(size)) << size.width();
}

TEST_F(MainWindowTest, menuBarIsHiddenAndTheMenuHasItsFourItemsThenOurs)
{
    EXPECT_FALSE(m_window->menuBar().isVisible());
    EXPECT_FALSE(m_window->mappingMenu().menuAction()->isVisible());
    QStringList items;
    for (QAction* action : m_window->mappingMenu().actions()) {
        items << action->text();
        EXPECT_TRUE(action->isEnabled());
        EXPECT_FALSE(action->isChecked());
    }
    EXPECT_EQ(items, (QStringList { name("启动"), name("停止"), name("修改"), name("删除"), name("查看连接") }));
}

TEST_F(MainWindowTest, timerTicksEverySecond)
{
    QTimer& timer = m_window->refreshTimer();
    EXPECT_EQ(timer.objectName(), name("时钟1"));
    EXPECT_EQ(timer.interval(), 1000);
    // The timer already runs when SetUp ends, before a test has called setCommands;
    // aTickBeforeTheCommandsExistTakesEffectOnceTheLoopRuns covers what follows from that.
    EXPECT_TRUE(timer.isActive());
}

TEST_F(MainWindowTest, rightClickBelowTheLastRowOpensTheMenuBesideThePointer)
{
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    MappingListWidget& list = m_window->mappingList();
    list.insertRow("a");
    list.insertRow("b");

    // Ten pixels above the bottom of the viewport. The check below makes sure that the two short
    // rows do not reach that far.
    const QPoint below(40, list.viewport()->height() - 10);
    ASSERT_EQ(list.itemAt(below), nullptr);
    const QPoint global = list.viewport()->mapToGlobal(below);
    // Sent to the viewport, whose coordinates itemAt and the event's position share.
    QContextMenuEvent event(QContextMenuEvent::Mouse, below, global);
    QApplication::sendEvent(list.viewport(), &event);

    QMenu& menu = m_window->mappingMenu();
    // This line is reached only if the event handler returns while the menu is open, so the menu
    // must not be run in a nested event loop. The wait also allows for a menu that opens a little
    // later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 2000));
    // A click at (340, 500) puts the menu's corner at (343, 503), so the pointer does not rest on
    // the first item.
    EXPECT_EQ(menu.pos(), global + QPoint(3, 3));
    menu.hide();
}

TEST_F(MainWindowTest, menuItemsAndButtonsReachTheirCommands)
{
    QStringList calls;
    m_window->setCommands(recording(calls));

    for (QAction* action : m_window->mappingMenu().actions())
        action->trigger();
    for (const char* button : { "按钮66", "按钮67", "按钮68" })
        QTest::mouseClick(control(button), Qt::LeftButton);
    EXPECT_EQ(calls, (QStringList { "start", "stop", "edit", "delete", "connections", "add", "modify", "delete" }));

    calls.clear();
    MappingListWidget& list = m_window->mappingList();
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, QPoint(40, list.viewport()->height() - 10));
    EXPECT_EQ(calls, (QStringList { "edit" }));
}

TEST_F(MainWindowTest, escapeInAnEditBoxEndsTheEventLoop)
{
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    QLineEdit& edit = m_window->outputPortEdit();
    edit.setFocus();

    bool timedOut = false;
    // Queued with a zero delay so that the key is pressed inside exec(); a request to quit made
    // before the loop starts would have no effect.
    QTimer::singleShot(0, &edit, [&edit] { QTest::keyClick(&edit, Qt::Key_Escape); });
    QTimer::singleShot(5000, [&timedOut] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    const int code = QApplication::exec();
    EXPECT_FALSE(timedOut);
    // Zero tells a normal end of the loop from the time limit, which exits with 1.
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(m_window->isVisible());
}

TEST_F(MainWindowTest, startsWithAnEmptyListAndNoSelection)
{
    EXPECT_EQ(m_window->mappingList().rowCount(), 0);
    EXPECT_EQ(m_window->mappingList().selectedRow(), -1);
    // Just the file name is fixed; the folder in front of it depends on where the test runs.
    EXPECT_TRUE(m_context.configFilePath.ends_with("/PortMap.ini"));
}

// Return and Enter on a focused button press it, as Space does.
TEST_F(MainWindowTest, returnAndEnterPressTheFocusedButton)
{
    QStringList calls;
    m_window->setCommands(recording(calls));
    m_window->show();
    // Waits for an active window, not merely an exposed one, because a widget has keyboard focus
    // only while its window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));

    const struct {
        const char* button;
        Qt::Key key;
        const char* call;
    } cases[] = {
        { "按钮66", Qt::Key_Return, "add" },
        { "按钮67", Qt::Key_Enter, "modify" },
        { "按钮68", Qt::Key_Return, "delete" },
        { "按钮66", Qt::Key_Space, "add" },
    };
    for (const auto& c : cases) {
        calls.clear();
        QWidget* button = control(c.button);
        button->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([button] { return button->hasFocus(); }, 2000));
        QTest::keyClick(button, c.key);
        // Comparing the whole list also catches a key that presses the button twice.
        EXPECT_EQ(calls, QStringList { c.call }) << c.button << " " << c.key;
    }
    // Return in an edit box presses no button.
    calls.clear();
    m_window->remarkEdit().setFocus();
    QTest::keyClick(&m_window->remarkEdit(), Qt::Key_Return);
    EXPECT_TRUE(calls.isEmpty());
}

// Shift+F10 and the Menu key open the menu just below the first cell of the
// selected row, not at the mouse; with no row selected, below the last row,
// as a right click there would.
TEST_F(MainWindowTest, menuKeysOpenTheMenuBelowTheSelectedRow)
{
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    MappingListWidget& list = m_window->mappingList();
    for (const char* remark : { "a", "b", "c" })
        list.insertRow(remark);
    QMenu& menu = m_window->mappingMenu();
    const auto belowFirstCell = [&](int row) {
        // visualRect answers in viewport coordinates, and QRect::bottom() is the last row of
        // pixels inside the cell. A cell with top 20 and height 20 has bottom 39, so the menu
        // belongs at 40.
        const QRect cell = list.visualRect(list.model()->index(row, 0));
        return list.viewport()->mapToGlobal(QPoint(cell.left(), cell.bottom() + 1));
    };

    const struct {
        const char* keys;
        int selected;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // The row whose lower edge the menu must touch. With nothing selected it is 2, the last of
        // the three rows.
        int menuBelowRow;
    } cases[] = {
        { "Shift+F10 on row 1", 1, Qt::Key_F10, Qt::ShiftModifier, 1 },
        { "Menu on row 0", 0, Qt::Key_Menu, Qt::NoModifier, 0 },
        { "Shift+F10 with no row selected", -1, Qt::Key_F10, Qt::ShiftModifier, 2 },
        { "Menu with no row selected", -1, Qt::Key_Menu, Qt::NoModifier, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // Passing -1 clears the selection left by the case before.
        list.selectRow(c.selected);
        list.setFocus();
        // Parks the pointer away from the first column, so that a menu opened at the mouse would
        // land in the wrong place and fail the position check.
        QCursor::setPos(list.viewport()->mapToGlobal(QPoint(700, 300)));
        QTest::keyClick(&list, c.key, c.modifiers);
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 2000));
        EXPECT_EQ(menu.pos(), belowFirstCell(c.menuBelowRow));
        menu.hide();
        // Without this wait the next case could take the menu still closing for the one it has
        // just asked for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !menu.isVisible(); }, 2000));
        EXPECT_EQ(list.selectedRow(), c.selected);
    }
    // F10 alone is no menu key.
    list.setFocus();
    QTest::keyClick(&list, Qt::Key_F10);
    // Lets a menu that was merely queued appear before its absence is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(menu.isVisible());
}

TEST_F(MainWindowTest, menuKeyOnAnEmptyListOpensTheMenuAtTheTopOfTheList)
{
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    MappingListWidget& list = m_window->mappingList();
    list.setFocus();
    QTest::keyClick(&list, Qt::Key_Menu);
    QMenu& menu = m_window->mappingMenu();
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 2000));
    // There is no cell to open below, so the viewport's top left corner serves instead.
    EXPECT_EQ(menu.pos(), list.viewport()->mapToGlobal(QPoint(0, 0)));
    menu.hide();
}

// A tick that comes while start-up still runs (a probe's wait lets pending
// events run before the commands exist) is made up for as soon as the event
// loop runs, not a second later.
TEST_F(MainWindowTest, aTickBeforeTheCommandsExistTakesEffectOnceTheLoopRuns)
{
    int ticks = 0;
    QObject::connect(&m_window->refreshTimer(), &QTimer::timeout, [&ticks] { ++ticks; });
    // The first tick comes after about a second. No commands have been set by then, so this is the
    // missed tick that the test needs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks > 0; }, 5000));

    int refreshes = 0;
    WindowCommands commands;
    commands.refreshStatistics = [&refreshes] { ++refreshes; };
    m_window->setCommands(commands);
    EXPECT_EQ(refreshes, 0) << "not inside the handler that sets the commands";
    // Delivers the queued refresh without waiting for the timer. The count of one tick below shows
    // that the refresh did not come from a second tick.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(ticks, 1);

    // Once made up for, nothing more: the next refresh is the next tick's.
    m_window->setCommands(commands);
    // No tick was missed since the last call, so setting the commands again must queue nothing.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(refreshes, 1);
}

// The editor's input address says where the mapping listens and how other
// machines reach it; the output address where it connects. Both name the
// forms of both families.
TEST_F(MainWindowTest, inputAddressBoxTellsWhereTheMappingListens)
{
    const QString tip = m_window->inputAddressEdit().toolTip();
    for (const char* part : { "0.0.0.0", "127.0.0.1", "::1", "[::1]", "::", "localhost", "fe80::1%eth0" })
        EXPECT_TRUE(tip.contains(QString::fromUtf8(part))) << part << ": " << tip.toStdString();
    EXPECT_TRUE(tip.contains(name("其他电脑"))) << tip.toStdString();
}

TEST_F(MainWindowTest, outputAddressBoxTellsWhereTheMappingConnects)
{
    const QString tip = m_window->outputAddressEdit().toolTip();
    for (const char* part : { "::1", "[::1]", "127.0.0.1", "localhost" })
        EXPECT_TRUE(tip.contains(QString::fromUtf8(part))) << part << ": " << tip.toStdString();
    EXPECT_TRUE(tip.contains(name("上次连通"))) << tip.toStdString();
}

} // namespace
