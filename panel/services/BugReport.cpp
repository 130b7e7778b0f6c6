/*
 * Enables crash capture and sends a crash report left by an earlier run to a configured server.
 * checkAndUploadCrashReport works in stages: create the reporter, load and parse the pending
 * report, write its text to a file, check the server setting, start the upload. A stage that
 * cannot go on returns early, and the report is purged only in removeUploadedReport, once the
 * upload has succeeded. Until then a later call can try again, except for an oversized report,
 * which is set aside.
 */
#include "panel/services/BugReport.h"

#include "panel/device/ZYLShareHelper.h"
#include "panel/services/KZNetManager.h"
#include "platform/crash/CrashReport.h"
#include "platform/crash/CrashReporter.h"
#include "platform/crash/DebuggerDetection.h"
#include "platform/foundation/BaseDirectories.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/PrivateFolder.h"
#include "platform/foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSaveFile>

#include <memory>

namespace {

const QString kServerKey = QStringLiteral("crashReportServerURL");
const QString kTextFolderKey = QStringLiteral("crashReportTextFolder");

QString stringProperty(const char *name)
{
    const QVariant value =
        QCoreApplication::instance() ? QCoreApplication::instance()->property(name) : QVariant();
    // A property that is unset or holds another type gives an empty string: the number 42 is not
    // turned into "42".
    return value.metaType().id() == QMetaType::QString ? value.toString() : QString();
}

// The program's own folder under the user's data folder, named as Qt names its app-data
// folder. Qt takes a relative XDG_DATA_HOME as it stands, which would put reports under
// whatever folder the panel was started from.
QString appDataFolder()
{
    // Empty name parts are skipped, so no double slash appears: names "Org" and "App" give <data
    // home>/Org/App, and without an organization it is <data home>/App.
    QString folder = baseDirectories::dataHome();
    for (const QString &part :
         {QCoreApplication::organizationName(), QCoreApplication::applicationName()})
        if (!part.isEmpty())
            folder += QLatin1Char('/') + part;
    return folder;
}

} // namespace

QString BugReport::crashReporterDirectory()
{
    const QString data = appDataFolder();
    return data.isEmpty() ? QString() : QDir(data).filePath(QStringLiteral("CrashReports"));
}

QString BugReport::reportTextFolder()
{
    const QString configured = UserDefaults::standard().stringForKey(kTextFolderKey);
    if (!configured.isEmpty())
        return configured;
    // The default is the folder that also holds "CrashReports", so test.txt lies beside it.
    return appDataFolder();
}

QVariantMap BugReport::uploadFields()
{
    // insert() replaces a value already in the map, so these empty entries keep all nine fields in
    // the form even when nothing fills them. appName, for one, stays empty when the application
    // object is not a QGuiApplication.
    QVariantMap fields{
        {QStringLiteral("appVersion"), QString()},
        {QStringLiteral("appBuild"), QString()},
        {QStringLiteral("appName"), QString()},
        {QStringLiteral("appId"), QString()},
        {QStringLiteral("vendorId"), QStringLiteral("309C")},
        {QStringLiteral("productId"), QStringLiteral("0007")},
    };
    // The device values are those in the shared state at the time of this call; they are not taken
    // from the crash report.
    const ZYLShareHelper &shared = ZYLShareHelper::shared();
    fields.insert(QStringLiteral("deviceSn"), shared.deviceSn);
    fields.insert(QStringLiteral("deviceVersion"), shared.deviceVersion);
    fields.insert(QStringLiteral("deviceName"), shared.deviceName);

    fields.insert(QStringLiteral("appVersion"), QCoreApplication::applicationVersion());
    fields.insert(QStringLiteral("appBuild"), stringProperty("applicationBuild"));
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        fields.insert(QStringLiteral("appName"), QGuiApplication::applicationDisplayName());
    fields.insert(QStringLiteral("appId"), QCoreApplication::organizationDomain());
    return fields;
}

