#include "app/window_message_box.h"

#include "app/gui_text.h"
#include "app/on_event_thread.h"

#include <QMessageBox>
#include <QPushButton>

QMessageBox* makeMessageBox(const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, uiText("信息："), text, QMessageBox::Ok);
    box->setObjectName(uiText("信息框"));
    box->button(QMessageBox::Ok)->setText(uiText("确定"));
    return box;
}

void WindowMessageBox::showMessage(const GbkText& text)
{
    const QString message = toQString(text);
    onEventThread(m_anchor, [message] {
        QMessageBox* box = makeMessageBox(message);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->show();
    });
}
