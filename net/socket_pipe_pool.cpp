#include "net/socket_pipe_pool.h"

#include "net/monotonic_clock.h"
#include "net/socket_limits.h"
#include "net/socket_tuning.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

PipePool::PipePool(std::size_t limit)
    : m_limit(limit)
{
}

PipePool::~PipePool()
{
    for (const Slot& slot : m_slots) {
        if (slot.pipe.valid()) {
            ::close(slot.pipe.readEnd);
            ::close(slot.pipe.writeEnd);
        }
    }
}

std::size_t PipePool::capacity() const
{
    // Every pipe is sized alike: one smaller than this is never taken.
    return kSplicePipeSize;
}

std::uint32_t PipePool::take()
{
    if (m_inUse >= m_limit) {
        return 0;
    }
    std::uint32_t slot = 0;
    if (!m_spare.empty()) {
        slot = m_spare.back();
        m_spare.pop_back();
    } else {
        if (!mayMake()) {
            return 0;
        }
        const SplicePipe pipe = make();
        if (!pipe.valid()) {
            madeNone();
            return 0;
        }
        m_retryDelay = 0;
        if (!m_unused.empty()) {
            slot = m_unused.back();
            m_unused.pop_back();
        } else {
            m_slots.emplace_back();
            slot = static_cast<std::uint32_t>(m_slots.size());
        }
        m_slots[slot - 1].pipe = pipe;
    }
    m_slots[slot - 1].bytes = 0;
    ++m_inUse;
    return slot;
}

bool PipePool::mayMake()
{
    if (m_retryAt == 0) {
        return true;
    }
    if (monotonicNanos() < m_retryAt) {
        return false;
    }
    m_retryAt = 0;
    return true;
}

void PipePool::madeNone()
{
    // Even with none of ours out the shortage may pass (another process
    // freeing pipes, descriptors closed elsewhere in this one), so it is
    // never taken as final; the doubling keeps a lasting one cheap.
    const std::int64_t first = nanosOf(kPipeRetryFirst);
    const std::int64_t longest = nanosOf(kPipeRetryLongest);
    m_retryDelay = m_retryDelay == 0 ? first : std::min(m_retryDelay * 2, longest);
    m_retryAt = monotonicNanos() + m_retryDelay;
}

void PipePool::give(std::uint32_t slot)
{
    --m_inUse;
    if (m_spare.size() < kMaxSpare && m_inUse < m_limit) {
        m_spare.push_back(slot);
        return;
    }
    closeSlot(slot);
}

void PipePool::discard(std::uint32_t slot)
{
    --m_inUse;
    closeSlot(slot);
}

void PipePool::closeSlot(std::uint32_t slot)
{
    Slot& held = m_slots[slot - 1];
    ::close(held.pipe.readEnd);
    ::close(held.pipe.writeEnd);
    held = {};
    m_unused.push_back(slot);
    // Two descriptors and a pipe's worth of allowance just came free.
    m_retryAt = 0;
}

SplicePipe PipePool::make()
{
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        return {};
    }
    // The write end is the higher of the two: in the reserve, both go back.
    if (releasedFromReserve(ends[1])) {
        ::close(ends[0]);
        return {};
    }
    const SplicePipe pipe { ends[0], ends[1] };
    // A pipe must hold what a destination may have in flight; a smaller one
    // (the per-user pipe allowance used up, a low pipe-max-size) is not used.
    const int size = ::fcntl(pipe.writeEnd, F_SETPIPE_SZ, static_cast<int>(kSplicePipeSize));
    if (size < static_cast<int>(kSplicePipeSize)) {
        ::close(pipe.readEnd);
        ::close(pipe.writeEnd);
        return {};
    }
    return pipe;
}
