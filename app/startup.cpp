#include "app/startup.h"

#include "app/command_line.h"
#include "app/config_location.h"
#include "app/desktop_settings.h"
#include "app/display_check.h"
#include "app/gui_text.h"
#include "app/gui_thread_state.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "app/program_tray.h"
#include "app/qt_translations.h"
#include "app/termination_signals.h"
#include "app/window_command_set.h"
#include "app/window_message_box.h"
#include "commands/load_mappings.h"
#include "net/socket_limits.h"
#include "net/socket_loops.h"
#include "store/config_file.h"
#include "support/banner.h"
#include "support/pending_events.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QThread>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>

namespace {

// Runs the exit routine however the event loop ends, once registered; a
// start-up that fails dismisses it.
class ExitRoutine {
public:
    explicit ExitRoutine(AppContext& context)
        : m_context(context)
    {
    }
    ~ExitRoutine()
    {
        if (m_registered)
            releaseGlobals(m_context);
    }
    ExitRoutine(const ExitRoutine&) = delete;
    ExitRoutine& operator=(const ExitRoutine&) = delete;

    void dismiss() { m_registered = false; }

private:
    AppContext& m_context;
    bool m_registered = true;
};

std::unique_ptr<MainWindow> makeMainWindow()
{
    try {
        return std::make_unique<MainWindow>();
    } catch (const std::system_error& error) {
        throw StartupFailure(std::string("the socket event loop cannot be made (") + error.what() + ")",
            "程序无法建立网络连接所需的系统资源（可能是打开的文件太多）。");
    }
}

// Message boxes are owned by no window; once the loop has ended they would
// outlive everything they belong to.
void closeMessageBoxes()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(widget) && !widget->parent())
            delete widget;
}

// Login start runs this very program, wherever it was started from.
LoginAutostart loginAutostart()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return LoginAutostart(configHome(configLocationFacts(programDirectory())), error ? kProgramName : program.string());
}

} // namespace

std::string programDirectoryOf(const std::filesystem::path& programLink)
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink(programLink, error);
    if (error)
        throw StartupFailure(
            "the folder of the program cannot be found (" + programLink.string() + ": " + error.message() + ")",
            "找不到程序所在的文件夹。");
    const std::filesystem::path folder = program.parent_path();
    if (!std::filesystem::is_directory(folder, error))
        throw StartupFailure(
            "the folder of the program no longer exists (" + folder.string() + ")", "程序所在的文件夹已经不存在了。");
    return folder.string();
}

void installPendingEventsPump()
{
    QThread* eventThread = QThread::currentThread();
    setPendingEventsPump([eventThread] {
        if (QThread::currentThread() == eventThread)
            QCoreApplication::processEvents();
    });
}

bool displayAvailable()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal");
}

void reportStartupFailure(const std::exception& failure, FailureNotice notice)
{
    std::cerr << "portmap: cannot start: " << failure.what() << std::endl;
    if (notice != FailureNotice::StandardErrorAndMessageBox)
        return;
    const auto* known = dynamic_cast<const StartupFailure*>(&failure);
    const QString reason = known ? QString::fromStdString(known->forUser()) : QString();
    const QString text = uiText("端口映射工具无法启动。") + reason + QStringLiteral("\n\n(")
        + QString::fromLocal8Bit(failure.what()) + QStringLiteral(")");
    const std::unique_ptr<QMessageBox> box(makeMessageBox(text));
    box->exec();
}

std::string programDirectory()
{
    return programDirectoryOf("/proc/self/exe");
}

GbkText bannerText(const DigestRoutines& digests)
{
    return textFromBytes(digests.decipherFromHex(GbkText(kBannerCipherText), GbkText(kBannerKey)));
}

void onMainWindowCreated(AppContext& context, MainWindow& window)
{
    const ConfigLocationFacts facts = configLocationFacts(programDirectory());
    makeUserConfigFolder(facts);
    onMainWindowCreated(context, window, configFilePathFrom(facts));
}

void onMainWindowCreated(AppContext& context, MainWindow& window, const GbkText& configFilePath)
{
    window.mappingMenu().menuAction()->setVisible(false);
    window.menuBar().setVisible(false);

    context.configFilePath = configFilePath;

    WindowMessageBox messages(&window);
    context.configFileState = loadMappings(
        context.configFilePath, *context.mappingTable, window.mappingList(), window.templateServer(), messages);

    const GbkText banner = bannerText(*context.digestRoutines);
    window.bannerLabel().setText(toQString(banner));
}

