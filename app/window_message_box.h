#pragma once

#include "support/message_sink.h"

#include <QObject>

class QMessageBox;
class QString;

// A box captioned "信息：" with one button reading "确定", whether or not
// Qt's own Chinese texts are installed.
QMessageBox* makeMessageBox(const QString& text);

// Shows each message in a box captioned "信息：" with one OK button, owned by
// no window. The box is not modal, so the main window stays usable while it
// is open; it is always made on the event thread, whoever asks.
class WindowMessageBox final : public MessageSink {
public:
    // `eventThreadObject` is any object living on the event thread.
    explicit WindowMessageBox(QObject* eventThreadObject)
        : m_anchor(eventThreadObject)
    {
    }

    void showMessage(const GbkText& text) override;

private:
    QObject* m_anchor;
};
