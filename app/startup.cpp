#include "app/startup.h"

#include "app/gui_text.h"
#include "app/gui_thread_state.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "app/termination_signals.h"
#include "commands/load_mappings.h"
#include "net/socket_limits.h"
#include "store/config_file.h"
#include "support/banner.h"
#include "support/pending_events.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QThread>

#include <filesystem>

namespace {

// Runs the exit routine however the event loop ends.
class ExitRoutine {
public:
    explicit ExitRoutine(AppContext& context)
        : m_context(context)
    {
    }
    ~ExitRoutine() { releaseGlobals(m_context); }
    ExitRoutine(const ExitRoutine&) = delete;
    ExitRoutine& operator=(const ExitRoutine&) = delete;

private:
    AppContext& m_context;
};

void installPendingEventsPump()
{
    QThread* eventThread = QThread::currentThread();
    setPendingEventsPump([eventThread] {
        if (QThread::currentThread() == eventThread)
            QCoreApplication::processEvents();
    });
}

} // namespace

std::string programDirectory()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::filesystem::current_path(error).string();
    return program.parent_path().string();
}

GbkText bannerText(const DigestRoutines& digests)
{
    return textFromBytes(digests.decipherFromHex(GbkText(BannerCipherText), GbkText(BannerKey)));
}

void onMainWindowCreated(AppContext& context, MainWindow& window)
{
    window.mappingMenu().menuAction()->setVisible(false);
    window.menuBar().setVisible(false);

    context.configFilePath = configFilePathFor(programDirectory());

    loadMappings(context.configFilePath, *context.mappingTable, window.mappingList());

    const GbkText banner = bannerText(*context.digestRoutines);
    window.bannerLabel().setText(toQString(banner));
}

int runPortMap(int argc, char** argv)
{
    QApplication application(argc, argv);
    raiseOpenFileLimit();
    installPendingEventsPump();
    GuiThreadState guiThreadState;

    AppContext context = initGlobals();
    ExitRoutine exitRoutine(context);
    {
        // Made before the window and released after it: every socket event
        // of the window's components ends up in the relay.
        ProgramRelay relay(context);
        MainWindow window(relay.socketHandlers());
        relay.attach(window);
        window.setCommands(relay.withRefresh({}));
        TerminationSignals terminate;
        QObject::connect(&terminate, &TerminationSignals::received, &window, &QWidget::close);
        onMainWindowCreated(context, window);
        window.centreOnScreen();
        window.show();
        application.exec();
    }
    // The window and every socket component are gone; the exit routine
    // releases the tables and the helpers as the scope ends.
    return 0;
}
