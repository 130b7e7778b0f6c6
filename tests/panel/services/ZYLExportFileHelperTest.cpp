/*
 * Checks the sealing, opening, export and import of settings files against the process-wide
 * objects they change. initTestCase() points the defaults and the passphrase at test values, and
 * init() puts the shared state back to a fixed baseline before each test row, so an applied value
 * can be told from an untouched one. Panels are replaced by ones that answer at once, which makes
 * an export or import a plain call whose printed lines come back from printedBy(). Import tests
 * compare importTargets() before and after and count notifications in m_posted. Failures are
 * provoked by real means: flipped bytes, size limits, read-only folders, FIFOs and held locks.
 */
#include "panel/services/ZYLExportFileHelper.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/services/ZYLSettingsPassphrase.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/StdoutCapture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// 17 bytes long, which makeSymmetricKey() turns into a 24-byte key.
const QByteArray kPassphrase = "k7-test-phrase-17";
// The observer counts posts under exactly this text, so its spelling has to match what the import
// posts.
const QString kImported = QStringLiteral("entranceFileSuccesName");

// Answers at once with a fixed response and file, as if the user had chosen them.
class AnsweringPanel : public ZYLFilePanel {
public:
    AnsweringPanel(int response, QUrl url) : m_response(response), m_url(std::move(url)) {}
    // Calls back before returning, so the tests can look at files and messages right after
    // exportFile() or entranceFile(), without an event loop.
    void begin(std::function<void(int)> completion) override { completion(m_response); }
    QUrl url() const override { return m_url; }

private:
    int m_response;
    QUrl m_url;
};

// Seven row names (2 to 14) and six names (2 to 12), even numbers only. The settings file and the
// defaults use these 13 keys in the same form.
const QStringList &nameKeys()
{
    static const QStringList keys{"channelRowName2",  "channelRowName4",  "channelRowName6",
                                  "channelRowName8",  "channelRowName10", "channelRowName12",
                                  "channelRowName14", "channelName2",     "channelName4",
                                  "channelName6",     "channelName8",     "channelName10",
                                  "channelName12"};
    return keys;
}

// Builds 12 rows of 14 booleans with one true cell. The arguments count from 1, so (7, 9) sets row
// index 6, cell index 8.
QJsonArray matrixWithRoute(int destination, int source)
{
    QJsonArray matrix;
    for (int d = 1; d <= 12; ++d) {
        QJsonArray row;
        for (int s = 1; s <= 14; ++s)
            row.append(d == destination && s == source);
        matrix.append(row);
    }
    return matrix;
}

// A complete settings file for the interface "K7" whose every value differs from the
// baseline that init() sets.
QJsonObject fullSettings()
{
    // The name has to equal the deviceName that init() sets, or the import applies nothing. The
    // version, 1.0.7 against the baseline's 1.0.3, does not keep the file from being imported.
    QJsonObject o{{"version", "1.0.7"},
                  {"name", "K7"},
                  {"array", matrixWithRoute(7, 9)},
                  {"micIn1volume", 6},
                  {"micIn2volume", 3},
                  {"micOutVolume", 50},
                  {"micOTGOutVolume", 100},
                  {"sampleRate", "96000Hz"},
                  {"micMuteState", 1},
                  {"mic48VState", 1},
                  {"hpMuteState", 1},
                  {"hpHiState", 1},
                  {"ext1", ""},
                  {"ext2", ""}};
    for (const QString &key : nameKeys())
        o.insert(key, QStringLiteral("imported ") + key);
    return o;
}

// The import's targets, keyed like the file's members (null where a default is missing).
QJsonObject importTargets()
{
    const ZYLShareHelper &s = ZYLShareHelper::shared();
    const UserDefaults &d = UserDefaults::standard();
    QJsonObject o{{"array", QJsonArray::fromVariantList(s.channelMapArray())},
                  {"sampleRate", s.sampleRate},
                  {"micIn1volume", s.micIn1Volume},
                  {"micIn2volume", s.micIn2Volume},
                  {"micOutVolume", s.micOutVolume},
                  {"micOTGOutVolume", s.micOTGOutVolume},
                  {"micMuteState", s.micMuteState},
                  {"mic48VState", s.mic48VState},
                  {"hpMuteState", s.hpMuteState},
                  {"hpHiState", s.hpHiState}};
    for (const QString &key : nameKeys())
        o.insert(key, d.contains(key) ? QJsonValue::fromVariant(d.object(key)) : QJsonValue());
    return o;
}

