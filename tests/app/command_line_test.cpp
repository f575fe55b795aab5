/*
 * Checks parseProgramOptions on fixed argument lists, some it must accept and some it must refuse
 * over --relay-threads. No relay is started; the tests look only at the returned options and the
 * error text.
 */
#include "app/command_line.h"

#include "net/socket_loops.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Covers the value after a blank and after "=", and unrelated arguments, which must not cause a
// refusal. When the option is given twice the later value counts: 2, then 3, yields 3.
TEST(CommandLineTest, relayThreadsAreReadOrDefaultToTheUsableCpus)
{
    struct Case {
        std::vector<const char*> arguments;
        std::size_t threads; // 0: the default
    };
    const Case cases[] = {
        { { "portmap" }, 0 },
        { { "portmap", "--relay-threads", "4" }, 4 },
        { { "portmap", "--relay-threads=1" }, 1 },
        { { "portmap", "-platform", "offscreen", "--relay-threads", "8" }, 8 },
        { { "portmap", "--relay-threads", "2", "--relay-threads", "3" }, 3 },
        { { "portmap", "something", "else" }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.size());
        std::string error;
        const auto options = parseProgramOptions(static_cast<int>(c.arguments.size()), c.arguments.data(), error);
        ASSERT_TRUE(options.has_value()) << error;
        EXPECT_EQ(options->relayThreads, c.threads ? c.threads : defaultRelayThreads());
    }
}

// The whole value must be a number in range: "4x" must not pass as 4, and neither a missing nor an
// empty value may fall back to the default.
TEST(CommandLineTest, aBadThreadCountIsRefusedWithAReason)
{
    const std::vector<std::vector<const char*>> cases = {
        { "portmap", "--relay-threads" },
        { "portmap", "--relay-threads", "0" },
        { "portmap", "--relay-threads", "-3" },
        { "portmap", "--relay-threads", "four" },
        { "portmap", "--relay-threads", "4x" },
        { "portmap", "--relay-threads=" },
        { "portmap", "--relay-threads", "100000" },
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.back());
        std::string error;
        EXPECT_FALSE(parseProgramOptions(static_cast<int>(arguments.size()), arguments.data(), error).has_value());
        // The reason has to name the option, so that the user can tell which argument was refused.
        EXPECT_NE(error.find("--relay-threads"), std::string::npos);
    }
}

} // namespace
