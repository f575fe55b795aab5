#pragma once

#include <QString>
#include <QTranslator>

#include <memory>

// Where the system keeps Qt's own translations (Debian's
// qt6-translations-l10n puts them there).
QString qtTranslationsFolder();

// Qt's own texts (a message box's buttons, an edit box's context menu) in
// Chinese, as every text of the window is, whatever the user's locale.
// Installed into the application for as long as the answer lives; null, and
// Qt's English texts stay, when `folder` holds no Chinese translation.
std::unique_ptr<QTranslator> installQtChineseTexts(const QString& folder = qtTranslationsFolder());
