#pragma once

#include <cstddef>
#include <optional>
#include <string>

// What the command line may choose.
struct ProgramOptions {
    // Socket loops carrying the relayed connections, each on its own thread.
    std::size_t relayThreads = 0;
    // Start with the window hidden and the tray icon only; ignored where the
    // desktop has no tray.
    bool hidden = false;
    // Print the usage or the version and end, without a window.
    bool help = false;
    bool version = false;
};

// Reads "--relay-threads N" (or "--relay-threads=N", 1 <= N <= kMaxRelayThreads),
// "--hidden", "--help" ("-h") and "--version"; without "--relay-threads", N is
// the CPUs the process may run on. Anything else (an unknown option, a bad N,
// an argument where none is taken) answers nothing and says why in `error`.
inline constexpr std::size_t kMaxRelayThreads = 1024;
std::optional<ProgramOptions> parseProgramOptions(int argc, const char* const* argv, std::string& error);

// What "--help" prints: the usage line and every option.
std::string programUsage();
// What "--version" prints.
std::string programVersion();
