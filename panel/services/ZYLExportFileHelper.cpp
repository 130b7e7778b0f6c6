#include "panel/services/ZYLExportFileHelper.h"

#include "panel/device/K7DefaultsKeys.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/services/ZYLFileDialogPanel.h"
#include "panel/services/ZYLSettingsPassphrase.h"
#include "platform/crypto/SealedBox.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kEncryptError = QStringLiteral("Error encrypting file: ");
const QString kDecryptError = QStringLiteral("Error decrypting file: ");
const QString kChannelMapKey = K7DefaultsKey::channelK7MapArray;
const QString kImportedName = K7Notification::entranceFileSuccesName;

// The channel-name defaults a settings file carries: input pairs, then output pairs.
QStringList nameKeys()
{
    QStringList keys;
    for (int n = 2; n <= 14; n += 2)
        keys.append(K7DefaultsKey::channelRowName(n));
    for (int n = 2; n <= 12; n += 2)
        keys.append(K7DefaultsKey::channelName(n));
    return keys;
}

// A file is written as ".<name>.k7-export-XXXXXX" beside it, locked while in use, then
// renamed over it. One that an export killed midway left behind is removed by the next.
const QString kTemporaryMarker = QStringLiteral(".k7-export-");

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Removes our temporaries in `folder` that no export holds any more.
void removeStaleTemporaries(const QString &folder)
{
    const QStringList names =
        QDir(folder).entryList({QStringLiteral(".*") + kTemporaryMarker + QStringLiteral("??????")},
                               QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(QDir(folder).filePath(name));
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info {};
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.constData());
        ::close(fd);
    }
}

bool writeWhole(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Replaces `target` with `bytes` through a temporary file, so that a failed write leaves
// the file that was there; in a folder that takes no new files, a writable file there is
// written in place. Empty on success, else the reason.
QString replaceFile(const QString &target, const QByteArray &bytes)
{
    const QFileInfo link(target);
    const QFileInfo info(link.isSymLink() ? link.symLinkTarget() : link.absoluteFilePath());
    const QString folder = info.absolutePath();
    removeStaleTemporaries(folder);

    static constexpr char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        QString suffix;
        for (int i = 0; i < 6; ++i)
            suffix += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(62)]);
        temporary = QFile::encodeName(folder + QStringLiteral("/.") + info.fileName() +
                                      kTemporaryMarker + suffix);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const QString why = systemError();
        if (info.isFile() && info.isWritable()) {
            QFile file(info.absoluteFilePath());
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                file.write(bytes) == bytes.size() && file.flush())
                return {};
            return file.errorString();
        }
        return why;
    }
    // Held until the rename: another export that sees the file then leaves it alone.
    flock(fd, LOCK_EX);
    struct stat existing {};
    if (::stat(QFile::encodeName(info.absoluteFilePath()).constData(), &existing) == 0)
        fchmod(fd, existing.st_mode & 07777);
    QString why;
    if (!writeWhole(fd, bytes) || ::fsync(fd) != 0 ||
        ::rename(temporary.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) !=
            0) {
        why = systemError();
        ::unlink(temporary.constData());
    }
    ::close(fd);
    return why;
}

bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

QUrl withSettingsSuffix(const QUrl &url)
{
    if (!url.isLocalFile())
        return url;
    const QString path = url.toLocalFile();
    if (QFileInfo(path).suffix().compare(QLatin1String("zyl"), Qt::CaseInsensitive) == 0)
        return url;
    return QUrl::fromLocalFile(path + QStringLiteral(".zyl"));
}

// The titles of the Sample Rate menu: the only rate texts the rest of the program knows.
const QStringList &sampleRateTitles()
{
    static const QStringList titles{QStringLiteral("44100Hz"),  QStringLiteral("48000Hz"),
                                    QStringLiteral("88200Hz"),  QStringLiteral("96000Hz"),
                                    QStringLiteral("176400Hz"), QStringLiteral("192000Hz")};
    return titles;
}

