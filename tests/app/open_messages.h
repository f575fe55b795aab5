#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QStringList>

// The texts of the message boxes open now: ours are owned by no window.
inline QStringList openMessages()
{
    QStringList texts;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            texts << box->text();
    return texts;
}

inline void closeMessages()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(widget))
            delete widget;
}
