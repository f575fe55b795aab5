#include "app/gui_text.h"

#include "support/wide_text.h"

QString toQString(const GbkText& text)
{
    return QString::fromStdString(utf8FromGbk(text));
}

// Not QString's NFC: it also rewrites characters GBK has (the compatibility
// ideographs of GBK's last rows become other ones, with other bytes) and
// composes pairs GBK lacks (A + U+0301 into Á, which leaves only "?").
GbkText gbkFromQString(const QString& text)
{
    return gbkFromCodePoints(text.toStdU32String());
}