// A routing matrix is at most one row per output mixer, each at most one boolean per
// source; anything else would leave the audio engine and the grids without a usable
// routing, or fill the user defaults.
bool isRoutingMatrix(const QJsonValue &value)
{
    if (!value.isArray() || value.toArray().size() > ZYLExportFileHelper::maximumMatrixRows)
        return false;
    for (const QJsonValue row : value.toArray()) {
        if (!row.isArray() || row.toArray().size() > ZYLExportFileHelper::maximumMatrixColumns)
            return false;
        for (const QJsonValue cell : row.toArray())
            if (!cell.isBool())
                return false;
    }
    return true;
}

bool isChannelName(const QJsonValue &value)
{
    return value.isString() &&
           value.toString().toUcs4().size() <= ZYLExportFileHelper::maximumNameLength;
}

// Values reach the device as bytes, so only the ranges of their controls are taken.
void applyNumber(const QJsonObject &object, const QString &key, double &target, double low,
                 double high)
{
    const QJsonValue v = object.value(key);
    if (v.isDouble() && v.toDouble() >= low && v.toDouble() <= high)
        target = v.toDouble();
}

void applySwitch(const QJsonObject &object, const QString &key, int &target)
{
    const QJsonValue v = object.value(key);
    if (v.isDouble() && (v.toDouble() == 0.0 || v.toDouble() == 1.0))
        target = static_cast<int>(v.toDouble());
}

QJsonObject settingsObject()
{
    const ZYLShareHelper &s = ZYLShareHelper::shared();
    const UserDefaults &defaults = UserDefaults::standard();
    QJsonObject o;
    o.insert(QStringLiteral("version"), s.deviceVersion);
    o.insert(QStringLiteral("name"), s.deviceName);
    o.insert(QStringLiteral("array"),
             QJsonArray::fromVariantList(defaults.arrayForKey(kChannelMapKey)));
    o.insert(QStringLiteral("micIn1volume"), s.micIn1Volume);
    o.insert(QStringLiteral("micIn2volume"), s.micIn2Volume);
    o.insert(QStringLiteral("micOutVolume"), s.micOutVolume);
    o.insert(QStringLiteral("micOTGOutVolume"), s.micOTGOutVolume);
    o.insert(QStringLiteral("sampleRate"), s.sampleRate);
    o.insert(QStringLiteral("micMuteState"), s.micMuteState);
    o.insert(QStringLiteral("mic48VState"), s.mic48VState);
    o.insert(QStringLiteral("hpMuteState"), s.hpMuteState);
    o.insert(QStringLiteral("hpHiState"), s.hpHiState);
    o.insert(QStringLiteral("ext1"), QString());
    o.insert(QStringLiteral("ext2"), QString());
    for (const QString &key : nameKeys()) {
        const QVariant value = defaults.object(key);
        if (value.typeId() == QMetaType::QString)
            o.insert(key, value.toString());
    }
    return o;
}

// What an import may change, so that a failed one can be taken back.
struct ImportTargets {
    QString sampleRate;
    double micIn1Volume, micIn2Volume, micOutVolume, micOTGOutVolume;
    int micMuteState, mic48VState, hpMuteState, hpHiState;
    QMap<QString, QVariant> defaults; // invalid: the key was absent

    static ImportTargets save()
    {
        const ZYLShareHelper &s = ZYLShareHelper::shared();
        ImportTargets t{
            s.sampleRate,   s.micIn1Volume, s.micIn2Volume, s.micOutVolume, s.micOTGOutVolume,
            s.micMuteState, s.mic48VState,  s.hpMuteState,  s.hpHiState,    {}};
        const UserDefaults &d = UserDefaults::standard();
        for (const QString &key : QStringList{kChannelMapKey} + nameKeys())
            t.defaults.insert(key, d.object(key));
        return t;
    }

    void restore() const
    {
        ZYLShareHelper &s = ZYLShareHelper::shared();
        s.sampleRate = sampleRate;
        s.micIn1Volume = micIn1Volume;
        s.micIn2Volume = micIn2Volume;
        s.micOutVolume = micOutVolume;
        s.micOTGOutVolume = micOTGOutVolume;
        s.micMuteState = micMuteState;
        s.mic48VState = mic48VState;
        s.hpMuteState = hpMuteState;
        s.hpHiState = hpHiState;
        UserDefaults &d = UserDefaults::standard();
        for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
            if (it.value().isValid())
                d.set(it.key(), it.value());
            else
                d.remove(it.key());
        }
    }
};

