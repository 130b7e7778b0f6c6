#pragma once

#include <QLineEdit>

#include <functional>

/** The editable channel-name field: a click selects the whole name so typing replaces it,
    the text cursor is white, and every edit the user makes hands the whole text to
    `textDidChange` (set by the owner; never called for text set from code).
    It makes itself editable again whenever it is drawn. Main thread. */
class KZTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit KZTextField(QWidget *parent = nullptr);

    std::function<void(const QString &)> textDidChange;

    /** Colour of the text cursor while editing. */
    static QColor insertionPointColor() { return Qt::white; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
