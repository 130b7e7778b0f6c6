#include "platform/foundation/BaseDirectories.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

class BaseDirectoriesTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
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
