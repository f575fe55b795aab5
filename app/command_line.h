#pragma once

#include <cstddef>
#include <optional>
#include <string>

// What the command line may choose. Everything else on it is ignored, as the
// program always did.
struct ProgramOptions {
    // Socket loops carrying the relayed connections, each on its own thread.
    std::size_t relayThreads = 0;
};

// Reads "--relay-threads N" (or "--relay-threads=N", 1 <= N <= kMaxRelayThreads);
// without it, N is the CPUs the process may run on. A bad N answers nothing
// and says why in `error`.
inline constexpr std::size_t kMaxRelayThreads = 1024;
std::optional<ProgramOptions> parseProgramOptions(int argc, const char* const* argv, std::string& error);
