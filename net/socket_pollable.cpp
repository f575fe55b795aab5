/*
 * Keeps deadlines sorted through links stored in the items themselves, so inserting and removing
 * allocate nothing. Each item's m_deadlineList names the list that holds it, and insert and remove
 * rely on it to know where the item is linked.
 */
#include "net/socket_pollable.h"

void DeadlineList::insert(Pollable& item, std::int64_t deadline)
{
    // This covers an item already in this very list too, so the walk below can't meet the item
    // itself.
    if (item.m_deadlineList != nullptr) {
        item.m_deadlineList->remove(item);
    }
    Pollable* before = m_tail;
    // Stops at the first entry that isn't later: inserting 20 into 10, 20, 30 lands after the
    // existing 20, so equal deadlines expire in insertion order.
    while (before != nullptr && before->m_deadline > deadline) {
        before = before->m_prevDeadline;
    }
    item.m_deadline = deadline;
    item.m_deadlineList = this;
    item.m_prevDeadline = before;
    item.m_nextDeadline = before != nullptr ? before->m_nextDeadline : m_head;
    if (item.m_nextDeadline != nullptr) {
        item.m_nextDeadline->m_prevDeadline = &item;
    } else {
        m_tail = &item;
    }
    if (before != nullptr) {
        before->m_nextDeadline = &item;
    } else {
        m_head = &item;
    }
    ++m_size;
}

void DeadlineList::remove(Pollable& item)
{
    if (item.m_deadlineList != this) {
        return;
    }
    if (item.m_prevDeadline != nullptr) {
        item.m_prevDeadline->m_nextDeadline = item.m_nextDeadline;
    } else {
        m_head = item.m_nextDeadline;
    }
    if (item.m_nextDeadline != nullptr) {
        item.m_nextDeadline->m_prevDeadline = item.m_prevDeadline;
    } else {
        m_tail = item.m_prevDeadline;
    }
    item.m_prevDeadline = nullptr;
    item.m_nextDeadline = nullptr;
    item.m_deadlineList = nullptr;
    --m_size;
}

std::int64_t DeadlineList::earliest() const
{
    return m_head != nullptr ? m_head->m_deadline : -1;
}

Pollable* DeadlineList::popExpired(std::int64_t now)
{
    if (m_head == nullptr || m_head->m_deadline > now) {
        return nullptr;
    }
    Pollable* item = m_head;
    remove(*item);
    return item;
}
