#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct iovec;

// One block of queued bytes. A block is exactly 64 KiB with its header, so the
// allocator serves it from whole pages and returns it cleanly.
struct SendChunk {
    static constexpr std::size_t kCapacity = std::size_t { 64 } * 1024 - 16;
    SendChunk* next = nullptr;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint8_t data[kCapacity];
};
static_assert(sizeof(SendChunk) == std::size_t { 64 } * 1024);

// Spare blocks shared by every queue of a loop: a busy stream reuses the same
// few blocks instead of going to the allocator for each one. Only a bounded
// number is kept, so a burst does not pin its memory for ever.
class ChunkPool {
public:
    ChunkPool() = default;
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    SendChunk* take();
    void give(SendChunk* chunk);

private:
    static constexpr std::size_t kMaxSpare = 32;
    SendChunk* m_spare = nullptr;
    std::size_t m_spareCount = 0;
};

// The bytes of one connection that the kernel has not taken yet, in order.
// Empty, it holds no block at all: an idle connection costs three words here.
class SendQueue {
public:
    SendQueue() = default;
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    bool empty() const { return m_size == 0; }
    std::size_t size() const { return m_size; }

    void append(std::span<const std::uint8_t> bytes, ChunkPool& pool);
    // Fills up to `count` iovecs with the queued bytes from the front and
    // answers how many it filled.
    int frontSlices(iovec* slices, int count) const;
    // Drops `bytes` from the front (what the kernel has just taken).
    void consume(std::size_t bytes, ChunkPool& pool);
    void clear(ChunkPool& pool);

private:
    SendChunk* m_head = nullptr;
    SendChunk* m_tail = nullptr;
    std::size_t m_size = 0;
};
