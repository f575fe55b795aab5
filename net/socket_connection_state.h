#pragma once

#include <cstdint>

// Where one connection stands, in three parts that move on their own: what
// is known of its input, what is left of its output, and how far its life
// has come. Connection's guards read it through the predicates below. Each
// part only moves forward (down its list), through Connection's transitions:
//   input   open → peerHungUp or peerEnded (noteInput, from the kernel's
//           events) → ended (peerEndRead; breakOff on a reset;
//           closingInputOver)
//   output  open → shutdownWanted (shutdownWrite) → shut (shutWriteNow);
//           any → failed (writeFailed)
//   life    open → broken (breakOff) → closing (close) → closed
//           (finishClose); open → closing directly.
struct ConnectionState {
    enum class Input : std::uint8_t {
        // Nothing is known of the peer's end.
        open,
        // The kernel reported a hang-up or an error: an end of stream or a
        // reset waits behind whatever bytes are still unread.
        peerHungUp,
        // The kernel reported the peer's orderly end (its FIN): everything
        // it sent is waiting, and the end of stream behind it.
        peerEnded,
        // The end of stream, or a reset, has been read: nothing more comes.
        ended,
    };
    enum class Output : std::uint8_t {
        open,
        // Our sending side is to end: the FIN follows the last queued byte.
        shutdownWanted,
        // The FIN has gone (or the socket is about to be closed after it).
        shut,
        // A reset or a failed write: nothing more can leave, and what was
        // queued is gone.
        failed,
    };
    enum class Life : std::uint8_t {
        // Tells its owner everything.
        open,
        // The owner has heard connectionBroken: from now on it hears only
        // that a queue drained, and the connection waits for close().
        broken,
        // The owner let go: closing without loss, the loop's from here on.
        closing,
        // The descriptor is closed; the loop deletes the object after the
        // batch.
        closed,
    };

    Input input = Input::open;
    Output output = Output::open;
    Life life = Life::open;

    bool inputEnded() const { return input == Input::ended; }
    bool outputFailed() const { return output == Output::failed; }
    // Our sending side is ending or has ended.
    bool writeEnding() const { return output == Output::shutdownWanted || output == Output::shut; }
    // A FIN can still be sent.
    bool mayShutWrite() const { return output == Output::open || output == Output::shutdownWanted; }
    // The owner still holds it.
    bool owned() const { return life == Life::open || life == Life::broken; }
    // Data, the peer's end and a break are reported to the owner.
    bool reportsToOwner() const { return life == Life::open; }
    bool closing() const { return life == Life::closing; }
    // Bytes handed to send() can still leave.
    bool canSend() const { return owned() && output == Output::open; }
    // Another connection may splice bytes into this one's pipe: they would
    // be lost if the write side were going or gone, or the owner not told.
    bool canTakeSplice() const { return life == Life::open && output == Output::open; }
    // What this one reads may be spliced on to its partner.
    bool canSpliceOut() const { return life == Life::open; }
    // Input is to be read: while the owner wants it, and always while
    // closing, only to drop it (a close with unread input would reset the
    // connection and lose what we sent).
    bool canRead(bool ownerReads) const
    {
        return life != Life::closed && input != Input::ended && (ownerReads || life == Life::closing);
    }
    // The peer's end waits behind the unread bytes, so a short read does not
    // mean the input is used up: the end is still to be read.
    bool peerEndPending() const { return input == Input::peerHungUp || input == Input::peerEnded; }
    // A hang-up after our own FIN is the orderly end of both directions;
    // before it, or after a failed write, it is a reset.
    bool hangUpIsReset() const { return output != Output::shut; }
    // The idle timeout of a half-closed connection may be armed.
    bool mayWatchIdle() const { return life == Life::open; }
};
