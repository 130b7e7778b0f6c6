#pragma once

#include "panel/services/ZYLFilePanel.h"

#include <QPointer>

class QFileDialog;
class QWidget;

/** A window-modal file dialog that offers only settings files ("zyl"); the save dialog adds
    the extension when the user typed none. Created, shown and completed on the main thread. */
class ZYLFileDialogPanel : public ZYLFilePanel {
public:
    explicit ZYLFileDialogPanel(Mode mode, QWidget *parent = nullptr);
    ~ZYLFileDialogPanel() override;

    void begin(std::function<void(int response)> completion) override;
    QUrl url() const override;

    /** The dialog itself, for tests; null once it is gone. */
    QFileDialog *dialog() const;

private:
    QPointer<QFileDialog> m_dialog;
    std::function<void(int)> m_completion;
};
