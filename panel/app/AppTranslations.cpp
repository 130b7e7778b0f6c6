#include "panel/app/AppTranslations.h"

#include <QCoreApplication>
#include <QTranslator>

namespace {

const QString kDirectory = QStringLiteral(":/i18n");

} // namespace

bool AppTranslations::install(QCoreApplication &app, const QLocale &locale)
{
    auto *translator = new QTranslator(&app);
    // The user's languages in order of preference: a Chinese one before any translated one
    // keeps the program's own texts.
    for (const QString &tag : locale.uiLanguages()) {
        const QLocale language(tag);
        if (language.language() == QLocale::Chinese)
            break;
        QString full = tag;
        full.replace(u'-', u'_');
        const QString code = QLocale::languageToCode(language.language());
        for (const QString &name : {full, code}) {
            if (!name.isEmpty() && translator->load(QStringLiteral("k7_") + name, kDirectory))
                return QCoreApplication::installTranslator(translator);
        }
    }
    delete translator;
    return false;
}
