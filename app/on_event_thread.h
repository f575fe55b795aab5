#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <type_traits>
#include <utility>

// Carries `work` out on the thread of `owner` (the event thread) and returns
// its result; the calling thread waits. On the event thread itself it just
// runs. The caller must hold no lock that an event handler may take.
template <typename Work> auto onEventThread(const QObject* owner, Work&& work) -> std::invoke_result_t<Work>
{
    using Result = std::invoke_result_t<Work>;
    if (QThread::currentThread() == owner->thread())
        return work();
    auto* target = const_cast<QObject*>(owner);
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(target, std::forward<Work>(work), Qt::BlockingQueuedConnection);
    } else {
        Result result {};
        QMetaObject::invokeMethod(target, std::forward<Work>(work), Qt::BlockingQueuedConnection, &result);
        return result;
    }
}
