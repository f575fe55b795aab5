// Where a connection stands, and what each standing allows.
#include "net/socket_connection_state.h"

#include <gtest/gtest.h>

namespace {

using Input = ConnectionState::Input;
using Output = ConnectionState::Output;
using Life = ConnectionState::Life;

// Row by row the answers come down to a few rules: an open or broken life is owned, only an open
// one reports to the owner or splices out, and sending needs an output that is still open. Taking
// a splice needs both, the open output and the open life.
TEST(ConnectionState, eachStandingAllowsWhatItShould)
{
    // The rows below fill these fields by position, so the eight flags of a row must keep this
    // order; two swapped bools would still compile.
    struct Allowed {
        bool owned;
        bool reportsToOwner;
        bool canSend;
        bool canTakeSplice;
        bool canSpliceOut;
        // Asked and paused are the two arguments given to canRead(). Reading while paused is
        // expected in a single row, closing with the input still open.
        bool readsWhenAsked;
        bool readsWhenPaused;
        // False in the rows whose output is shut: once our FIN is out, a hang-up can simply mean
        // that both directions have ended, so it no longer proves a reset.
        bool hangUpIsReset;
    };
    struct Case {
        const char* what;
        ConnectionState state;
        Allowed allowed;
    };
    const Case cases[] = {
        { "fresh", { Input::open, Output::open, Life::open }, { true, true, true, true, true, true, false, true } },
        { "peer's end reported, not read yet", { Input::peerEnded, Output::open, Life::open },
            { true, true, true, true, true, true, false, true } },
        { "peer's end read", { Input::ended, Output::open, Life::open },
            { true, true, true, true, true, false, false, true } },
        { "our FIN wanted", { Input::open, Output::shutdownWanted, Life::open },
            { true, true, false, false, true, true, false, true } },
        { "our FIN gone", { Input::open, Output::shut, Life::open },
            { true, true, false, false, true, true, false, false } },
        { "write failed", { Input::open, Output::failed, Life::open },
            { true, true, false, false, true, true, false, true } },
        // Broken by the idle timeout: the queue stays for the close, and
        // bytes still sent join it, but nothing is spliced or reported.
        { "broken off", { Input::open, Output::open, Life::broken },
            { true, false, true, false, false, true, false, true } },
        // Closing reads even when the owner had paused it, only to drop.
        { "closing", { Input::open, Output::shut, Life::closing },
            { false, false, false, false, false, true, true, false } },
        { "closing, input over", { Input::ended, Output::shut, Life::closing },
            { false, false, false, false, false, false, false, false } },
        { "closed", { Input::open, Output::shut, Life::closed },
            { false, false, false, false, false, false, false, false } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const ConnectionState& state = test.state;
        EXPECT_EQ(state.owned(), test.allowed.owned);
        EXPECT_EQ(state.reportsToOwner(), test.allowed.reportsToOwner);
        EXPECT_EQ(state.canSend(), test.allowed.canSend);
        EXPECT_EQ(state.canTakeSplice(), test.allowed.canTakeSplice);
        EXPECT_EQ(state.canSpliceOut(), test.allowed.canSpliceOut);
        EXPECT_EQ(state.canRead(true), test.allowed.readsWhenAsked);
        EXPECT_EQ(state.canRead(false), test.allowed.readsWhenPaused);
        EXPECT_EQ(state.hangUpIsReset(), test.allowed.hangUpIsReset);
    }
}

// A short read normally shows that the socket holds nothing more for now. While the peer's end is
// reported but not read, one more read is needed to meet it, so peerHungUp and peerEnded count as
// pending; with ended that read has already been made.
TEST(ConnectionState, aShortReadMeansUsedUpOnlyWhileThePeersEndIsUnknown)
{
    struct Case {
        Input input;
        bool pending;
    };
    const Case cases[] = {
        { Input::open, false },
        { Input::peerHungUp, true },
        { Input::peerEnded, true },
        { Input::ended, false },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.input));
        // The extra parentheses keep the commas of the braced initialiser from splitting the
        // macro's arguments.
        EXPECT_EQ((ConnectionState { test.input, Output::open, Life::open }).peerEndPending(), test.pending);
    }
}

TEST(ConnectionState, aFinIsSentOnceAndNeverAfterAFailure)
{
    struct Case {
        Output output;
        bool ending;
        bool mayShut;
        bool failed;
    };
    // Only shutdownWanted has both ending and mayShut set: the end is decided but the FIN has
    // still to go. After shut the first stays true and the second turns false, which is what stops
    // a second FIN.
    const Case cases[] = {
        { Output::open, false, true, false },
        { Output::shutdownWanted, true, true, false },
        { Output::shut, true, false, false },
        { Output::failed, false, false, true },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.output));
        const ConnectionState state { Input::open, test.output, Life::open };
        EXPECT_EQ(state.writeEnding(), test.ending);
        EXPECT_EQ(state.mayShutWrite(), test.mayShut);
        EXPECT_EQ(state.outputFailed(), test.failed);
    }
}

} // namespace
