#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The two ends of one pipe that bytes pass through on their way from one
// socket to another.
struct SplicePipe {
    int readEnd = -1;
    int writeEnd = -1;

    bool valid() const { return readEnd >= 0; }
};

// The loop's pipes. A destination takes one only while bytes are in flight to
// it and gives it back as soon as it is empty, so idle connections hold none;
// a few empty ones are kept for the next taker. Whenever no pipe can be had
// (the limit, no descriptor left, a pipe that cannot be sized) the caller
// copies the bytes through the process instead; a pipe that could not be
// made is tried again after a back-off, so a shortage never ends splicing for
// the rest of the run.
//
// A taken pipe is named by its slot number (from 1; 0 names none) and the
// slot also counts the bytes in it: a connection pays four bytes for it.
class PipePool {
public:
    explicit PipePool(std::size_t limit);
    ~PipePool();
    PipePool(const PipePool&) = delete;
    PipePool& operator=(const PipePool&) = delete;

    // The slot of an empty pipe, or 0 when none can be had now.
    std::uint32_t take();
    // An empty pipe back for the next taker.
    void give(std::uint32_t slot);
    // A pipe whose contents are to be dropped: closed, since only its reader
    // could empty it.
    void discard(std::uint32_t slot);

    const SplicePipe& pipe(std::uint32_t slot) const { return m_slots[slot - 1].pipe; }
    std::uint32_t bytes(std::uint32_t slot) const { return m_slots[slot - 1].bytes; }
    void setBytes(std::uint32_t slot, std::uint32_t bytes) { m_slots[slot - 1].bytes = bytes; }

    // What one pipe holds.
    std::size_t capacity() const;
    std::size_t inUse() const { return m_inUse; }
    // Splice does not work here at all: never try again.
    void disable() { m_limit = 0; }
    bool disabled() const { return m_limit == 0; }

private:
    struct Slot {
        SplicePipe pipe;
        std::uint32_t bytes = 0;
    };
    static constexpr std::size_t kMaxSpare = 8;

    static SplicePipe make();
    void closeSlot(std::uint32_t slot);
    bool mayMake();
    void madeNone();

    std::size_t m_limit;
    std::size_t m_inUse = 0;
    // After a pipe could not be made, none is tried before m_retryAt
    // (monotonicNanos; 0: at once), rather than failing on every read. A pipe
    // of ours closed meanwhile gives back what was missing: then at once.
    std::int64_t m_retryAt = 0;
    std::int64_t m_retryDelay = 0;
    std::vector<Slot> m_slots;
    // Free slots holding an open, empty pipe, and free slots holding none.
    std::vector<std::uint32_t> m_spare;
    std::vector<std::uint32_t> m_unused;
};
