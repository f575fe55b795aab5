#include "app/gui_text.h"

QString toQString(const GbkText& text)
{
    return QString::fromStdString(utf8FromGbk(text));
}

GbkText gbkFromQString(const QString& text)
{
    return gbkFromUtf8(text.toStdString());
}
