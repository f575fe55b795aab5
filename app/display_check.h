#pragma once

#include <functional>
#include <optional>
#include <string>

// Why the window could not be shown anywhere, before Qt tries: the platform
// Qt would load (QT_QPA_PLATFORM, or the desktop's default) needs a display
// that the environment does not name. Nothing when there may be one;
// `variable` reads the environment.
std::optional<std::string> missingDisplayReason(const std::function<const char*(const char*)>& variable);

// While it lives, a platform that cannot be opened (a display named but not
// reachable) ends the program with a message on standard error and exit
// code 1, instead of the abort Qt makes of it.
class NoDisplayGuard {
public:
    NoDisplayGuard();
    ~NoDisplayGuard();
    NoDisplayGuard(const NoDisplayGuard&) = delete;
    NoDisplayGuard& operator=(const NoDisplayGuard&) = delete;
};

// What the program says before it ends for want of a display.
void reportNoDisplay(const std::string& reason);
