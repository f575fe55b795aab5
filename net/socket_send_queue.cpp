/*
 * Holds bytes waiting to be sent in a chain of fixed-size blocks. append() copies into the tail
 * block, frontSlices() points iovecs at the front without copying, and consume() drops what was
 * taken. The slices point into the blocks, so they are good only until the next consume() or
 * clear(), which hand blocks back to the pool.
 */
#include "net/socket_send_queue.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

ChunkPool::~ChunkPool()
{
    while (m_spare != nullptr) {
        SendChunk* next = m_spare->next;
        delete m_spare;
        m_spare = next;
    }
}

SendChunk* ChunkPool::take()
{
    SendChunk* chunk = m_spare;
    if (chunk != nullptr) {
        m_spare = chunk->next;
        --m_spareCount;
    } else {
        // No value-initialisation: the payload is written before it is read.
        chunk = new SendChunk;
    }
    // A spare block still carries the link and offsets of its last use.
    chunk->next = nullptr;
    chunk->begin = 0;
    chunk->end = 0;
    return chunk;
}

void ChunkPool::give(SendChunk* chunk)
{
    if (m_spareCount >= kMaxSpare) {
        delete chunk;
        return;
    }
    chunk->next = m_spare;
    m_spare = chunk;
    ++m_spareCount;
}

void SendQueue::append(std::span<const std::uint8_t> bytes, ChunkPool& pool)
{
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // Appending 100,000 bytes to an empty queue puts 65,520 in a first block and 34,480 in a
        // second.
        if (m_tail == nullptr || m_tail->end == SendChunk::kCapacity) {
            SendChunk* chunk = pool.take();
            if (m_tail != nullptr) {
                m_tail->next = chunk;
            } else {
                m_head = chunk;
            }
            m_tail = chunk;
        }
        const std::size_t room = SendChunk::kCapacity - m_tail->end;
        const std::size_t piece = std::min(room, bytes.size() - offset);
        std::memcpy(m_tail->data + m_tail->end, bytes.data() + offset, piece);
        m_tail->end += static_cast<std::uint32_t>(piece);
        offset += piece;
    }
    m_size += bytes.size();
}

int SendQueue::frontSlices(iovec* slices, int count) const
{
    int filled = 0;
    for (SendChunk* chunk = m_head; chunk != nullptr && filled < count; chunk = chunk->next) {
        if (chunk->end > chunk->begin) {
            slices[filled].iov_base = chunk->data + chunk->begin;
            slices[filled].iov_len = chunk->end - chunk->begin;
            ++filled;
        }
    }
    return filled;
}

void SendQueue::consume(std::size_t bytes, ChunkPool& pool)
{
    m_size -= std::min(bytes, m_size);
    while (m_head != nullptr) {
        const std::size_t held = m_head->end - m_head->begin;
        // Dropping 70,000 bytes from blocks of 65,520 and 34,480 gives the first back and moves
        // the second's begin to 4,480. A block used up exactly is given back too, since the
        // comparison is strict.
        if (bytes < held) {
            m_head->begin += static_cast<std::uint32_t>(bytes);
            return;
        }
        bytes -= held;
        SendChunk* done = m_head;
        m_head = done->next;
        if (m_head == nullptr) {
            m_tail = nullptr;
        }
        pool.give(done);
    }
}

void SendQueue::clear(ChunkPool& pool)
{
    while (m_head != nullptr) {
        // Read before give(), which relinks or deletes the block.
        SendChunk* next = m_head->next;
        pool.give(m_head);
        m_head = next;
    }
    m_tail = nullptr;
    m_size = 0;
}
