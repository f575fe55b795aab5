#include "app/command_line.h"

#include "net/socket_loops.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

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
        { { "portmap", "--hidden", "--relay-threads", "8" }, 8 },
        { { "portmap", "--relay-threads", "2", "--relay-threads", "3" }, 3 },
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

// The options a user may give, and what each asks for; anything else is
// refused with a reason that names it.
TEST(CommandLineTest, optionsAreReadAndAnythingElseIsRefused)
{
    struct Case {
        std::vector<const char*> arguments;
        bool hidden = false;
        bool help = false;
        bool version = false;
    };
    const Case accepted[] = {
        { { "portmap" } },
        { { "portmap", "--hidden" }, true },
        { { "portmap", "--help" }, false, true },
        { { "portmap", "-h" }, false, true },
        { { "portmap", "--version" }, false, false, true },
        { { "portmap", "--hidden", "--version", "--help" }, true, true, true },
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.arguments.back());
        std::string error;
        const auto options = parseProgramOptions(static_cast<int>(c.arguments.size()), c.arguments.data(), error);
        ASSERT_TRUE(options.has_value()) << error;
        EXPECT_EQ(options->hidden, c.hidden);
        EXPECT_EQ(options->help, c.help);
        EXPECT_EQ(options->version, c.version);
    }
    const std::vector<std::vector<const char*>> refused = {
        { "portmap", "--bogus" },
        { "portmap", "-platform" },
        { "portmap", "--hidden=yes" },
        { "portmap", "something" },
        { "portmap", "-" },
        { "portmap", "--help", "--bogus" },
    };
    for (const auto& arguments : refused) {
        SCOPED_TRACE(arguments.back());
        std::string error;
        EXPECT_FALSE(parseProgramOptions(static_cast<int>(arguments.size()), arguments.data(), error).has_value());
        EXPECT_NE(error.find(arguments.back()), std::string::npos) << error;
    }
}

TEST(CommandLineTest, theUsageNamesEveryOption)
{
    for (const char* option : { "--hidden", "--relay-threads N", "--help", "--version" })
        EXPECT_NE(programUsage().find(option), std::string::npos) << option;
}

} // namespace
