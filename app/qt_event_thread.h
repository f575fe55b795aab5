#pragma once

#include "support/event_thread.h"

#include <QObject>

// The event thread is the thread `anchor` lives on: the window's.
class QtEventThread final : public EventThread {
public:
    explicit QtEventThread(QObject* anchor)
        : m_anchor(anchor)
    {
    }

    bool isEventThread() const override;
    void runAndWait(const std::function<void()>& work) override;

private:
    QObject* m_anchor;
};
