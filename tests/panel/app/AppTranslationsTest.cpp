// The program's texts follow the user's language: English where a translation exists, the
// program's own Chinese texts for Chinese and for every language without one.
#include "panel/app/AppTranslations.h"
#include "ShellFixture.h"
#include "panel/app/AppDelegate.h"
#include "panel/app/MainWindow.h"

#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

// Each data row installs the translations for one locale, builds a real window and delegate, and
// compares the menu titles with the texts expected for that row. A second test asks the installed
// translator directly for keys of another context, without building a window. Translators sit on
// the shared application object, so they outlive a test function and are taken off between rows.
class AppTranslationsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Finds only translators that are children of the application object. The list is a snapshot,
    // so deleting entries does not disturb the loop.
    static void removeTranslators()
    {
        for (QTranslator *t : qApp->findChildren<QTranslator *>()) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
    }

private slots:
    void initTestCase() { ShellFixture::keepUserFilesIn(m_dir.path()); }
    // Qt Test runs this after every row, even one that failed early; otherwise the English of the
    // en_GB row would still apply in the zh_CN row.
    void cleanup() { removeTranslators(); }

    void chosenByLocale_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("sampleRate");
        QTest::newRow("English (US)") << QLocale("en_US") << true << "Settings"
                                      << "Sample Rate";
        QTest::newRow("English (UK)") << QLocale("en_GB") << true << "Settings"
                                      << "Sample Rate";
        QTest::newRow("Chinese") << QLocale("zh_CN") << false << "设置"
                                 << "采样率";
        QTest::newRow("Chinese (Taiwan)") << QLocale("zh_TW") << false << "设置"
                                          << "采样率";
        QTest::newRow("no translation") << QLocale("de_DE") << false << "设置"
                                        << "采样率";
        QTest::newRow("C locale") << QLocale::c() << false << "设置"
                                  << "采样率";
    }
    void chosenByLocale()
    {
        QFETCH(QLocale, locale);
        QFETCH(bool, installed);
        QFETCH(QString, settings);
        QFETCH(QString, sampleRate);
        // Comes before the window and menus are built, so texts looked up during their
        // construction already pass through the translator.
        QCOMPARE(AppTranslations::install(*qApp, locale), installed);

        MainWindow window;
        AppDelegate delegate(&window);
        delegate.applicationDidFinishLaunching();
        // Relies on the settings menu being the last in the bar.
        QMenu *settingsMenu = delegate.mainMenu()->actions().last()->menu();
        QCOMPARE(settingsMenu->title(), settings);
        QCOMPARE(settingsMenu->actions().first()->text(), sampleRate);
        QCOMPARE(delegate.sanpleMenu->title(), sampleRate);
        // The rate titles are the shared rate text and never translated.
        QCOMPARE(delegate.sanpleMenu->actions().first()->text(), QString("44100Hz"));
        QCOMPARE(window.fileMenu->title(), QString(installed ? "File" : "文件"));
    }

    void theStatusBarKeysAreTranslated()
    {
        QVERIFY(AppTranslations::install(*qApp, QLocale("en_US")));
        // A missing key returns the Chinese source text, so the comparison fails.
        QCOMPARE(QCoreApplication::translate("ZYLBottomView", "采样率"), QString("Sample Rate"));
        QCOMPARE(QCoreApplication::translate("ZYLBottomView", "序列号"), QString("SN"));
        QCOMPARE(QCoreApplication::translate("ZYLBottomView", "固件"), QString("Firmware"));
    }
};

QTEST_MAIN(AppTranslationsTest)
#include "AppTranslationsTest.moc"
