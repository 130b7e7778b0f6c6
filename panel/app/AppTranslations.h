#pragma once

#include <QLocale>

class QCoreApplication;

/** The program's translations, compiled from Qt Linguist files into the program. The source
    texts are Chinese; a locale with a translation (English) gets it, every other locale keeps
    the Chinese text. Main thread, before any window is built. */
class AppTranslations {
public:
    AppTranslations() = delete;

    /** Installs the translation that best fits `locale`, if any. Returns whether one was
        installed. */
    static bool install(QCoreApplication &app, const QLocale &locale = QLocale());
};
