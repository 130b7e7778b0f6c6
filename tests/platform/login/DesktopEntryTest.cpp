/*
 * Checks the two text layers of an Exec value in a desktop entry: quoting for the command line,
 * and escaping for the file around it. Writing applies quoteExecArgument() and then escapeValue();
 * reading undoes them in reverse, with unescapeValue() before parseExec(). Refused input shows as
 * an empty optional, while readFile() answers a missing file with an empty map.
 */
#include "platform/login/DesktopEntry.h"

#include <QTemporaryDir>
#include <QTest>

class DesktopEntryTest : public QObject {
    Q_OBJECT
private slots:
    void programPathSurvivesQuotingAndEscaping_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "/usr/bin/K7LaunchHelper";
        QTest::newRow("space") << "/home/a b/bin/K7LaunchHelper";
        QTest::newRow("shell characters") << "/opt/$HOME/`x`/a;b|c&d/\"q\"/'s'";
        // As a C++ literal this halves its backslashes: the path has one after "back" and two
        // after "slash".
        QTest::newRow("backslashes") << "/tmp/back\\slash\\\\two";
        // The %U here is part of a folder name and must come back, not be dropped as a field code.
        QTest::newRow("percent") << "/tmp/100%/%U/K7";
        QTest::newRow("unicode") << "/home/用户/K7LaunchHelper";
    }
    void programPathSurvivesQuotingAndEscaping()
    {
        QFETCH(QString, path);
        const std::optional<QString> value =
            DesktopEntry::escapeValue(DesktopEntry::quoteExecArgument(path));
        // Ends the test on an empty optional, so the dereference below is reached only with a
        // value.
        QVERIFY(value);
        const std::optional<QStringList> args =
            DesktopEntry::parseExec(DesktopEntry::unescapeValue(*value));
        QVERIFY(args);
        QCOMPARE(*args, QStringList{path});
    }

    void execIsSplitAndFieldCodesDropped_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("arguments") << "prog -a  b" << QStringList{"prog", "-a", "b"};
        // Dropped codes leave no empty arguments behind: five words become two.
        QTest::newRow("field codes") << "prog %U --x %f %i" << QStringList{"prog", "--x"};
        QTest::newRow("literal percent") << "prog 50%%" << QStringList{"prog", "50%"};
        // The closing pair of quotes is an argument of its own, empty but kept.
        QTest::newRow("quoted") << "\"/a b/prog\" \"x \\\"y\\\" \\$z\" \"\""
                                << QStringList{"/a b/prog", "x \"y\" $z", ""};
    }
    void execIsSplitAndFieldCodesDropped()
    {
        QFETCH(QString, exec);
        QFETCH(QStringList, expected);
        const std::optional<QStringList> args = DesktopEntry::parseExec(exec);
        QVERIFY(args);
        QCOMPARE(*args, expected);
    }

    void badExecIsRejected_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::newRow("empty") << "";
        // Dropping the code leaves no program to run, so the result is a refusal, not an empty
        // list.
        QTest::newRow("only a field code") << "%U";
        QTest::newRow("open quote") << "\"/a b/prog";
        QTest::newRow("unknown field code") << "prog %z";
    }
    void badExecIsRejected()
    {
        QFETCH(QString, exec);
        QVERIFY(!DesktopEntry::parseExec(exec));
    }

    void lineBreaksCannotBeWritten()
    {
        QVERIFY(!DesktopEntry::escapeValue(QStringLiteral("/tmp/a\nExec=/bin/evil")));
    }

    void readsOnlyTheDesktopEntryGroup()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("x.desktop");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file holds a\sb, which readFile() returns still escaped. Of the two Exec lines the
        // first counts.
        file.write("# comment\n[Desktop Entry]\nName = K7\nExec=a\\sb\nExec=second\n"
                   "[Desktop Action new]\nHidden=true\n");
        // Flushes the buffered text to disk before readFile() opens the path.
        file.close();
        const QMap<QString, QString> entry = DesktopEntry::readFile(path);
        QCOMPARE(entry.value("Name"), QString("K7"));
        QCOMPARE(DesktopEntry::unescapeValue(entry.value("Exec")), QString("a b"));
        QVERIFY(!entry.contains("Hidden"));
        QVERIFY(DesktopEntry::readFile(dir.filePath("missing.desktop")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(DesktopEntryTest)
#include "DesktopEntryTest.moc"
