#include "app/command_line.h"

#include "net/socket_loops.h"

#include <charconv>
#include <string_view>

namespace {

constexpr std::string_view kRelayThreads = "--relay-threads";

std::optional<std::size_t> threadCount(std::string_view text)
{
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // Parsing must use up the whole text: "8x" stops before the x and is refused, as are "", " 8",
    // "+8" and a number too big for size_t.
    if (error != std::errc {} || end != text.data() + text.size() || count < 1 || count > kMaxRelayThreads)
        return std::nullopt;
    return count;
}

// Sets the flag an option without a value names; false for any other text.
bool readFlag(std::string_view argument, ProgramOptions& options)
{
    if (argument == "--hidden")
        options.hidden = true;
    else if (argument == "--help" || argument == "-h")
        options.help = true;
    else if (argument == "--version")
        options.version = true;
    else
        return false;
    return true;
}

} // namespace

std::optional<ProgramOptions> parseProgramOptions(int argc, const char* const* argv, std::string& error)
{
    ProgramOptions options;
    options.relayThreads = defaultRelayThreads();
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i] ? argv[i] : "";
        if (readFlag(argument, options))
            continue;
        std::optional<std::string_view> value;
        if (argument == kRelayThreads) {
            if (i + 1 >= argc) {
                error = "--relay-threads needs a number of threads";
                return std::nullopt;
            }
            value = argv[++i];
        } else if (argument.starts_with(kRelayThreads) && argument.size() > kRelayThreads.size()
            && argument[kRelayThreads.size()] == '=') {
            value = argument.substr(kRelayThreads.size() + 1);
        } else {
            error = argument.starts_with("-") ? "unknown option \"" + std::string(argument) + "\""
                                              : "unexpected argument \"" + std::string(argument) + "\"";
            error += " (portmap --help lists the options)";
            return std::nullopt;
        }
        const auto count = threadCount(*value);
        if (!count) {
            error = "--relay-threads takes a whole number from 1 to " + std::to_string(kMaxRelayThreads) + ", not \""
                + std::string(*value) + "\"";
            return std::nullopt;
        }
        options.relayThreads = *count;
    }
    return options;
}

std::string programUsage()
{
    return "Usage: portmap [--hidden] [--relay-threads N]\n"
           "A desktop TCP port-mapping tool: relays the connections each mapping accepts\n"
           "to its output address and port.\n"
           "\n"
           "  --hidden            start in the system tray, without the window (where the\n"
           "                      desktop has a tray; otherwise the window opens)\n"
           "  --relay-threads N   relay on N socket loops, 1 to "
        + std::to_string(kMaxRelayThreads)
        + " (default: one per CPU\n"
          "                      the program may use)\n"
          "  -h, --help          print this help and exit\n"
          "  --version           print the version and exit\n"
          "\n"
          "Exit codes: 0 when the program ends normally, 1 when it cannot start (no\n"
          "display, no resources), 2 for a bad command line.\n";
}

std::string programVersion()
{
    return std::string("portmap ") + PORTMAP_VERSION + "\n";
}