void BugReport::checkAndUploadCrashReport()
{
    QString whyNot;
    bool notOwn = false;
    // Shared ownership, because the upload finishes after this function has returned: the success
    // callback holds a copy that keeps the reporter alive until then.
    std::shared_ptr<CrashReporter> reporter =
        CrashReporter::create({crashReporterDirectory()}, &whyNot, &notOwn);
    if (!reporter) {
        // A folder that is not the user's own stays so until the user acts: said once.
        static QString toldNotOwn;
        // Only the not-own case is remembered, for the life of the process, and a different reason
        // is printed anew. Other failures are printed at every call.
        if (notOwn && toldNotOwn == whyNot)
            return;
        if (notOwn)
            toldNotOwn = whyNot;
        console::print(QStringLiteral("Could not create an instance of the crash reporter: ") +
                       whyNot);
        return;
    }
    // A debugger, or a failure to enable, affects only the capture of new crashes; a report
    // already pending is still handled below.
    if (!isDebuggerAttached()) {
        QString error;
        if (!reporter->enable(&error))
            console::print(QStringLiteral("Warning: Could not enable crash reporter: ") + error);
    }
    if (!reporter->hasPendingCrashReport())
        return;

    // Loading and parsing share these two variables, so the checks below cover both. Parsing runs
    // only if loading gave data, so it cannot overwrite a loading error.
    QString error;
    bool tooLarge = false;
    const std::optional<QByteArray> data = reporter->loadPendingCrashReport(&error, &tooLarge);
    const std::optional<CrashReport> report =
        data ? CrashReport::fromData(*data, &error, &tooLarge) : std::nullopt;
    // Has to come before the general failure check, which leaves the report pending and would have
    // it read again at the next call. Here "error" tells why the report was refused and "why"
    // tells why it could not be moved.
    if (!report && tooLarge) {
        // Not written by the handler: neither rendered nor sent, and not read again at
        // every set-up.
        QString keptAs, why;
        if (reporter->setPendingCrashReportAside(&keptAs, &why))
            console::print(
                QStringLiteral("Crash report set aside as %1 and not sent: %2").arg(keptAs, error));
        else
            console::print(QStringLiteral("Crash report not sent: %1; it could not be set "
                                          "aside: %2")
                               .arg(error, why));
        return;
    }
    if (!report) {
        console::print(QStringLiteral("Failed to load and parse crash report: ") + error);
        return;
    }
    const QString text = report->text();
    if (text.isEmpty()) {
        console::print(QStringLiteral("Crash report can't be converted to text"));
        return;
    }

    // The text is written before the server setting is looked at, so a run without a server still
    // leaves a readable test.txt, which the next run replaces.
    const QString folder = reportTextFolder();
    if (folder.isEmpty())
        return;
    const QString filePath = QDir(folder).filePath(QStringLiteral("test.txt"));
    QString folderError;
    // The folder has to exist first, since QSaveFile does not create missing folders.
    if (!PrivateFolder::makePath(folder, &folderError)) {
        console::print(QStringLiteral("写入文件失败：") + folder + QStringLiteral(": ") +
                       folderError);
        return;
    }
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failure at any
    // step before that leaves an earlier test.txt as it was.
    QSaveFile file(filePath);
    const QByteArray bytes = text.toUtf8();
    // commit() does not notice a failed flush of the write buffer, so flush first.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush() ||
        !file.commit()) {
        console::print(QStringLiteral("写入文件失败：") + filePath + QStringLiteral(": ") +
                       file.errorString());
        return;
    }

    QString base = UserDefaults::standard().stringForKey(kServerKey).trimmed();
    // The endpoint path added below starts with its own slash, so a base ending in "/k7//" is cut
    // to "/k7" and gives "/k7/Api/UploadReport".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl server(base);
    // Tested before isValid(), because an empty QUrl is also invalid and an unset server would
    // otherwise be reported as a malformed one.
    if (base.isEmpty()) {
        console::print(
            QStringLiteral("Crash report kept: no report server is set (%1)").arg(kServerKey));
        return;
    }
    // A password in the URL stays off the console; an unreadable URL is not shown at all,
    // since what part of it is a password cannot be told.
    if (!server.isValid()) {
        console::print(
            QStringLiteral("Crash report kept: the report server (%1) is not a valid URL")
                .arg(kServerKey));
        return;
    }
    // QUrl lowercases the scheme, so "HTTPS" passes as well. The host is tested separately because
    // a URL can be valid without one.
    if ((server.scheme() != QLatin1String("http") && server.scheme() != QLatin1String("https")) ||
        server.host().isEmpty()) {
        console::print(
            QStringLiteral("Crash report kept: the report server (%1) is not an http(s) URL: %2")
                .arg(kServerKey, server.toString(QUrl::RemoveUserInfo)));
        return;
    }

    const QUrl fileUrl = QUrl::fromLocalFile(filePath);
    // The failure callback does nothing, so the pending report and test.txt both stay for a later
    // call.
    KZNetManager::upload(
        base + QStringLiteral("/Api/UploadReport"), uploadFields(), fileUrl, QStringLiteral("File"),
        [reporter, fileUrl](const QVariantMap &) { removeUploadedReport(*reporter, fileUrl); },
        [](const KZNetError &) {});
}

void BugReport::removeUploadedReport(CrashReporter &reporter, const QUrl &fileUrl)
{
    // Purging comes first and does not depend on the file: a text file that is missing or cannot
    // be deleted does not cause a second upload, since sending starts from the pending report.
    reporter.purgePendingCrashReport();
    QFile file(fileUrl.toLocalFile());
    if (!file.exists()) {
        console::print(QStringLiteral("文件不存在"));
        return;
    }
    if (file.remove())
        console::print(QStringLiteral("文件删除成功"));
    else
        console::print(QStringLiteral("删除文件时发生错误: ") + file.errorString());
}
