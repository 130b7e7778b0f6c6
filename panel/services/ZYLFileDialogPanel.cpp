/*
 * Runs one save or open request through a Qt file dialog: begin shows it and returns at once, and
 * the completion then reads the choice through url.
 */
#include "panel/services/ZYLFileDialogPanel.h"

#include <QFileDialog>

ZYLFileDialogPanel::ZYLFileDialogPanel(Mode mode, QWidget *parent)
    : m_dialog(new QFileDialog(parent))
{
    const bool save = mode == Mode::Save;
    m_dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    m_dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    m_dialog->setNameFilter(QFileDialog::tr("Settings (*.zyl)"));
    // Added only to a typed name without a suffix: "a" becomes "a.zyl", while "a.txt" stays and
    // the export turns it into "a.txt.zyl".
    m_dialog->setDefaultSuffix(QStringLiteral("zyl"));
    m_dialog->setWindowTitle(save ? QFileDialog::tr("Export Settings")
                                  : QFileDialog::tr("Import Settings"));
}

ZYLFileDialogPanel::~ZYLFileDialogPanel()
{
    // The last owner may go while the dialog is still delivering its signal.
    if (m_dialog)
        m_dialog->deleteLater();
}

void ZYLFileDialogPanel::begin(std::function<void(int response)> completion)
{
    m_completion = std::move(completion);
    QObject::connect(m_dialog, &QFileDialog::finished, m_dialog, [this](int result) {
        // Taken out first: the completion may hold the last reference to this panel.
        auto done = std::move(m_completion);
        // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
        m_completion = nullptr;
        if (done)
            done(result == QDialog::Accepted ? OK : 0);
    });
    m_dialog->open();
}

QUrl ZYLFileDialogPanel::url() const
{
    if (!m_dialog)
        return {};
    // With nothing selected this is an empty URL, which the export and import take as a cancel.
    return m_dialog->selectedUrls().value(0);
}

QFileDialog *ZYLFileDialogPanel::dialog() const
{
    return m_dialog;
}
