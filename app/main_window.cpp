#include "app/main_window.h"

#include "app/gui_text.h"
#include "app/mapping_list_widget.h"
#include "app/status_faces.h"
#include "app/window_canvas.h"
#include "app/window_placement.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kRefreshIntervalMs = 1000;
constexpr int kMenuOffset = 3;

const char* const kCaption = "Quorvia端口映射工具 v1.0 版 - 作者：示例工作室 - http://www.example.com";

const char* const kInputAddressTip = "映射只在这个地址上等待连接：127.0.0.1 只有本机能连上；"
                                     "0.0.0.0 表示本机的所有地址。\n"
                                     "要让其他电脑连接，请填 0.0.0.0 或本机在那个网络里的地址。\n"
                                     "也可以填 IPv6 地址（::1 或 [::1]，链路本地地址带接口名，如 fe80::1%eth0）："
                                     ":: 表示本机所有的 IPv6 和 IPv4 地址；localhost 同时在 ::1 和 127.0.0.1 上等待；"
                                     "主机名在它的第一个地址上等待。";

const char* const kOutputAddressTip = "每个连接都转发到这个地址：IPv4 地址、IPv6 地址（::1 或 [::1]）或主机名。\n"
                                      "localhost 表示 ::1 和 127.0.0.1；主机名的所有地址都会尝试，"
                                      "先试上次连通的那个，IPv6 和 IPv4 交替，前一个 250 毫秒内没连上就同时试下一个。";

// The caller gives the horizontal alignment only; vertical centring is added here. The parent owns
// the label, as it does the controls made by the helpers below.
QLabel* addLabel(QWidget* parent, const char* name, QRect geometry, const char* text, Qt::Alignment alignment)
{
    auto* label = new QLabel(uiText(text), parent);
    label->setObjectName(uiText(name));
    label->setGeometry(geometry);
    label->setAlignment(alignment | Qt::AlignVCenter);
    return label;
}

QLineEdit* addEdit(QWidget* parent, const char* name, QRect geometry, const char* text)
{
    auto* edit = new QLineEdit(uiText(text), parent);
    edit->setObjectName(uiText(name));
    edit->setGeometry(geometry);
    edit->setAlignment(Qt::AlignCenter);
    // Thin sunken border, black on white; the box is only 18 pixels high.
    edit->setStyleSheet("QLineEdit { border: 1px solid; border-color: #808080 #ffffff #ffffff #808080;"
                        " background: white; color: black; padding: 0px; }");
    return edit;
}

QPushButton* addButton(QWidget* parent, const char* name, QRect geometry, const char* text)
{
    auto* button = new QPushButton(uiText(text), parent);
    button->setObjectName(uiText(name));
    button->setGeometry(geometry);
    // Return and Enter press the focused button, as Space does; outside a
    // dialog Qt leaves that off.
    button->setAutoDefault(true);
    return button;
}

QGroupBox* addGroup(QWidget* parent, const char* name, QRect geometry, const char* title)
{
    auto* group = new QGroupBox(uiText(title), parent);
    group->setObjectName(uiText(name));
    group->setGeometry(geometry);
    return group;
}

void addFacePanel(QWidget* parent, const char* name, QPoint at, MappingStatus status)
{
    auto* panel = new QLabel(parent);
    panel->setObjectName(uiText(name));
    panel->setGeometry(QRect(at, QSize(16, 16)));
    panel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    panel->setPixmap(statusFace(status));
    // A screen reader names the picture by the status it stands for.
    panel->setAccessibleName(uiText(statusLegend(status)));
}

} // namespace

