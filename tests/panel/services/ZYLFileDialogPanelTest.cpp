/*
 * Drives the file panel and the export helper through real Qt dialogs, without a user. One test
 * checks how the dialog is set up for each mode, one accepts a dialog and follows the result into
 * the completion, and one opens and cancels the helper's two dialogs. The tests share one
 * temporary directory.
 */
#include "panel/services/ZYLFileDialogPanel.h"

#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>

#include "panel/services/ZYLExportFileHelper.h"

class ZYLFileDialogPanelTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    // Qt Test runs this slot before the others, so the variable is set before any panel or helper
    // is created.
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    void dialogsOfferOnlySettingsFiles_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("save") << int(ZYLFilePanel::Mode::Save);
        QTest::newRow("open") << int(ZYLFilePanel::Mode::Open);
    }
    void dialogsOfferOnlySettingsFiles()
    {
        QFETCH(int, mode);
        const auto panelMode = static_cast<ZYLFilePanel::Mode>(mode);
        const bool save = panelMode == ZYLFilePanel::Mode::Save;
        ZYLFileDialogPanel panel(panelMode);
        QFileDialog *dialog = panel.dialog();
        QCOMPARE(dialog->acceptMode(), save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        QCOMPARE(dialog->fileMode(), save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
        QCOMPARE(dialog->nameFilters().size(), 1);
        QVERIFY(dialog->nameFilters().first().endsWith("(*.zyl)"));
        QCOMPARE(dialog->defaultSuffix(), QString("zyl"));
    }

    void completionGetsTheResponseAndTheFile()
    {
        auto panel = std::make_shared<ZYLFileDialogPanel>(ZYLFilePanel::Mode::Save);
        QList<int> responses;
        QUrl chosen;
        std::weak_ptr<ZYLFilePanel> watch = panel;
        // The move below empties `panel`, so the raw pointer is needed to call begin() and reach
        // the dialog afterwards.
        ZYLFilePanel *shown = panel.get();
        // Held only by its completion, as the export flow holds it.
        shown->begin([&, panel = std::move(panel)](int response) {
            responses.append(response);
            chosen = panel->url();
        });
        auto *dialog = static_cast<ZYLFileDialogPanel *>(shown)->dialog();
        QTRY_VERIFY(dialog->isVisible());
        dialog->setDirectory(m_dir.path());
        dialog->selectFile(m_dir.filePath("mine.zyl"));
        // accept() is protected in QFileDialog but public in QDialog; being virtual, the call
        // still runs the file dialog's override.
        static_cast<QDialog *>(dialog)->accept(); // as the dialog's Save button does
        // No event loop runs after accept(), so the completion must have fired exactly once,
        // inside that call.
        QCOMPARE(responses, QList<int>{ZYLFilePanel::OK});
        QCOMPARE(chosen, QUrl::fromLocalFile(m_dir.filePath("mine.zyl")));
        QVERIFY(watch.expired()); // the completion let go of the panel
        // The dialog may already be deleted here, so its pointer is only compared, never
        // dereferenced.
        QTRY_VERIFY(!QApplication::topLevelWidgets().contains(dialog));
    }

    void exportAndImportShowTheirDialogs()
    {
        auto &helper = ZYLExportFileHelper::shared();
        for (bool save : {true, false}) {
            save ? helper.exportFile() : helper.entranceFile();
            QFileDialog *dialog = nullptr;
            // Each retry assigns `dialog` afresh, until the active modal widget is a file dialog.
            QTRY_VERIFY(
                (dialog = QApplication::activeModalWidget()
                              ? qobject_cast<QFileDialog *>(QApplication::activeModalWidget())
                              : nullptr) != nullptr);
            QCOMPARE(dialog->acceptMode(),
                     save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
            dialog->reject(); // cancelled: nothing written, nothing read
            // Without this wait, the open pass could pick up the save dialog still closing.
            QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        }
        QCOMPARE(QDir(m_dir.path()).entryList({"*.zyl"}), QStringList());
    }
};

QTEST_MAIN(ZYLFileDialogPanelTest)
#include "ZYLFileDialogPanelTest.moc"
