/*
 * Maps handle numbers to opened threads and thread snapshots in one process-wide table behind one
 * mutex. The free functions add an object, look it up by handle and expected kind, or remove it.
 * Callers receive copies, not references into the table, so what they hold stays valid after the
 * handle is closed.
 */
#include "support/system_handles.h"

#include <map>
#include <mutex>
#include <variant>

namespace {

using HandleObject = std::variant<OpenedThread, ThreadSnapshot>;

class HandleTable {
public:
    SystemHandle add(HandleObject object)
    {
        std::lock_guard lock(m_mutex);
        // Advanced before use, so the first handle is 4, then 8; doing it under the lock gives
        // simultaneous callers different values.
        m_next += 4;
        m_objects.emplace(m_next, std::move(object));
        return m_next;
    }

    // `visit` runs with the lock held and gets null for an unknown handle. It must not call back
    // into the table, whose mutex is not recursive, nor keep the pointer, since another thread may
    // remove the object afterwards.
    template <typename Visit> auto with(SystemHandle handle, Visit visit)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_objects.find(handle);
        return visit(found == m_objects.end() ? nullptr : &found->second);
    }

    bool remove(SystemHandle handle)
    {
        std::lock_guard lock(m_mutex);
        return m_objects.erase(handle) != 0;
    }

    size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_objects.size();
    }

private:
    std::mutex m_mutex;
    SystemHandle m_next = 0;
    std::map<SystemHandle, HandleObject> m_objects;
};

HandleTable& table()
{
    static HandleTable instance;
    return instance;
}

} // namespace

SystemHandle addOpenedThread(const OpenedThread& thread)
{
    return table().add(thread);
}

SystemHandle addThreadSnapshot(std::vector<ThreadEntry> entries)
{
    return table().add(ThreadSnapshot { std::move(entries), 0 });
}

std::optional<OpenedThread> openedThread(SystemHandle handle)
{
    return table().with(handle, [](HandleObject* object) -> std::optional<OpenedThread> {
        if (object == nullptr || !std::holds_alternative<OpenedThread>(*object))
            return std::nullopt;
        return std::get<OpenedThread>(*object);
    });
}

bool readSnapshotEntry(SystemHandle handle, bool fromStart, ThreadEntry& entry)
{
    return table().with(handle, [&](HandleObject* object) {
        auto* snapshot = object == nullptr ? nullptr : std::get_if<ThreadSnapshot>(object);
        if (snapshot == nullptr)
            return false;
        if (fromStart)
            snapshot->next = 0;
        // An empty snapshot fails here even when read from the start, and `entry` keeps its old
        // content.
        if (snapshot->next >= snapshot->entries.size())
            return false;
        // Copying and advancing happen under the table's lock, so two threads sharing a snapshot
        // do not receive the same position twice unless one restarts it.
        entry = snapshot->entries[snapshot->next++];
        return true;
    });
}

bool closeHandle(SystemHandle handle)
{
    return table().remove(handle);
}

size_t openHandleCount()
{
    return table().size();
}
