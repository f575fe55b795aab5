/*
 * Converts the text on the calling thread, then has the event thread open a box that needs no
 * further care from the caller.
 */
#include "app/window_message_box.h"

#include "app/gui_text.h"
#include "app/on_event_thread.h"

#include <QMessageBox>

void WindowMessageBox::showMessage(const GbkText& text)
{
    const QString message = toQString(text);
    onEventThread(m_anchor, [message] {
        // With no parent to delete it, the box relies on WA_DeleteOnClose.
        auto* box = new QMessageBox(QMessageBox::NoIcon, uiText("信息："), message, QMessageBox::Ok);
        box->setObjectName(uiText("信息框"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->show();
    });
}
