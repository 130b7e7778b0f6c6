/*
 * Checks that login items are registered and removed as desktop entry files, using real files in a
 * temporary directory. initTestCase() points the configuration folder there, and init() removes
 * the autostart folder before each test, so no entry carries over. The tests call LoginItems and
 * then look at what is on disk, parsed through DesktopEntry or, where nothing may change, as raw
 * bytes.
 */
#include "platform/login/LoginItems.h"
#include "platform/login/DesktopEntry.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

class LoginItemsTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_config;
    // Also names the file: the entry is expected at this identifier plus ".desktop".
    const QString m_id = QStringLiteral("ZYL.K7LaunchHelper");

    // A file that cannot be opened gives empty bytes, which never equal a non-empty entry.
    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Makes the parent folder first, because init() has removed it and opening a file creates no
    // folders.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        // When this fails, Qt Test runs none of the tests, so init() cannot remove a folder
        // outside the temporary directory.
        QCOMPARE(LoginItems::autostartDirectory(), m_config.path() + "/autostart");
    }
    void init() { QDir(LoginItems::autostartDirectory()).removeRecursively(); }

    void registeredEntryStartsTheProgram()
    {
        // The space is deliberate: without quoting, Exec would split into "/opt/K7" and
        // "Panel/bin/K7LaunchHelper".
        const QString program = QStringLiteral("/opt/K7 Panel/bin/K7LaunchHelper");
        QString error;
        QVERIFY2(LoginItems::registerItem(m_id, "K7LaunchHelper", program, &error),
                 qPrintable(error));

        // Written in place by rename: nothing else is left in the folder.
        QCOMPARE(QDir(LoginItems::autostartDirectory()).entryList(QDir::Files),
                 QStringList{m_id + ".desktop"});
        const QMap<QString, QString> entry = DesktopEntry::readFile(LoginItems::entryPath(m_id));
        QCOMPARE(entry.value("Type"), QString("Application"));
        QCOMPARE(entry.value("Name"), QString("K7LaunchHelper"));
        // Two layers come off in turn: first the escapes of the entry's value, then the quoting of
        // the command line. What remains must be one argument, the whole path.
        const auto exec = DesktopEntry::parseExec(DesktopEntry::unescapeValue(entry.value("Exec")));
        QVERIFY(exec);
        QCOMPARE(*exec, QStringList{program});
    }

    void registeringAgainReplacesAnOldEntry()
    {
        write(LoginItems::entryPath(m_id),
              "[Desktop Entry]\nType=Application\nName=old\nExec=/old/K7LaunchHelper\n");
        QVERIFY(LoginItems::registerItem(m_id, "K7LaunchHelper", "/new/K7LaunchHelper", nullptr));
        const QMap<QString, QString> entry = DesktopEntry::readFile(LoginItems::entryPath(m_id));
        // Compared as stored, without unescaping, so a plain path must be written with no quotes
        // around it.
        QCOMPARE(entry.value("Exec"), QString("/new/K7LaunchHelper"));
    }

    // Each desktop's off switch in the entry is the user's, and stays.
    void entryTurnedOffByTheUserStaysOff_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("off");
        QTest::newRow("Hidden=true") << QByteArray("Hidden=true") << true;
        QTest::newRow("X-GNOME-Autostart-enabled=false")
            << QByteArray("X-GNOME-Autostart-enabled=false") << true;
        // These last two rows hold a switch that is on: the key's presence alone must not count as
        // turned off.
        QTest::newRow("X-GNOME-Autostart-enabled=true")
            << QByteArray("X-GNOME-Autostart-enabled=true") << false;
        QTest::newRow("Hidden=false") << QByteArray("Hidden=false") << false;
    }
    void entryTurnedOffByTheUserStaysOff()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, off);
        const QByteArray entry = "[Desktop Entry]\nType=Application\nName=K7LaunchHelper\n"
                                 "Exec=/old/K7LaunchHelper\n" +
                                 line + "\n";
        write(LoginItems::entryPath(m_id), entry);
        QString error;
        // Registering must fail exactly when the switch is off: for Hidden=true, off is true and
        // false is expected.
        QCOMPARE(LoginItems::registerItem(m_id, "K7LaunchHelper", "/new/K7LaunchHelper", &error),
                 !off);
        if (off) {
            // The message has to quote the line that stopped the registration, and the file must
            // keep every byte, the old Exec included.
            QVERIFY2(error.contains(QString::fromLatin1(line)), qPrintable(error));
            QCOMPARE(readAll(LoginItems::entryPath(m_id)), entry);
        } else {
            QCOMPARE(DesktopEntry::readFile(LoginItems::entryPath(m_id)).value("Exec"),
                     QString("/new/K7LaunchHelper"));
        }
    }

    void unregisterRemovesTheEntry()
    {
        QVERIFY(LoginItems::registerItem(m_id, "K7LaunchHelper", "/bin/K7LaunchHelper", nullptr));
        QString error;
        QVERIFY2(LoginItems::unregisterItem(m_id, &error), qPrintable(error));
        QVERIFY(!QFile::exists(LoginItems::entryPath(m_id)));

        // A second removal finds no file and has to say so instead of passing as done.
        QVERIFY(!LoginItems::unregisterItem(m_id, &error));
        QVERIFY2(error.contains("not registered"), qPrintable(error));
    }

    void unusableInputWritesNothing_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("program");
        QTest::newRow("empty identifier") << ""
                                          << "/bin/K7LaunchHelper";
        // Joined to the autostart folder, this would name a file one level above it.
        QTest::newRow("identifier with a folder") << "../ZYL"
                                                  << "/bin/K7LaunchHelper";
        QTest::newRow("hidden file identifier") << ".ZYL"
                                                << "/bin/K7LaunchHelper";
        QTest::newRow("relative program") << m_id << "K7LaunchHelper";
        // Written unchanged, the text after the break would become a line of its own and turn the
        // entry off.
        QTest::newRow("line break in program") << m_id << "/bin/x\nHidden=true";
    }
    void unusableInputWritesNothing()
    {
        QFETCH(QString, identifier);
        QFETCH(QString, program);
        QString error;
        QVERIFY(!LoginItems::registerItem(identifier, "K7LaunchHelper", program, &error));
        QVERIFY(!error.isEmpty());
        // The folder may not exist at this point; its listing is then empty as well.
        QVERIFY(QDir(LoginItems::autostartDirectory()).entryList(QDir::Files).isEmpty());
    }
};

QTEST_GUILESS_MAIN(LoginItemsTest)
#include "LoginItemsTest.moc"
