#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>

class QWidget;

// Keeps what the thread helper reports about the event thread (the active
// window and the focus widget) in atomics, updated on the
// event thread, so that any thread may read them without touching widgets.
class GuiThreadState final : public QObject {
    Q_OBJECT
public:
    // Installs the reporter; call on the event thread once the application exists.
    GuiThreadState();
    ~GuiThreadState() override;

private:
    void update();

    std::atomic<std::uintptr_t> m_active { 0 };
    std::atomic<std::uintptr_t> m_focus { 0 };
};
