#pragma once

#include "app/app_context.h"

#include <string>

class MainWindow;

// The folder that holds the running program.
std::string programDirectory();

// The window's creation handler: runs once, after every control and component
// exists and before the window is first shown.
void onMainWindowCreated(AppContext& context, MainWindow& window);

// The deciphered banner: the bytes before the first zero byte.
GbkText bannerText(const DigestRoutines& digests);

// The whole life of the program: start-up, the event loop, exit. Answers the
// process exit code.
int runPortMap(int argc, char** argv);
