/*
 * Copies the active window and the focus widget into atomics at the start and at each focus
 * change, and registers a reporter that reads just those copies.
 */
#include "app/gui_thread_state.h"

#include "support/gui_thread_report.h"

#include <QApplication>
#include <QWidget>

namespace {

// Widgets stand for window handles by their addresses: opaque values that no
// one dereferences.
std::uintptr_t handleOf(const QWidget* widget)
{
    return reinterpret_cast<std::uintptr_t>(widget);
}

} // namespace

GuiThreadState::GuiThreadState()
{
    connect(qApp, &QApplication::focusChanged, this, [this] { update(); });
    update();
    setGuiThreadReporter([this](GuiThreadInfo& info) {
        info.hwndActive = static_cast<WindowHandle>(m_active.load());
        info.hwndFocus = static_cast<WindowHandle>(m_focus.load());
        return true;
    });
}

GuiThreadState::~GuiThreadState()
{
    // The reporter holds this object's address, so it must be replaced before the members go.
    setGuiThreadReporter({});
}

void GuiThreadState::update()
{
    m_active = handleOf(QApplication::activeWindow());
    m_focus = handleOf(QApplication::focusWidget());
}