MainWindow::MainWindow()
    : QWidget(nullptr,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
{
    setObjectName(uiText("窗口"));
    setWindowTitle(uiText(kCaption));
    setWindowIcon(programIcon());
    QFont font = this->font();
    font.setPixelSize(12);
    setFont(font);

    // The controls sit on a canvas of the window's first size that grows with
    // the window; a screen too small for it scrolls it, so every control
    // stays in reach and the window's frame fits on the screen.
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(uiText("滚动区"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    m_canvas = new WindowCanvas(QSize(kClientWidth, kClientHeight), scroller);
    m_canvas->setObjectName(uiText("画布"));
    scroller->setWidget(m_canvas);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroller);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kClientWidth, kClientHeight);

    buildList();
    buildEditor();
    buildLegend();
    buildBanner();
    buildMenu();
    buildComponents();

    // Esc closes the window from any control, edit boxes included.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
}

// The notifier is also a child of the window, but children are deleted by the base class's
// destructor, which runs after the members, m_loop among them, are gone. That is why it is deleted
// by hand here.
MainWindow::~MainWindow()
{
    // Stop watching the loop before it goes; the components close their sockets.
    delete m_socketEvents;
    m_socketEvents = nullptr;
}

void MainWindow::buildList()
{
    m_list = new MappingListWidget(m_canvas);
    m_canvas->place(m_list, QRect(8, 8, 864, 374), CanvasAnchor::Grows);
    connect(m_list, &MappingListWidget::rightClicked, this, &MainWindow::showMappingMenu);
    connect(m_list, &MappingListWidget::menuKeyPressed, this, &MainWindow::openMappingMenuAt);
    connect(m_list, &MappingListWidget::doubleClicked, this, [this] { run(m_commands.selectToEdit); });
}

void MainWindow::buildEditor()
{
    QGroupBox* editor = addGroup(m_canvas, "分组框44", QRect(11, 389, 656, 98), "端口映射添加与修改");
    m_canvas->place(editor, editor->geometry(), CanvasAnchor::Bottom);
    const auto right = Qt::AlignRight;
    // Each label is its box's buddy, so a screen reader names the box by it
    // and not by the group's title.
    QLabel* label = addLabel(editor, "标签165", QRect(8, 19, 56, 17), "输入地址:", right);
    m_inputAddress = addEdit(editor, "编辑框映射输入地址", QRect(66, 19, 127, 18), "127.0.0.1");
    m_inputAddress->setToolTip(uiText(kInputAddressTip));
    label->setBuddy(m_inputAddress);
    label = addLabel(editor, "标签166", QRect(8, 43, 56, 17), "输入端口:", right);
    m_inputPort = addEdit(editor, "编辑框映射输入端口", QRect(66, 43, 127, 18), "");
    label->setBuddy(m_inputPort);
    label = addLabel(editor, "标签169", QRect(8, 68, 56, 17), "映射备注:", right);
    m_remark = addEdit(editor, "编辑框映射备注", QRect(66, 68, 127, 18), "");
    label->setBuddy(m_remark);
    label = addLabel(editor, "标签168", QRect(200, 19, 56, 17), "输出地址:", right);
    m_outputAddress = addEdit(editor, "编辑框映射输出地址", QRect(258, 19, 127, 18), "");
    m_outputAddress->setToolTip(uiText(kOutputAddressTip));
    label->setBuddy(m_outputAddress);
    label = addLabel(editor, "标签167", QRect(200, 43, 56, 17), "输出端口:", right);
    m_outputPort = addEdit(editor, "编辑框映射输出端口", QRect(258, 43, 127, 18), "");
    label->setBuddy(m_outputPort);
    label = addLabel(editor, "标签170", QRect(200, 68, 56, 17), "同IP限制:", right);
    m_sameIpLimit = addEdit(editor, "编辑框映射连接限制", QRect(258, 68, 127, 18), "");
    label->setBuddy(m_sameIpLimit);

    m_autoStart = new QCheckBox(uiText("打开软件时自动启动该映射"), editor);
    m_autoStart->setObjectName(uiText("选择框映射是否自动"));
    m_autoStart->setGeometry(440, 16, 189, 24);
    m_autoStart->setChecked(false);

    QPushButton* add = addButton(editor, "按钮66", QRect(392, 48, 80, 32), "增加");
    QPushButton* modify = addButton(editor, "按钮67", QRect(480, 48, 80, 32), "修改");
    QPushButton* remove = addButton(editor, "按钮68", QRect(568, 48, 80, 32), "删除");
    connect(add, &QPushButton::clicked, this, [this] { run(m_commands.addMapping); });
    connect(modify, &QPushButton::clicked, this, [this] { run(m_commands.modifyMapping); });
    connect(remove, &QPushButton::clicked, this, [this] { run(m_commands.deleteMapping); });

    // Tab runs down the input column, then the output column, then the rest.
    setTabOrder(m_inputAddress, m_inputPort);
    setTabOrder(m_inputPort, m_remark);
    setTabOrder(m_remark, m_outputAddress);
    setTabOrder(m_outputAddress, m_outputPort);
    setTabOrder(m_outputPort, m_sameIpLimit);
    setTabOrder(m_sameIpLimit, m_autoStart);
    setTabOrder(m_autoStart, add);
    setTabOrder(add, modify);
    setTabOrder(modify, remove);
}

void MainWindow::buildLegend()
{
    QGroupBox* legend = addGroup(m_canvas, "分组框45", QRect(667, 389, 163, 98), "状态说明");
    m_canvas->place(legend, legend->geometry(), CanvasAnchor::Bottom);
    const auto left = Qt::AlignLeft;
    addFacePanel(legend, "画板1", QPoint(9, 22), StatusMapped);
    addLabel(legend, "标签171", QRect(32, 22, 112, 17), statusLegend(StatusMapped), left);
    addFacePanel(legend, "画板2", QPoint(9, 46), StatusPortConflict);
    addLabel(legend, "标签172", QRect(32, 46, 120, 17), statusLegend(StatusPortConflict), left);
    addFacePanel(legend, "画板3", QPoint(9, 70), StatusNotStarted);
    addLabel(legend, "标签173", QRect(32, 70, 128, 17), statusLegend(StatusNotStarted), left);
}

void MainWindow::buildBanner()
{
    m_banner = addLabel(m_canvas, "标签1", QRect(213, 488, 392, 24), "", Qt::AlignLeft);
    m_canvas->place(m_banner, m_banner->geometry(), CanvasAnchor::Bottom);
    m_banner->setWordWrap(false);
    m_banner->setTextFormat(Qt::PlainText);
    QPalette colours = m_banner->palette();
    colours.setColor(QPalette::WindowText, QColor(128, 0, 0));
    m_banner->setPalette(colours);
}

void MainWindow::buildMenu()
{
    // The menu is the only one of a menu bar that start-up hides; from then on
    // it serves as the list's popup menu.
    m_menuBar = new QMenuBar(this);
    m_menuBar->setNativeMenuBar(false);
    m_mappingMenu = m_menuBar->addMenu(uiText("映射菜单"));
    m_mappingMenu->setObjectName(uiText("映射菜单"));
    connect(
        m_mappingMenu->addAction(uiText("启动")), &QAction::triggered, this, [this] { run(m_commands.startMapping); });
    connect(
        m_mappingMenu->addAction(uiText("停止")), &QAction::triggered, this, [this] { run(m_commands.stopMapping); });
    connect(
        m_mappingMenu->addAction(uiText("修改")), &QAction::triggered, this, [this] { run(m_commands.selectToEdit); });
    connect(
        m_mappingMenu->addAction(uiText("删除")), &QAction::triggered, this, [this] { run(m_commands.deleteMapping); });
    // Ours, after the four: like "修改" and "删除" it acts on the selected
    // mapping, and does nothing without one.
    connect(m_mappingMenu->addAction(uiText("查看连接")), &QAction::triggered, this,
        [this] { run(m_commands.showConnections); });
}

void MainWindow::buildComponents()
{
    m_timer = new QTimer(this);
    m_timer->setObjectName(uiText("时钟1"));
    m_timer->setInterval(kRefreshIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &MainWindow::tick);
    m_timer->start();

    m_loop = std::make_unique<EventLoop>();
    // Its copies are the mappings' servers, which only listen: the socket
    // loops accept and relay, with templates of their own.
    m_templateServer = std::make_unique<ServerComponent>(*m_loop, ServerHandlers {});

    // One notifier on the epoll descriptor drives every socket of the program.
    m_socketEvents = new QSocketNotifier(m_loop->descriptor(), QSocketNotifier::Read, this);
    connect(m_socketEvents, &QSocketNotifier::activated, this, [this] { m_loop->dispatchReady(); });
}

void MainWindow::setCloseHides(std::function<bool()> closeHides)
{
    m_closeHides = std::move(closeHides);
}

void MainWindow::endProgram()
{
    m_ending = true;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!m_ending && m_closeHides && m_closeHides()) {
        // The program goes on in the tray; only endProgram ends it now.
        event->ignore();
        hide();
        return;
    }
    QWidget::closeEvent(event);
    if (!event->isAccepted())
        return;
    m_wasClosed = true;
    emit closed();
}