int runWindow(MainWindow& window, WindowCommandSet& commands, bool startHidden)
{
    // Qt would end the loop when the last window closes, and an open message
    // box is a window too, as is none while the window waits in the tray: the
    // main window's close ends it instead.
    const bool quitOnLastClose = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    const QMetaObject::Connection quit = QObject::connect(&window, &MainWindow::closed, qApp, &QCoreApplication::quit);
    int code = 0;
    if (!window.wasClosed()) {
        window.centreOnScreen();
        if (!startHidden)
            window.show();
        code = QApplication::exec();
    }
    QApplication::setQuitOnLastWindowClosed(quitOnLastClose);
    QObject::disconnect(quit);
    commands.finish();
    closeMessageBoxes();
    return code;
}

int runProgram(FailureNotice notice, std::size_t relayThreads, bool hidden)
{
    AppContext context = initGlobals();
    return runProgram(context, notice, relayThreads, hidden);
}

int runProgram(AppContext& context, FailureNotice notice, std::size_t relayThreads, bool hidden)
{
    installPendingEventsPump();
    GuiThreadState guiThreadState;

    ExitRoutine exitRoutine(context);
    // Made before the window and released after it: every socket event of
    // the window's components ends up in the relay.
    ProgramRelay relay(context, relayThreads > 0 ? relayThreads : defaultRelayThreads());
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<TerminationSignals> terminate;
    try {
        window = makeMainWindow();
        relay.attach(*window);
        // Caught from before the first listener opens. A close it makes
        // while start-up lets pending events run ends the program before the
        // window shows (runWindow).
        terminate = std::make_unique<TerminationSignals>();
        QObject::connect(terminate.get(), &TerminationSignals::received, window.get(), &MainWindow::endProgram);
        QObject::connect(window.get(), &MainWindow::closed, terminate.get(), &TerminationSignals::ignoreFromNowOn);
        onMainWindowCreated(context, *window);
    } catch (const std::exception& error) {
        exitRoutine.dismiss();
        reportStartupFailure(error, notice);
        return 1;
    }
    DesktopSettingsFile desktopSettings(desktopSettingsPathFor(context.configFilePath));
    ProgramTray tray(*window, desktopSettings, loginAutostart());
    window->setCloseHides([&tray] { return tray.closeHides(); });
    WindowCommandSet commands(context, *window, relay.connectionCloser(), relay.changeNotice());
    WindowCommands windowCommands = relay.withRefresh(commands.windowCommands());
    windowCommands.refreshStatistics = [&, refresh = std::move(windowCommands.refreshStatistics)] {
        refresh();
        tray.refresh(traySummary(*context.mappingTable, window->mappingList()));
    };
    window->setCommands(std::move(windowCommands));
    const int code = runWindow(*window, commands, tray.startsHidden(hidden));
    // However the loop ended, the program is ending now.
    terminate->ignoreFromNowOn();
    // On the way out the commands go first, then the window with every
    // socket component; the exit routine releases the tables and helpers last.
    return code;
}

int runPortMap(int argc, char** argv)
{
    std::string error;
    const std::optional<ProgramOptions> options = parseProgramOptions(argc, argv, error);
    if (!options) {
        std::cerr << "portmap: " << error << std::endl;
        return 2;
    }
    if (options->help || options->version) {
        std::cout << (options->help ? programUsage() : programVersion()) << std::flush;
        return 0;
    }
    if (const std::optional<std::string> reason
        = missingDisplayReason([](const char* name) { return std::getenv(name); })) {
        reportNoDisplay(*reason);
        return 1;
    }
    char name[] = "portmap";
    int qtArgc = 1;
    char* qtArgv[] = { argc > 0 && argv[0] ? argv[0] : name, nullptr };
    ignoreBrokenPipes();
    std::optional<NoDisplayGuard> noDisplay(std::in_place);
    QApplication application(qtArgc, qtArgv);
    noDisplay.reset();
    // Desktops match the window to its desktop entry and icon by this name.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kProgramName));
    const std::unique_ptr<QTranslator> qtTexts = installQtChineseTexts();
    raiseOpenFileLimit();
    return runProgram(displayAvailable() ? FailureNotice::StandardErrorAndMessageBox : FailureNotice::StandardError,
        options->relayThreads, options->hidden);
}
