/*
 * Turns the program's arguments into options, starting from a default thread count that a valid
 * option overrides. Parsing stops at the first bad value, with the reason in the error text;
 * unrelated arguments are skipped.
 */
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

} // namespace

std::optional<ProgramOptions> parseProgramOptions(int argc, const char* const* argv, std::string& error)
{
    ProgramOptions options;
    options.relayThreads = defaultRelayThreads();
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i] ? argv[i] : "";
        std::optional<std::string_view> value;
        if (argument == kRelayThreads) {
            if (i + 1 >= argc) {
                error = "--relay-threads needs a number of threads";
                return std::nullopt;
            }
            value = argv[++i];
        } else if (argument.starts_with(kRelayThreads) && argument.size() > kRelayThreads.size()
            && argument[kRelayThreads.size()] == '=') {
            // In "--relay-threads=8" the '=' is at index 15 and the value starts at 16; with
            // nothing after the '=' the value is empty and threadCount refuses it.
            value = argument.substr(kRelayThreads.size() + 1);
        } else {
            continue;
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
