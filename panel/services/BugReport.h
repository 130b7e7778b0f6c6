#pragma once

#include <QString>
#include <QUrl>
#include <QVariantMap>

class CrashReporter;

/** Sends a crash captured in an earlier run to the report server, then forgets it.

    Settings (user defaults):
    - "crashReportServerURL": the report server's base URL; the report goes to its path
      "/Api/UploadReport". There is no default: without it the report stays pending.
    - "crashReportTextFolder": where the report's text "test.txt" is written; the program's
      data folder when unset.
    The reporter keeps its pending report in "CrashReports" under the program's data folder.
    Folders the step creates are made 0700. A report folder that is not the user's own (see
    PrivateFolder::openOwn) is neither written nor sent from: the step says so once and
    leaves it alone. */
class BugReport {
public:
    /** Enables crash capture (unless a debugger is attached) and uploads a pending report.
        Main thread; returns once the upload has started. Failures are printed and keep the
        report. */
    static void checkAndUploadCrashReport();

    /** After the server took the report: purges it and deletes the text file. Main thread. */
    static void removeUploadedReport(CrashReporter &reporter, const QUrl &fileUrl);

    /** The nine form fields sent with a report, from the application object and the
        shared device state. Main thread. */
    static QVariantMap uploadFields();

    static QString crashReporterDirectory();
    static QString reportTextFolder();
};
