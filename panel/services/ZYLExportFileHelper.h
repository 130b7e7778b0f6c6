#pragma once

#include "panel/services/ZYLFilePanel.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

/** Export and import of the interface's settings as a sealed settings file (".zyl"): a JSON
    object of the shared state, the routing matrix and the channel names, sealed with AES-GCM
    under a key made from the program's settings-file passphrase.

    Everything runs on the main thread; file operations are small and synchronous. Failures
    are reported on the console, never to the caller. */
class ZYLExportFileHelper : public QObject {
    Q_OBJECT
public:
    using PanelFactory = std::function<std::shared_ptr<ZYLFilePanel>(ZYLFilePanel::Mode)>;

    /** Larger files are refused unread: a settings file is a few kilobytes. */
    static constexpr qint64 maximumFileSize = 1024 * 1024;
    /** An imported routing matrix has at most a row per output mixer and a cell per source. */
    static constexpr qsizetype maximumMatrixRows = 12;
    static constexpr qsizetype maximumMatrixColumns = 14;
    /** Longer imported channel names are skipped: a name field shows about this many. */
    static constexpr qsizetype maximumNameLength = 64;

    /** The process-wide instance, created on first use. */
    static ZYLExportFileHelper &shared();

    /** The passphrase brought to an AES key: zero-padded to 16, 24 or 32 bytes (the next
        length strictly above it), or cut to 32. Pure; cannot fail. */
    static QByteArray makeSymmetricKey(const QByteArray &passphrase);

    /** Seals `plaintext` and writes it to `url` through a temporary file, so a failed write
        leaves any file already there untouched; in a folder that takes no new files, a
        writable file there is written in place. Temporaries that earlier exports into the
        same folder left behind (killed midway) are removed first. Prints "File encrypted
        successfully." or "Error encrypting file: " with the reason. */
    void encryptFile(const QByteArray &plaintext, const QUrl &url);

    /** Opens the settings file at `url` and returns its JSON object; the empty object on
        every failure, each reported on the console. Anything but a regular file is refused
        unread. */
    QJsonObject decryptFile(const QUrl &url);

    /** The file menu's Save: shows a save panel for a settings file and returns at once;
        writeSettings runs when the user closes it. */
    Q_INVOKABLE void exportFile();

    /** The file menu's Open: shows an open panel for a settings file and returns at once;
        applySettings runs when the user closes it. */
    Q_INVOKABLE void entranceFile();

    /** Save panel completion: builds the settings object and writes the sealed file. */
    void writeSettings(int response, const ZYLFilePanel &panel);

    /** Open panel completion: reads the file and, when it was made for an interface of the
        connected interface's name, applies its values to the shared state and the user
        defaults, writes the defaults and posts "entranceFileSuccesName". When the defaults
        cannot be written the import is taken back and reported as failed, without the
        notification. */
    void applySettings(int response, const ZYLFilePanel &panel);

    /** Replaces how panels are made (tests); an empty factory restores the file dialogs. */
    void setPanelFactory(PanelFactory factory);

private:
    ZYLExportFileHelper() = default;
    std::shared_ptr<ZYLFilePanel> makePanel(ZYLFilePanel::Mode mode) const;

    PanelFactory m_panelFactory;
};