// Applies a decoded settings object; false when it was made for another interface.
bool applySettingsObject(const QJsonObject &o)
{
    ZYLShareHelper &s = ZYLShareHelper::shared();
    const QJsonValue name = o.value(QStringLiteral("name"));
    if (!name.isString() || name.toString() != s.deviceName)
        return false;

    UserDefaults &defaults = UserDefaults::standard();
    const QJsonValue matrix = o.value(QStringLiteral("array"));
    if (isRoutingMatrix(matrix))
        s.setChannelMapArray(matrix.toArray().toVariantList());
    const QJsonValue rate = o.value(QStringLiteral("sampleRate"));
    if (rate.isString() && sampleRateTitles().contains(rate.toString()))
        s.sampleRate = rate.toString();
    applyNumber(o, QStringLiteral("micIn1volume"), s.micIn1Volume, 0, 18);
    applyNumber(o, QStringLiteral("micIn2volume"), s.micIn2Volume, 0, 18);
    applyNumber(o, QStringLiteral("micOutVolume"), s.micOutVolume, 0, 100);
    applyNumber(o, QStringLiteral("micOTGOutVolume"), s.micOTGOutVolume, 0, 100);
    applySwitch(o, QStringLiteral("micMuteState"), s.micMuteState);
    applySwitch(o, QStringLiteral("mic48VState"), s.mic48VState);
    applySwitch(o, QStringLiteral("hpMuteState"), s.hpMuteState);
    applySwitch(o, QStringLiteral("hpHiState"), s.hpHiState);
    for (const QString &key : nameKeys()) {
        const QJsonValue value = o.value(key);
        if (isChannelName(value))
            defaults.set(key, value.toString());
    }
    return true;
}

} // namespace

ZYLExportFileHelper &ZYLExportFileHelper::shared()
{
    static ZYLExportFileHelper *instance = new ZYLExportFileHelper; // never destroyed
    return *instance;
}

QByteArray ZYLExportFileHelper::makeSymmetricKey(const QByteArray &passphrase)
{
    if (passphrase.size() >= 32)
        return passphrase.left(32);
    const qsizetype length = passphrase.size() < 16 ? 16 : passphrase.size() < 24 ? 24 : 32;
    QByteArray key = passphrase;
    key.append(length - passphrase.size(), '\0');
    return key;
}

void ZYLExportFileHelper::encryptFile(const QByteArray &plaintext, const QUrl &url)
{
    if (!url.isLocalFile()) {
        console::print(kEncryptError + QStringLiteral("not a local file"));
        return;
    }
    const SealedBox box(makeSymmetricKey(ZYLSettingsPassphrase::current()));
    const SealedBox::Result sealed = box.seal(plaintext);
    if (!sealed.ok()) {
        console::print(kEncryptError + SealedBox::describe(sealed.error));
        return;
    }
    const QString error = replaceFile(url.toLocalFile(), sealed.bytes);
    if (!error.isEmpty()) {
        console::print(kEncryptError + error);
        return;
    }
    console::print(QStringLiteral("File encrypted successfully."));
}

