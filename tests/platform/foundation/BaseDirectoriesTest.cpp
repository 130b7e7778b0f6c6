#include "platform/foundation/BaseDirectories.h"
#include "tests/support/StdoutCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class BaseDirectoriesTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        // The folders must follow HOME alone, whatever the caller's environment sets.
        for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            qunsetenv(variable);
    }

    // A HOME that is relative or empty would follow the working folder too: the account's
    // home from the password database is used, and said once.
    void aHomeThatIsNotAbsoluteGivesWayToTheAccountsHome()
    {
        const passwd *account = getpwuid(geteuid());
        QVERIFY(account && account->pw_dir[0] == '/');
        const QString accountHome = QFile::decodeName(account->pw_dir);
        StdoutCapture err(stderr);
        for (const QByteArray &value : {QByteArray("rel"), QByteArray(""), QByteArray("."),
                                        QByteArray("~"), QByteArray("rel/../..")}) {
            qputenv("HOME", value);
            QCOMPARE(baseDirectories::home(), accountHome);
            QCOMPARE(baseDirectories::configHome(), accountHome + "/.config");
            QCOMPARE(baseDirectories::dataHome(), accountHome + "/.local/share");
            QCOMPARE(baseDirectories::stateHome(), accountHome + "/.local/state");
        }
        qputenv("HOME", m_home.path().toUtf8());
        QCOMPARE(baseDirectories::home(), m_home.path());
        const QString printed = err.text();
        QCOMPARE(printed.count('\n'), 1);
        QVERIFY2(printed.contains("HOME is not an absolute path (rel); " + accountHome +
                                  " is used instead."),
                 qPrintable(printed));
    }

    // A HOME whose bytes are not UTF-8 names the folder the shell names with it: what is
    // written under it lands there, and no other folder is made.
    void aHomeThatIsNotUtf8NamesTheSameFolder()
    {
        const QByteArray bytes = QFile::encodeName(m_home.path()) + "/h\xe9me-\xff";
        QCOMPARE(mkdir(bytes.constData(), 0700), 0);
        qputenv("HOME", bytes);
        // Qt cannot name what is made there, so it is removed here by its bytes.
        auto restore = qScopeGuard([this, bytes] {
            qputenv("HOME", m_home.path().toUtf8());
            for (const char *made : {"/probe", "/.config/probe", "/.local/share/probe",
                                     "/.local/share", "/.local", "/.config", ""})
                remove((bytes + made).constData());
        });
        for (const QString &folder : {baseDirectories::home(), baseDirectories::configHome(),
                                      baseDirectories::dataHome()}) {
            QVERIFY2(!folder.contains(QChar::ReplacementCharacter), qPrintable(folder));
            QVERIFY(QDir().mkpath(folder));
            QFile probe(folder + "/probe");
            QVERIFY2(probe.open(QIODevice::WriteOnly), qPrintable(probe.errorString()));
            probe.close();
        }
        struct stat info {};
        for (const QByteArray &under :
             {QByteArray(), QByteArray("/.config"), QByteArray("/.local/share")})
            QVERIFY2(stat((bytes + under + "/probe").constData(), &info) == 0,
                     (bytes + under).constData());
        // Nothing under a name with replacement characters in it.
        QVERIFY(!QFileInfo::exists(m_home.path() + "/h\uFFFDme-\uFFFD"));
        QVERIFY(!QFileInfo::exists(m_home.path() + "/.config"));
    }

    // Only an absolute value counts; a relative one would follow the working folder.
    void aVariableCountsOnlyWhenAbsolute_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value"); // null: unset
        QTest::addColumn<QString>("expected"); // "~" stands for the home folder
        const struct {
            const char *variable, *fallback;
        } homes[] = {{"XDG_CONFIG_HOME", "~/.config"},
                     {"XDG_DATA_HOME", "~/.local/share"},
                     {"XDG_STATE_HOME", "~/.local/state"}};
        for (const auto &h : homes) {
            QTest::addRow("%s absolute", h.variable)
                << QByteArray(h.variable) << QByteArray("/srv/u/x") << "/srv/u/x";
            QTest::addRow("%s unset", h.variable)
                << QByteArray(h.variable) << QByteArray() << h.fallback;
            QTest::addRow("%s empty", h.variable)
                << QByteArray(h.variable) << QByteArray("") << h.fallback;
            QTest::addRow("%s relative", h.variable)
                << QByteArray(h.variable) << QByteArray("rel/x") << h.fallback;
            QTest::addRow("%s dot", h.variable)
                << QByteArray(h.variable) << QByteArray(".") << h.fallback;
            QTest::addRow("%s tilde", h.variable)
                << QByteArray(h.variable) << QByteArray("~/x") << h.fallback;
        }
    }
    void aVariableCountsOnlyWhenAbsolute()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        if (value.isNull())
            qunsetenv(variable.constData());
        else
            qputenv(variable.constData(), value);
        const std::function<QString()> home =
            variable == "XDG_CONFIG_HOME" ? baseDirectories::configHome
            : variable == "XDG_DATA_HOME" ? baseDirectories::dataHome
                                          : baseDirectories::stateHome;
        QCOMPARE(home(), expected.replace(QLatin1Char('~'), m_home.path()));
        qunsetenv(variable.constData());
    }
};

QTEST_GUILESS_MAIN(BaseDirectoriesTest)
#include "BaseDirectoriesTest.moc"
