#pragma once

#include "support/gbk_text.h"

#include <QString>

// The only place where GBK texts meet Qt's Unicode strings.
QString toQString(const GbkText& text);
// A letter typed with a separate combining mark becomes the precomposed GBK
// character where GBK has one (see composedForGbk).
GbkText gbkFromQString(const QString& text);

// A UTF-8 literal of the program's own, for widget captions.
inline QString uiText(const char* utf8)
{
    return QString::fromUtf8(utf8);
}