QJsonObject ZYLExportFileHelper::decryptFile(const QUrl &url)
{
    if (!url.isLocalFile()) {
        console::print(kDecryptError + QStringLiteral("not a local file"));
        return {};
    }
    const QString path = url.toLocalFile();
    // Opened without blocking and checked before reading: a FIFO or a device would
    // otherwise hold the main thread until someone writes to it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        console::print(kDecryptError + path + QStringLiteral(": ") +
                       QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        console::print(kDecryptError + path + QStringLiteral(": not a regular file"));
        return {};
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        console::print(kDecryptError + file.errorString());
        return {};
    }
    // Read one byte past the limit so files that report no size are caught too.
    const QByteArray data =
        file.size() > maximumFileSize ? QByteArray() : file.read(maximumFileSize + 1);
    if (file.size() > maximumFileSize || data.size() > maximumFileSize) {
        console::print(kDecryptError + QStringLiteral("the file is larger than 1 MiB"));
        return {};
    }
    if (file.error() != QFileDevice::NoError) {
        console::print(kDecryptError + file.errorString());
        return {};
    }

    const SealedBox box(makeSymmetricKey(ZYLSettingsPassphrase::current()));
    const SealedBox::Result opened = box.open(data);
    if (!opened.ok()) {
        console::print(kDecryptError + SealedBox::describe(opened.error));
        return {};
    }
    if (!isValidUtf8(opened.bytes)) {
        console::print(kDecryptError + QStringLiteral("the settings are not UTF-8 text"));
        return {};
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(opened.bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        console::print(QStringLiteral("Error: ") + error.errorString());
        return {};
    }
    if (!document.isObject()) {
        console::print(QStringLiteral("Failed to convert JSON string to dictionary."));
        return {};
    }
    console::print(QStringLiteral("File decrypted successfully."));
    return document.object();
}

void ZYLExportFileHelper::exportFile()
{
    std::shared_ptr<ZYLFilePanel> panel = makePanel(ZYLFilePanel::Mode::Save);
    if (!panel)
        return;
    ZYLFilePanel *shown = panel.get();
    // The completion holds the panel until the panel lets go of it after the call.
    shown->begin(
        [this, panel = std::move(panel)](int response) { writeSettings(response, *panel); });
}

void ZYLExportFileHelper::entranceFile()
{
    std::shared_ptr<ZYLFilePanel> panel = makePanel(ZYLFilePanel::Mode::Open);
    if (!panel)
        return;
    ZYLFilePanel *shown = panel.get();
    shown->begin(
        [this, panel = std::move(panel)](int response) { applySettings(response, *panel); });
}

void ZYLExportFileHelper::writeSettings(int response, const ZYLFilePanel &panel)
{
    const QUrl chosen = panel.url();
    if (response != ZYLFilePanel::OK || chosen.isEmpty())
        return;
    const QUrl url = withSettingsSuffix(chosen);
    console::print(url.toString());
    // The file is a snapshot of the defaults: put them on disk first, so the two agree.
    UserDefaults::standard().synchronize();

    const QJsonObject object = settingsObject();
    for (const QJsonValue value : object) {
        if (value.isDouble() && !std::isfinite(value.toDouble())) {
            console::print(QStringLiteral("Error: invalid number value in JSON write"));
            return;
        }
    }
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (!isValidUtf8(json)) {
        console::print(QStringLiteral("Failed to convert JSON data to string"));
        return;
    }
    encryptFile(json, url);
}

void ZYLExportFileHelper::applySettings(int response, const ZYLFilePanel &panel)
{
    const QUrl url = panel.url();
    if (response != ZYLFilePanel::OK || url.isEmpty())
        return;
    const ImportTargets before = ImportTargets::save();
    if (!applySettingsObject(decryptFile(url)))
        return;
    // Routing and names live in the user defaults: an import they did not reach is no
    // import. Take it back so the program goes on with what the disk holds. Kept back only
    // by another process's lock, they reach the disk on their own once it is free.
    UserDefaults &defaults = UserDefaults::standard();
    if (!defaults.synchronize() && !defaults.waitsForLock()) {
        before.restore();
        console::print(QStringLiteral("Import failed: the settings could not be saved to %1; "
                                      "nothing was changed.")
                           .arg(defaults.filePath()));
        return;
    }
    NotificationCenter::defaultCenter().post(kImportedName);
}

void ZYLExportFileHelper::setPanelFactory(PanelFactory factory)
{
    m_panelFactory = std::move(factory);
}

std::shared_ptr<ZYLFilePanel> ZYLExportFileHelper::makePanel(ZYLFilePanel::Mode mode) const
{
    if (m_panelFactory)
        return m_panelFactory(mode);
    return std::make_shared<ZYLFileDialogPanel>(mode, QApplication::activeWindow());
}
