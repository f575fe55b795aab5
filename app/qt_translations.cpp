/*
 * Loads Qt's Chinese texts and installs them application-wide, leaving ownership with the caller.
 */
#include "app/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

QString qtTranslationsFolder()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

std::unique_ptr<QTranslator> installQtChineseTexts(const QString& folder)
{
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder))
        return nullptr;
    // Qt keeps only the pointer; the translator's destructor removes it from the application.
    QCoreApplication::installTranslator(translator.get());
    return translator;
}