// A file that cannot be opened reads as empty, so a comparison with expected bytes fails for it
// too.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// By default a failed check returns from this function only: the test is marked as failed, but the
// caller carries on.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. They share m_dir, so the files
// of one test are still there in the next, and a test that needs a name to be free removes it
// first.
class ZYLExportFileHelperTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Counts kImported posts since the last init(). Tests read it right after the import, so they
    // rely on the observer being called during the post.
    int m_posted = 0;
    NotificationToken m_observer;
    // One object for the whole process: a panel factory set by one test stays in it until init()
    // clears it or another replaces it.
    ZYLExportFileHelper &helper = ZYLExportFileHelper::shared();

    QString path(const QString &name) const { return m_dir.filePath(name); }
    static QUrl url(const QString &p) { return QUrl::fromLocalFile(p); }

    // Captures by value, since the factory is used after this returns. Save and open panels get
    // the same answer, and an empty name gives an empty URL, as from a panel without a choice.
    void answerPanels(int response, const QString &file)
    {
        helper.setPanelFactory([response, file](ZYLFilePanel::Mode) {
            return std::make_shared<AnsweringPanel>(response, file.isEmpty() ? QUrl() : url(file));
        });
    }

    // Encrypts the object into a file of the test folder and returns its path. The printed line is
    // captured and dropped, so a failed write shows up when the file is used.
    QString seal(const QJsonObject &object, const QString &name = "settings.zyl")
    {
        const QString p = path(name);
        printedBy([&] {
            helper.encryptFile(QJsonDocument(object).toJson(QJsonDocument::Compact), url(p));
        });
        return p;
    }

    QStringList importFile(const QString &file)
    {
        answerPanels(ZYLFilePanel::OK, file);
        return printedBy([&] { helper.entranceFile(); });
    }

    // Hex, so that the key can be a command line argument. It comes from the helper's own
    // derivation: the script checks the cipher and the file layout, while keyTable() checks the
    // derivation.
    static QByteArray keyHex()
    {
        return ZYLExportFileHelper::makeSymmetricKey(kPassphrase).toHex();
    }

    // Returns the script's exit code, or -1 when it cannot start, crashes or runs for more than 30
    // seconds. The script's error output goes straight to that of the test.
    static int python(const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("python3"), QStringList{QStringLiteral(K7_INTEROP_SCRIPT)} + args);
        if (!p.waitForFinished(30000))
            return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Set before init() asks for UserDefaults::standard(), and placed inside m_dir, so that
        // the tests work on a defaults file of their own.
        qputenv("K7_DEFAULTS_FILE", path("defaults.json").toUtf8());
        qputenv("K7_SETTINGS_PASSPHRASE", kPassphrase);
        m_observer = NotificationCenter::defaultCenter().addObserver(
            kImported, [this](const Notification &) { ++m_posted; });
    }

    // Runs before each test function and each of its data rows, and is called by hand in
    // importRoundTripsAnExport(). The values here must differ from their partners in
    // fullSettings(), or a skipped member would look like an imported one.
    void init()
    {
        ZYLShareHelper &s = ZYLShareHelper::shared();
        s.deviceName = "K7";
        s.deviceVersion = "1.0.3";
        s.sampleRate = "48000Hz";
        s.micIn1Volume = s.micIn2Volume = s.micOutVolume = s.micOTGOutVolume = 0;
        s.micMuteState = s.mic48VState = s.hpMuteState = s.hpHiState = 0;
        UserDefaults &d = UserDefaults::standard();
        for (const QString &key : nameKeys())
            d.remove(key);
        d.remove("channelFoo");
        // The defaults hold the matrix as channelK7MapArray, the key that later tests read, remove
        // or look for on disk.
        s.setChannelMapArray(matrixWithRoute(1, 1).toVariantList());
        m_posted = 0;
        helper.setPanelFactory({});
    }

    // --- the key and the passphrase -----------------------------------------------------

    void keyTable_data()
    {
        // Lengths below 16 give a 16-byte key, 16 to 23 give 24, and 24 or more give 32. The steps
        // lie at 16 and 24 themselves, so a passphrase of exactly 16 bytes already gets the longer
        // key.
        QTest::addColumn<int>("passphraseLength");
        QTest::addColumn<int>("keyLength");
        const int rows[][2] = {{0, 16},  {15, 16}, {16, 24}, {17, 24}, {23, 24},
                               {24, 32}, {31, 32}, {32, 32}, {33, 32}, {40, 32}};
        for (const auto &r : rows)
            QTest::addRow("%d bytes", r[0]) << r[0] << r[1];
    }
    void keyTable()
    {
        QFETCH(int, passphraseLength);
        QFETCH(int, keyLength);
        QByteArray passphrase;
        for (int i = 0; i < passphraseLength; ++i)
            passphrase.append(char('a' + i % 26));
        const QByteArray key = ZYLExportFileHelper::makeSymmetricKey(passphrase);
        QCOMPARE(key.size(), keyLength);
        // Long passphrases are cut and short ones padded with zero bytes: of 40 bytes the first 32
        // remain, while 17 bytes are followed by 7 zeros.
        const int kept = std::min(passphraseLength, keyLength);
        QCOMPARE(key.left(kept), passphrase.left(kept));
        QCOMPARE(key.mid(kept), QByteArray(keyLength - kept, '\0'));
    }

    void passphraseComesFromEnvironmentThenConfigurationThenBuiltIn()
    {
        const QString config = path("K7_Controller.conf");
        QFile::remove(config);
        qunsetenv("K7_SETTINGS_PASSPHRASE");
        // With neither the variable nor the configuration file present, resolve() returns the
        // built-in value, which is kept for the comparison after the empty entries.
        const QByteArray builtIn = ZYLSettingsPassphrase::resolve(config);
        QCOMPARE(builtIn.size(), 17); // a 24-byte AES-192 key, the same on every installation
        writeAll(config, "[settingsFile]\npassphrase=from the config\n");
        QCOMPARE(ZYLSettingsPassphrase::resolve(config), QByteArray("from the config"));
        qputenv("K7_SETTINGS_PASSPHRASE", "from the environment");
        QCOMPARE(ZYLSettingsPassphrase::resolve(config), QByteArray("from the environment"));
        // Empty entries count as absent in both places, so the result falls through to the
        // built-in phrase.
        qputenv("K7_SETTINGS_PASSPHRASE", "");
        writeAll(config, "[settingsFile]\npassphrase=\n");
        QCOMPARE(ZYLSettingsPassphrase::resolve(config), builtIn);
        // Puts the variable back for the tests below, which work with a key derived from
        // kPassphrase.
        qputenv("K7_SETTINGS_PASSPHRASE", kPassphrase);
        QCOMPARE(ZYLSettingsPassphrase::current(), kPassphrase);
    }

    // --- sealing and opening ------------------------------------------------------------

    void sealedFileOpensAgain_data()
    {
        // A sealed file is 28 bytes longer than its text: 12 of nonce and 16 of tag. The JSON
        // around the x's takes 8 more, 6 before and 2 after, so the last row's file has exactly
        // maximumFileSize bytes.
        QTest::addColumn<QByteArray>("plaintext");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("settings") << QJsonDocument(fullSettings()).toJson();
        QTest::newRow("100 KiB") << QByteArray("{\"a\":\"" + QByteArray(100 * 1024, 'x') + "\"}");
        // The largest file the opener takes.
        QTest::newRow("1 MiB file") << QByteArray(
            "{\"a\":\"" + QByteArray(ZYLExportFileHelper::maximumFileSize - 28 - 8, 'x') + "\"}");
    }
    void sealedFileOpensAgain()
    {
        QFETCH(QByteArray, plaintext);
        const QString p = path("roundtrip.zyl");
        QCOMPARE(printedBy([&] { helper.encryptFile(plaintext, url(p)); }),
                 QStringList{"File encrypted successfully."});
        // GCM does not pad, so the two bytes of {} make a file of 30.
        QCOMPARE(QFileInfo(p).size(), plaintext.size() + 28);
        QJsonObject opened;
        QCOMPARE(printedBy([&] { opened = helper.decryptFile(url(p)); }),
                 QStringList{"File decrypted successfully."});
        QCOMPARE(opened, QJsonDocument::fromJson(plaintext).object());
    }

    void twoSealsOfTheSameTextDiffer()
    {
        const QString a = path("a.zyl"), b = path("b.zyl");
        printedBy([&] {
            helper.encryptFile("{\"same\":1}", url(a));
            helper.encryptFile("{\"same\":1}", url(b));
        });
        QCOMPARE(readAll(a).size(), readAll(b).size());
        // The first 12 bytes are the nonce, which has to be new for each file: repeating one under
        // the same key breaks the secrecy and the authentication of GCM. The next check shows that
        // the rest changes with it.
        QVERIFY(readAll(a).left(12) != readAll(b).left(12));
        QVERIFY(readAll(a).mid(12) != readAll(b).mid(12));
    }

    void damagedFilesAreRefused_data()
    {
        QTest::addColumn<int>("flipAt"); // from the start, or from the end when negative
        // At -1 a bit is flipped at flipAt; 0 or more cuts the file to that length and leaves
        // flipAt unused. 27 is one byte short of nonce plus tag, and at 40 the last 16 bytes are
        // ciphertext standing where the tag belongs.
        QTest::addColumn<int>("keepBytes");
        QTest::newRow("nonce") << 0 << -1;
        QTest::newRow("nonce end") << 11 << -1;
        QTest::newRow("ciphertext") << 12 << -1;
        QTest::newRow("tag") << -16 << -1;
        QTest::newRow("tag end") << -1 << -1;
        QTest::newRow("27 bytes") << 0 << 27;
        QTest::newRow("no bytes") << 0 << 0;
        QTest::newRow("cut tag") << 0 << 40;
    }
    void damagedFilesAreRefused()
    {
        QFETCH(int, flipAt);
        QFETCH(int, keepBytes);
        const QString p = seal(fullSettings(), "damaged.zyl");
        QByteArray bytes = readAll(p);
        if (keepBytes >= 0) {
            bytes.truncate(keepBytes);
        } else {
            // Negative positions count from the end: in a file of 500 bytes, -16 is 484, the first
            // byte of the tag.
            const int at = flipAt >= 0 ? flipAt : int(bytes.size()) + flipAt;
            bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
        }
        writeAll(p, bytes);
        // Filled beforehand, so the last check proves that decryptFile() returned an empty object.
        QJsonObject opened{{"stale", true}};
        const QStringList printed = printedBy([&] { opened = helper.decryptFile(url(p)); });
        QCOMPARE(printed.size(), 1);
        QVERIFY2(printed.first().startsWith("Error decrypting file: "),
                 qPrintable(printed.first()));
        QVERIFY(opened.isEmpty());
    }

    void unreadableAndOversizedFilesAreRefused_data()
    {
        QTest::addColumn<qint64>("size"); // -1: no file
        QTest::newRow("missing") << qint64(-1);
        // One byte past the largest file that sealedFileOpensAgain() opens.
        QTest::newRow("above 1 MiB") << ZYLExportFileHelper::maximumFileSize + 1;
        QTest::newRow("64 MiB") << qint64(64) * 1024 * 1024;
    }
    void unreadableAndOversizedFilesAreRefused()
    {
        QFETCH(qint64, size);
        const QString p = path("big.zyl");
        QFile::remove(p);
        if (size >= 0) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Sets the length without writing any content, so the 64 MiB row stays quick.
            QVERIFY(f.resize(size));
        }
        QJsonObject opened;
        const QStringList printed = printedBy([&] { opened = helper.decryptFile(url(p)); });
        QCOMPARE(printed.size(), 1);
        QVERIFY2(printed.first().startsWith("Error decrypting file: "),
                 qPrintable(printed.first()));
        QVERIFY(opened.isEmpty());
    }

    void plaintextThatIsNoObjectGivesNothing_data()
    {
        // These texts are sealed correctly, so the tag matches and the refusal comes from the
        // content. The empty text makes a file of 28 bytes, nonce and tag alone, which still gets
        // as far as the JSON; the 27-byte file above fails as a decryption.
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<QString>("message");
        QTest::newRow("json array")
            << QByteArray("[{\"name\":\"K7\"}]") << "Failed to convert JSON string to dictionary.";
        QTest::newRow("not json") << QByteArray("name=K7") << "Error: ";
        QTest::newRow("empty") << QByteArray() << "Error: ";
        QTest::newRow("not utf-8")
            << QByteArray("{\"name\":\"\xff\xfe\"}") << "Error decrypting file: ";
    }
    void plaintextThatIsNoObjectGivesNothing()
    {
        QFETCH(QByteArray, plaintext);
        QFETCH(QString, message);
        const QString p = path("odd.zyl");
        // Relies on encryptFile() taking the bytes as they are, without asking whether they are
        // JSON.
        printedBy([&] { helper.encryptFile(plaintext, url(p)); });
        QJsonObject opened{{"stale", true}};
        const QStringList printed = printedBy([&] { opened = helper.decryptFile(url(p)); });
        QCOMPARE(printed.size(), 1); // and no claim of success
        QVERIFY2(printed.first().startsWith(message), qPrintable(printed.first()));
        QVERIFY(opened.isEmpty());
    }

    void aFailedWriteKeepsTheFileThatWasThere()
    {
        const QString p = path("kept.zyl");
        writeAll(p, "the earlier export");
        // Writes past 1 KiB fail, as on a full disk.
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Past the limit the kernel sends SIGXFSZ, which would end the process. With the signal
        // ignored, the write fails with an error instead.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Lowers the soft limit alone, so that it can be raised again without privileges. The
        // sealed 8192 + 28 bytes do not fit into 1024.
        small.rlim_cur = 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const QStringList printed =
            printedBy([&] { helper.encryptFile(QByteArray(8192, 'x'), url(p)); });
        // Restored before the checks, because a failed check returns at once and would leave the
        // limit on for the tests that follow.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        QCOMPARE(printed.size(), 1);
        QVERIFY2(printed.first().startsWith("Error encrypting file: "),
                 qPrintable(printed.first()));
        QCOMPARE(readAll(p), QByteArray("the earlier export"));
        QCOMPARE(QDir(m_dir.path()).entryList({"kept.zyl*"}, QDir::Files | QDir::Hidden),
                 QStringList{"kept.zyl"});
    }

    // What an export killed midway leaves beside the file goes at the next export into that
    // folder; what another export still writes, and the user's own files, stay.
    void temporariesOfKilledExportsAreRemoved_data()
    {
        // What marks a temporary is the leading dot together with the k7-export part; the last row
        // lacks just the dot and stays. A lock on the file marks it as still being written.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("inUse");
        QTest::addColumn<bool>("removed");
        QTest::newRow("left by an export of the same file")
            << ".settings.zyl.k7-export-Ab12Cd" << false << true;
        QTest::newRow("left by an export of another file")
            << ".other.zyl.k7-export-q9W8e7" << false << true;
        QTest::newRow("being written by another panel")
            << ".settings.zyl.k7-export-Live01" << true << false;
        QTest::newRow("the user's backup") << "settings.zyl.backup" << false << false;
        QTest::newRow("the user's file of a like name")
            << "settings.zyl.k7-export-Ab12Cd" << false << false;
    }
    void temporariesOfKilledExportsAreRemoved()
    {
        QFETCH(QString, name);
        QFETCH(bool, inUse);
        QFETCH(bool, removed);
        const QString folder = path("exports");
        QVERIFY(QDir().mkpath(folder));
        const QString target = folder + "/settings.zyl";
        helper.encryptFile(R"({"export":1})", url(target));
        // A whole copy, as an export killed before its rename leaves it.
        QVERIFY(QFile::copy(target, folder + "/" + name));
        // Opened in each row, which shows that an open descriptor without a lock does not keep a
        // leftover from being removed.
        const int held = ::open(QFile::encodeName(folder + "/" + name).constData(), O_RDONLY);
        QVERIFY(held >= 0);
        // A flock() lock belongs to the open file and not to the process, so it conflicts with one
        // tried through another descriptor even here. That lets the test stand in for the other
        // panel.
        if (inUse)
            QCOMPARE(flock(held, LOCK_EX | LOCK_NB), 0);

        const QStringList printed =
            printedBy([&] { helper.encryptFile(R"({"export":2})", url(target)); });
        ::close(held);
        QCOMPARE(printed, QStringList{"File encrypted successfully."});
        QCOMPARE(QFile::exists(folder + "/" + name), !removed);
        QStringList expected{"settings.zyl"};
        if (!removed)
            expected.append(name);
        // Puts a name with a leading dot before settings.zyl, as in the sorted listing it is
        // compared with.
        expected.sort();
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
        QJsonObject opened;
        printedBy([&] { opened = helper.decryptFile(url(target)); });
        QCOMPARE(opened, QJsonObject({{"export", 2}}));
        // Gives the next row an empty start, since the folder's listing is compared in full.
        QDir(folder).removeRecursively();
    }

    // A file the user may write, in a folder that takes no new files: written in place.
    void aWritableFileInAReadOnlyFolderIsWrittenInPlace()
    {
        const QString folder = path("read-only");
        QVERIFY(QDir().mkpath(folder));
        const QString existing = folder + "/kept.zyl";
        const QString fresh = folder + "/new.zyl";
        writeAll(existing, "the earlier export");
        QStringList printed;
        {
            // Covers just the two exports: kept.zyl can be rewritten where it is, while new.zyl
            // would need a new entry in the folder.
            ReadOnlyFolder readOnly(folder);
            QVERIFY(readOnly.holds());
            printed = printedBy([&] {
                helper.encryptFile("{\"same\":1}", url(existing));
                helper.encryptFile("{\"same\":1}", url(fresh));
            });
        }
        QCOMPARE(printed.size(), 2);
        QCOMPARE(printed.first(), QStringLiteral("File encrypted successfully."));
        QVERIFY2(printed.last().startsWith("Error encrypting file: "), qPrintable(printed.last()));
        QJsonObject opened;
        printedBy([&] { opened = helper.decryptFile(url(existing)); });
        // The old content is gone completely: the sealed text has 10 + 28 = 38 bytes, against 18
        // before.
        QCOMPARE(opened, QJsonObject({{"same", 1}}));
        QVERIFY(!QFile::exists(fresh));
    }

    // Opening a FIFO for reading waits for a writer: the import must not try.
    void whatIsNoRegularFileIsRefusedWithoutWaiting_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("folder") << "folder";
    }
    void whatIsNoRegularFileIsRefusedWithoutWaiting()
    {
        QFETCH(QString, kind);
        const QString p = path("x.zyl");
        // A row that failed midway may have left a FIFO or a folder under this name; the first
        // call removes the one, the second the other.
        QFile::remove(p);
        QDir(p).removeRecursively();
        if (kind == "fifo")
            QCOMPARE(mkfifo(QFile::encodeName(p).constData(), 0600), 0);
        else
            QVERIFY(QDir().mkpath(p));

        // Should the import wait on the FIFO after all, a writer comes by to end the test.
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::atomic<bool> rescued{false};
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            // The predicate also covers an import that is done before this wait begins, when the
            // notification finds nobody to wake.
            if (done.wait_for(lock, std::chrono::seconds(20), [&] { return finished; }))
                return;
            rescued = true;
            // Opening the writing end releases a reader stuck in open(). O_NONBLOCK makes the call
            // fail at once when there is no reader, so the watchdog itself cannot hang.
            const int fd = ::open(QFile::encodeName(p).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        });
        const QJsonObject before = importTargets();
        const QStringList printed = importFile(p);
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_one();
        // Joined before any check: a failed check returns, and destroying a std::thread that is
        // still joinable terminates the process.
        watchdog.join();
        QVERIFY2(!rescued, "the import waited for a writer");
        QCOMPARE(printed, QStringList{"Error decrypting file: " + p + ": not a regular file"});
        QCOMPARE(importTargets(), before);
        QCOMPARE(m_posted, 0);
        QFile::remove(p);
        QDir(p).removeRecursively();
    }

    // Sealing and opening could share a mistake and still agree with each other. The script's
    // separate implementation would show it, so files go through it in both directions.
    void independentAesGcmReadsOurFilesAndWritesOnesWeRead()
    {
        const QByteArray plaintext = QJsonDocument(fullSettings()).toJson(QJsonDocument::Compact);
        const QString ours = path("ours.zyl"), back = path("back.json");
        printedBy([&] { helper.encryptFile(plaintext, url(ours)); });
        QCOMPARE(python({"open", keyHex(), ours, back}), 0);
        QCOMPARE(readAll(back), plaintext);

        const QString plain = path("plain.json"), theirs = path("theirs.zyl");
        writeAll(plain, plaintext);
        QCOMPARE(python({"seal", keyHex(), plain, theirs}), 0);
        QCOMPARE(readAll(theirs).size(), plaintext.size() + 28);
        QJsonObject opened;
        QCOMPARE(printedBy([&] { opened = helper.decryptFile(url(theirs)); }),
                 QStringList{"File decrypted successfully."});
        QCOMPARE(opened, fullSettings());

        // Sealed under another passphrase: refused.
        const QByteArray otherKey =
            ZYLExportFileHelper::makeSymmetricKey("another phrase 17").toHex();
        // The other phrase has 17 bytes as well and gives a 24-byte key, so the refusal comes from
        // the tag and not from the key's length.
        QCOMPARE(python({"seal", otherKey, plain, theirs}), 0);
        // opened still holds the settings read above, so the last check shows that they were
        // replaced by an empty object.
        const QStringList printed = printedBy([&] { opened = helper.decryptFile(url(theirs)); });
        QCOMPARE(printed.size(), 1);
        QVERIFY(printed.first().startsWith("Error decrypting file: "));
        QVERIFY(opened.isEmpty());
    }

    // --- export -------------------------------------------------------------------------

    void exportWritesTheFixedMembers()
    {
        ZYLShareHelper &s = ZYLShareHelper::shared();
        // With no matrix stored, the export writes the member array as an empty array instead of
        // leaving it out.
        UserDefaults::standard().remove("channelK7MapArray");
        s.micIn1Volume = 6;
        s.micOutVolume = 57.5;
        s.micOTGOutVolume = 100;
        s.micMuteState = 1;
        s.hpMuteState = 1;
        const QString p = path("export.zyl");
        answerPanels(ZYLFilePanel::OK, p);
        QCOMPARE(printedBy([&] { helper.exportFile(); }),
                 (QStringList{url(p).toString(), "File encrypted successfully."}));

        QJsonObject file;
        printedBy([&] { file = helper.decryptFile(url(p)); });
        // The version is the device's own, set by init(). No name members appear, since init()
        // removed the names from the defaults.
        const QJsonObject expected{{"version", "1.0.3"},
                                   {"name", "K7"},
                                   {"array", QJsonArray()},
                                   {"micIn1volume", 6},
                                   {"micIn2volume", 0},
                                   {"micOutVolume", 57.5},
                                   {"micOTGOutVolume", 100},
                                   {"sampleRate", "48000Hz"},
                                   {"micMuteState", 1},
                                   {"mic48VState", 0},
                                   {"hpMuteState", 1},
                                   {"hpHiState", 0},
                                   {"ext1", ""},
                                   {"ext2", ""}};
        QCOMPARE(file, expected);
        // Importing it stores the empty matrix again.
        s.setChannelMapArray(matrixWithRoute(2, 2).toVariantList());
        importFile(p);
        QCOMPARE(UserDefaults::standard().object("channelK7MapArray").toList(), QVariantList());
        QCOMPARE(m_posted, 1);
    }

    void exportWritesTheNameMembersThatExist()
    {
        UserDefaults &d = UserDefaults::standard();
        for (const QString &key : nameKeys())
            d.set(key, QStringLiteral("name of ") + key);
        d.set("channelName4", 5); // not text: left out
        const QJsonArray matrix = matrixWithRoute(3, 14);
        ZYLShareHelper::shared().setChannelMapArray(matrix.toVariantList());
        const QString p = path("names.zyl");
        answerPanels(ZYLFilePanel::OK, p);
        printedBy([&] { helper.exportFile(); });
        QJsonObject file;
        printedBy([&] { file = helper.decryptFile(url(p)); });
        // 14 fixed members and 13 names, less the one that is not text: 26.
        QCOMPARE(file.size(), 14 + 13 - 1);
        QVERIFY(!file.contains("channelName4"));
        QCOMPARE(file.value("channelRowName14").toString(), QString("name of channelRowName14"));
        QCOMPARE(file.value("channelName12").toString(), QString("name of channelName12"));
        QCOMPARE(file.value("array").toArray(), matrix);
    }

    void exportGivesTheFileItsExtension_data()
    {
        // The extension is appended and not swapped: mine.txt becomes mine.txt.zyl, and mine.zyl
        // stays as it is.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::newRow("none") << "mine"
                              << "mine.zyl";
        QTest::newRow("zyl") << "mine.zyl"
                             << "mine.zyl";
        QTest::newRow("other") << "mine.txt"
                               << "mine.txt.zyl";
    }
    void exportGivesTheFileItsExtension()
    {
        QFETCH(QString, typed);
        QFETCH(QString, written);
        // The first two rows write the same mine.zyl; without this, the second could pass on the
        // file of the first.
        QFile::remove(path(written));
        answerPanels(ZYLFilePanel::OK, path(typed));
        printedBy([&] { helper.exportFile(); });
        QVERIFY(QFileInfo::exists(path(written)));
        if (typed != written)
            QVERIFY(!QFileInfo::exists(path(typed)));
    }

    void cancelledOrEmptyPanelsDoNothing_data()
    {
        // Each row breaks one condition: a file with a response other than OK, or OK without a
        // file.
        QTest::addColumn<int>("response");
        QTest::addColumn<bool>("withFile");
        QTest::newRow("cancelled") << 0 << true;
        QTest::newRow("no file") << int(ZYLFilePanel::OK) << false;
    }
    void cancelledOrEmptyPanelsDoNothing()
    {
        QFETCH(int, response);
        QFETCH(bool, withFile);
        // A file that would import, so the targets would change if the panel's answer were
        // ignored.
        const QString good = seal(fullSettings(), "good.zyl");
        const QString target = path("never.zyl");
        const QJsonObject before = importTargets();
        answerPanels(response, withFile ? target : QString());
        QCOMPARE(printedBy([&] { helper.exportFile(); }), QStringList());
        QVERIFY(!QFileInfo::exists(target));
        answerPanels(response, withFile ? good : QString());
        QCOMPARE(printedBy([&] { helper.entranceFile(); }), QStringList());
        QCOMPARE(importTargets(), before);
        QCOMPARE(m_posted, 0);
    }

    // --- import -------------------------------------------------------------------------

    void importAppliesEveryMemberAndPostsOnce()
    {
        const QJsonObject settings = fullSettings();
        QCOMPARE(importFile(seal(settings)), QStringList{"File decrypted successfully."});
        QCOMPARE(m_posted, 1);
        // The four members removed here have no counterpart in importTargets(). The 10 fixed
        // values and 13 names that remain must match one to one.
        QJsonObject expected = settings;
        for (const char *key : {"version", "name", "ext1", "ext2"})
            expected.remove(key);
        QCOMPARE(importTargets(), expected);
        // Typed as the readers want them.
        const QVariantList row = ZYLShareHelper::shared().channelMapArray().value(6).toList();
        // Indexes count from 0 here: row 6, cell 8 is the one that matrixWithRoute(7, 9) set. It
        // has to stay a boolean and not become a number or text.
        QCOMPARE(row.value(8).typeId(), QMetaType::Bool);
        QVERIFY(ZYLShareHelper::isRouted(ZYLShareHelper::shared().channelMapArray(), 6, 8));
    }

    void importRoundTripsAnExport()
    {
        ZYLShareHelper &s = ZYLShareHelper::shared();
        // 18 lies at the upper edge of the gain, as 19 is refused below. The fraction and the
        // non-ASCII name that follow have to survive the JSON as well.
        s.micIn1Volume = 18;
        s.micOTGOutVolume = 33.5;
        s.hpHiState = 1;
        s.sampleRate = "192000Hz";
        UserDefaults::standard().set("channelRowName6", QStringLiteral("麦克风"));
        s.setChannelMapArray(matrixWithRoute(12, 14).toVariantList());
        const QString p = path("roundtrip-export.zyl");
        answerPanels(ZYLFilePanel::OK, p);
        printedBy([&] { helper.exportFile(); });
        const QJsonObject exported = importTargets();
        // Goes back to the baseline, so that what is compared afterwards comes from the file. This
        // also clears m_posted and the panel factory, which importFile() sets anew.
        init();
        importFile(p);
        QCOMPARE(importTargets(), exported);
        QCOMPARE(m_posted, 1);
    }

    void aFileForAnotherInterfaceAppliesNothing_data()
    {
        // The name has to match exactly: a longer one, another case, a number or none at all each
        // stop the import.
        QTest::addColumn<QJsonValue>("name"); // undefined: member left out
        QTest::addColumn<bool>("damage");
        QTest::newRow("other name") << QJsonValue("K7 Pro") << false;
        QTest::newRow("case differs") << QJsonValue("k7") << false;
        QTest::newRow("no name") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("name not text") << QJsonValue(7) << false;
        QTest::newRow("damaged file") << QJsonValue("K7") << true;
    }
    void aFileForAnotherInterfaceAppliesNothing()
    {
        QFETCH(QJsonValue, name);
        QFETCH(bool, damage);
        QJsonObject settings = fullSettings();
        if (name.isUndefined())
            settings.remove("name");
        else
            settings.insert("name", name);
        const QString p = seal(settings, "foreign.zyl");
        if (damage) {
            QByteArray bytes = readAll(p);
            // Byte 20 lies in the ciphertext, which starts at 12. The name inside was right, but
            // the tag no longer matches.
            bytes[20] = static_cast<char>(bytes[20] ^ 1);
            writeAll(p, bytes);
        }
        const QJsonObject before = importTargets();
        importFile(p);
        QCOMPARE(importTargets(), before);
        QCOMPARE(m_posted, 0);
    }

    void wrongOrOutOfRangeMembersAreSkipped_data()
    {
        // Each row spoils one member of an otherwise good file. Many are near misses, such as a
        // number given as text, true instead of 1, or the first whole number past a range.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("state as text") << "micMuteState" << QJsonValue("1");
        QTest::newRow("state 2") << "mic48VState" << QJsonValue(2);
        QTest::newRow("state -1") << "hpMuteState" << QJsonValue(-1);
        QTest::newRow("state 0.5") << "hpHiState" << QJsonValue(0.5);
        QTest::newRow("state boolean") << "micMuteState" << QJsonValue(true);
        QTest::newRow("gain 19") << "micIn1volume" << QJsonValue(19);
        QTest::newRow("gain -1") << "micIn1volume" << QJsonValue(-1);
        QTest::newRow("gain 2 as text") << "micIn2volume" << QJsonValue("3");
        QTest::newRow("headphone 101") << "micOutVolume" << QJsonValue(101);
        QTest::newRow("headphone 1e300") << "micOutVolume" << QJsonValue(1e300);
        QTest::newRow("otg as array") << "micOTGOutVolume" << QJsonValue(QJsonArray{50});
        QTest::newRow("rate as number") << "sampleRate" << QJsonValue(96000);
        QTest::newRow("matrix as text") << "array" << QJsonValue("none");
        QTest::newRow("matrix of numbers")
            << "array" << QJsonValue(QJsonArray{QJsonArray{true, 1}});
        QTest::newRow("matrix of booleans") << "array" << QJsonValue(QJsonArray{true, false});
        QTest::newRow("rate not in the menu") << "sampleRate" << QJsonValue("12345Hz");
        QTest::newRow("rate without Hz") << "sampleRate" << QJsonValue("48000");
        QTest::newRow("rate as a long text") << "sampleRate" << QJsonValue(QString(5000, 'x'));
        // This matrix and the next each pass one limit by one: 13 rows here, then a first row of
        // 15 cells among 12 rows.
        QJsonArray thirteenRows = matrixWithRoute(1, 1);
        thirteenRows.append(QJsonArray{false});
        QTest::newRow("matrix of 13 rows") << "array" << QJsonValue(thirteenRows);
        QJsonArray longRow = matrixWithRoute(1, 1);
        QJsonArray fifteen = longRow.at(0).toArray();
        fifteen.append(false);
        longRow.replace(0, fifteen);
        QTest::newRow("matrix row of 15") << "array" << QJsonValue(longRow);
        // Holds 200,000 cells. In compact JSON true and its comma take 5 bytes, about 1,000,000 in
        // all and just under 1 MiB. With false it would be about 1,200,000, and the file would be
        // refused for its size before the matrix is looked at.
        QJsonArray huge;
        for (int r = 0; r < 200; ++r) {
            QJsonArray row;
            for (int c = 0; c < 1000; ++c)
                row.append(true); // the shortest cell: the file stays under its size limit
            huge.append(row);
        }
        QTest::newRow("matrix of 200 x 1000") << "array" << QJsonValue(huge);
        QTest::newRow("name of 65 characters") << "channelName6" << QJsonValue(QString(65, u'名'));
        QTest::newRow("row name of 100 KiB")
            << "channelRowName2" << QJsonValue(QString(100 * 1024, 'n'));
        QTest::newRow("name as number") << "channelName2" << QJsonValue(5);
        QTest::newRow("row name as object") << "channelRowName8" << QJsonValue(QJsonObject());
    }
    void wrongOrOutOfRangeMembersAreSkipped()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject settings = fullSettings();
        settings.insert(key, value);
        const QJsonObject before = importTargets();
        importFile(seal(settings));
        // A skipped member does not fail the import: the rest is applied and announced once.
        QCOMPARE(m_posted, 1);
        const QJsonObject after = importTargets();
        for (auto it = after.begin(); it != after.end(); ++it) {
            // For the row with gain 19, micIn1volume stays at the baseline's 0 while micIn2volume
            // becomes the file's 3.
            const QJsonValue expected =
                it.key() == key ? before.value(key) : settings.value(it.key());
            QVERIFY2(it.value() == expected, qPrintable(it.key()));
        }
    }

    void importTakesValuesUpToTheLimits_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        for (const char *rate :
             {"44100Hz", "48000Hz", "88200Hz", "96000Hz", "176400Hz", "192000Hz"})
            QTest::addRow("rate %s", rate) << "sampleRate" << QJsonValue(rate);
        // 64 characters of 3 UTF-8 bytes each make 192 bytes, so the limit counts characters and
        // not bytes. One more is refused in the test above.
        QTest::newRow("name of 64 characters") << "channelName6" << QJsonValue(QString(64, u'名'));
        QTest::newRow("empty name") << "channelRowName4" << QJsonValue("");
        // A matrix smaller than 12 by 14 is stored as it stands, without padding, and even an
        // empty row is kept.
        QTest::newRow("smaller matrix")
            << "array" << QJsonValue(QJsonArray{QJsonArray{true, false}, QJsonArray{}});
    }
    void importTakesValuesUpToTheLimits()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject settings = fullSettings();
        settings.insert(key, value);
        importFile(seal(settings));
        QCOMPARE(m_posted, 1);
        QCOMPARE(importTargets().value(key), value);
    }

    // Routing and names that never reached the disk are no import: it is taken back and
    // reported, and the observers are not told.
    void anImportTheDefaultsCannotStoreFailsAndChangesNothing()
    {
        const QString p = seal(fullSettings());
        // Gets the values from init() onto the disk first, so that the failure below belongs to
        // the import's own values.
        QVERIFY(UserDefaults::standard().synchronize());
        const QJsonObject before = importTargets();
        QStringList printed;
        {
            // The defaults file lies in m_dir. The settings file has to be sealed before this,
            // while the folder still takes new files.
            ReadOnlyFolder readOnly(m_dir.path());
            QVERIFY(readOnly.holds());
            printed = importFile(p);
        }
        QCOMPARE(m_posted, 0);
        // The file opened but its values could not be saved, so both lines appear, the second with
        // the path of the defaults.
        QCOMPARE(printed.size(), 2);
        QCOMPARE(printed.first(), QStringLiteral("File decrypted successfully."));
        QVERIFY2(printed.last().startsWith("Import failed: ") &&
                     printed.last().contains(UserDefaults::standard().filePath()),
                 qPrintable(printed.last()));
        QCOMPARE(importTargets(), before);
        // Shows that the failed import leaves nothing behind that would keep the defaults from
        // being saved later.
        QVERIFY(UserDefaults::standard().synchronize());

        // The same file imports once the defaults can be written.
        importFile(p);
        // One in total: the failed attempt added none.
        QCOMPARE(m_posted, 1);
    }

    // Another process keeps the defaults' lock (a panel stalled mid-write): the import
    // stands, and its routing and names reach the disk by themselves once the lock is free.
    void anImportWhileTheDefaultsAreLockedStandsAndIsSavedLater()
    {
        const QJsonObject settings = fullSettings();
        const QString p = seal(settings);
        UserDefaults &defaults = UserDefaults::standard();
        QVERIFY(defaults.synchronize());
        // Holds the lock through a descriptor of its own. flock() goes by open file, so this shuts
        // out the defaults in the same process just as another process would.
        const int held = ::open(QFile::encodeName(defaults.filePath() + ".lock").constData(),
                                O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(held >= 0);
        QCOMPARE(flock(held, LOCK_EX | LOCK_NB), 0);
        const QStringList printed = importFile(p);
        // Asked while the lock is still held; closing the descriptor right after this frees it.
        QVERIFY(defaults.waitsForLock());
        ::close(held);
        QCOMPARE(printed, QStringList{"File decrypted successfully."});
        QCOMPARE(m_posted, 1);
        const QJsonObject imported = importTargets();
        // Compares the values in memory first; whether they reached the disk is checked further
        // down.
        for (const QString &key : nameKeys() + QStringList{"array"})
            QCOMPARE(imported.value(key), settings.value(key));

        // Runs the event loop while it waits, for 30 seconds at most, so the delayed save can take
        // place without a further call from the test.
        QTRY_VERIFY_WITH_TIMEOUT(!defaults.hasPendingChanges(), 30000);
        // Parses the file itself, because asking the defaults object would not show what is on the
        // disk.
        QFile file(defaults.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject disk = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(disk.value("channelK7MapArray"), settings.value("array"));
        for (const QString &key : nameKeys())
            QCOMPARE(disk.value(key), settings.value(key));
    }

    void onlyChannelNamesReachTheDefaults()
    {
        QJsonObject settings = fullSettings();
        // This is the key under which the defaults keep the matrix. An import that copied members
        // by their channel prefix would overwrite the routing with this text.
        settings.insert("channelK7MapArray", "not a matrix");
        settings.insert("channelFoo", "foreign");
        importFile(seal(settings));
        QCOMPARE(m_posted, 1);
        // The routing still comes from the member array, whatever the file says under the key of
        // the defaults.
        QCOMPARE(QJsonArray::fromVariantList(ZYLShareHelper::shared().channelMapArray()),
                 settings.value("array").toArray());
        // init() removes this key too, so a value found here would have come from this import.
        QVERIFY(!UserDefaults::standard().contains("channelFoo"));
    }
};

// Supplies a main() with a QCoreApplication, whose event loop the delayed save needs, and without
// a display. The moc output is included below because the Q_OBJECT class is declared in a source
// file and not in a header.
QTEST_GUILESS_MAIN(ZYLExportFileHelperTest)
#include "ZYLExportFileHelperTest.moc"
