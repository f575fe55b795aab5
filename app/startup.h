#pragma once

#include "app/app_context.h"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

class MainWindow;
class WindowCommandSet;

// Something the program cannot start without is missing: the folder of the
// program, the socket layer's descriptors. Reported on standard error; the
// program then ends with a non-zero exit code.
class StartupFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder that holds the running program, found through `programLink`
// (normally /proc/self/exe). Throws StartupFailure when the link cannot be
// read or the folder no longer exists.
std::string programDirectoryOf(const std::filesystem::path& programLink);
std::string programDirectory();

// The window's creation handler: runs once, after every control and component
// exists and before the window is first shown. Hides the menu bar, sets the
// configuration path (beside the program unless one is given), loads the
// mappings and sets the banner.
void onMainWindowCreated(AppContext& context, MainWindow& window);
void onMainWindowCreated(AppContext& context, MainWindow& window, const GbkText& configFilePath);

// The deciphered banner: the bytes before the first zero byte.
GbkText bannerText(const DigestRoutines& digests);

// Shows the window and runs the event loop until the window is closed, even
// while a message box of ours is still open; then lets the running workers
// end and closes the boxes left. Answers the loop's exit code.
int runWindow(MainWindow& window, WindowCommandSet& commands);

// Start-up, the event loop and exit, once the QApplication exists, with the
// relay on `relayThreads` socket loops (0: as many as the process has
// CPUs). Answers the process exit code: 1 after a start-up failure.
int runProgram(std::size_t relayThreads = 0);

// The whole life of the program. Qt sees no command-line option: the program
// takes only "--relay-threads N", so "-stylesheet FILE", "-platform NAME" and
// the like do nothing. A bad option ends it with exit code 2.
int runPortMap(int argc, char** argv);
