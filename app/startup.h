#pragma once

#include "app/app_context.h"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

class MainWindow;
class WindowCommandSet;

// Something the program cannot start without is missing: the folder of the
// program, the socket layer's descriptors. Reported on standard error (the
// English `what`) and, with a display, in a message box (`forUser`, Chinese,
// UTF-8); the program then ends with exit code 1.
class StartupFailure : public std::runtime_error {
public:
    StartupFailure(const std::string& what, std::string forUser)
        : std::runtime_error(what)
        , m_forUser(std::move(forUser))
    {
    }
    const std::string& forUser() const { return m_forUser; }

private:
    std::string m_forUser;
};

// How a failure before the window exists reaches the user: a program started
// from the desktop's menu has no terminal to read.
enum class FailureNotice {
    StandardError,
    StandardErrorAndMessageBox,
};

// Whether the platform shows windows to anyone: not on "offscreen" or
// "minimal", where a message box would wait for an answer no one can give.
bool displayAvailable();

// Writes the failure to standard error and, as `notice` says, shows it in a
// message box captioned "信息：" and waits for its OK.
void reportStartupFailure(const std::exception& failure, FailureNotice notice);

// The folder that holds the running program, found through `programLink`
// (normally /proc/self/exe). Throws StartupFailure when the link cannot be
// read or the folder no longer exists.
std::string programDirectoryOf(const std::filesystem::path& programLink);
std::string programDirectory();

// The window's creation handler: runs once, after every control and component
// exists and before the window is first shown. Hides the menu bar, sets the
// configuration path (beside the program or in the user's configuration
// folder, configFilePathFrom, unless one is given), loads the mappings and
// sets the banner.
void onMainWindowCreated(AppContext& context, MainWindow& window);
void onMainWindowCreated(AppContext& context, MainWindow& window, const GbkText& configFilePath);

// The deciphered banner: the bytes before the first zero byte.
GbkText bannerText(const DigestRoutines& digests);

// Shows the window (unless it is to start hidden, in the tray) and runs the
// event loop until the window is closed for good, even while a message box
// of ours is still open; then lets the running workers end and closes the
// boxes left. Answers the loop's exit code.
int runWindow(MainWindow& window, WindowCommandSet& commands, bool startHidden = false);

// Lets conversions that run long (the banner's decipher) handle the window's
// pending events, on the event thread only.
void installPendingEventsPump();

// Start-up, the event loop and exit, once the QApplication exists, with the
// relay on `relayThreads` socket loops (0: one per CPU the process may use),
// and the tray icon where the desktop has a tray (`hidden`: start there,
// without the window). Answers the process exit code: 1 after a start-up
// failure, when `releaseGlobals` does not run either, as nothing of the
// program has started.
int runProgram(FailureNotice notice = FailureNotice::StandardError, std::size_t relayThreads = 0, bool hidden = false);
// The same with the process-wide objects that `initGlobals` made.
int runProgram(AppContext& context, FailureNotice notice, std::size_t relayThreads = 0, bool hidden = false);

// The whole life of the program. Qt sees no command-line option: the program
// takes only its own (command_line.h), so "-stylesheet FILE", "-platform
// NAME" and the like are refused as unknown. A bad option ends it with exit
// code 2; "--help" and "--version" print and end it with 0; without a
// display it says so and ends with 1.
int runPortMap(int argc, char** argv);
