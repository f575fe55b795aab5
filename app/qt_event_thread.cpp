/*
 * Ties the event thread to wherever the anchor lives and runs work there, blocking until done.
 */
#include "app/qt_event_thread.h"

#include "app/on_event_thread.h"

#include <QThread>

bool QtEventThread::isEventThread() const
{
    return QThread::currentThread() == m_anchor->thread();
}

void QtEventThread::runAndWait(const std::function<void()>& work)
{
    onEventThread(m_anchor, [&work] { work(); });
}