void MainWindow::setCommands(WindowCommands commands)
{
    m_commands = std::move(commands);
    // A slow start-up (a probe that waits for its connect) lets pending events
    // run before the commands exist: the tick that came then found nothing
    // to refresh. It is made up for as soon as the event loop runs, not a
    // second later.
    if (m_tickMissed && m_commands.refreshStatistics) {
        // Cleared before the call is queued, so the missed ticks, however many, are made up for by
        // one refresh and a later setCommands does not queue another.
        m_tickMissed = false;
        QMetaObject::invokeMethod(this, &MainWindow::tick, Qt::QueuedConnection);
    }
}

void MainWindow::tick()
{
    if (!m_commands.refreshStatistics) {
        m_tickMissed = true;
        return;
    }
    m_commands.refreshStatistics();
    m_tableDump.write(*m_list);
}

void MainWindow::run(const std::function<void()>& command) const
{
    if (command)
        command();
}

void MainWindow::centreOnScreen()
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Before the first show the window manager's frame is not known yet: a
    // typical one is assumed, so that the caption and the close button fit.
    QMargins frame(frameGeometry().left() - geometry().left(), frameGeometry().top() - geometry().top(),
        frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
    if (frame.isNull() && !isVisible())
        frame = kAssumedFrame;
    const QRect available = screen->availableGeometry();
    resize(fittedClientSize(size(), frame, available).expandedTo(minimumSize()));
    move(centredFrameTopLeft(size().grownBy(frame), available));
}

void MainWindow::showMappingMenu(const QPoint& pointerOnScreen)
{
    // With the pointer at (500, 300) the menu opens at (503, 303). popup returns at once and the
    // chosen action arrives as a signal, so the caller must not expect a result here.
    m_mappingMenu->popup(pointerOnScreen + QPoint(kMenuOffset, kMenuOffset));
}

void MainWindow::openMappingMenuAt(const QPoint& topLeftOnScreen)
{
    m_mappingMenu->popup(topLeftOnScreen);
}

QWidget& MainWindow::canvas()
{
    return *m_canvas;
}
