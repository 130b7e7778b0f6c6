#include "panel/controls/KZTextField.h"

#include <QPainter>
#include <QProxyStyle>

namespace {

// Hides the line edit's own cursor (drawn in the text colour) so that ours can be white.
class NoTextCursorStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption *option,
                    const QWidget *widget) const override
    {
        if (metric == PM_TextCursorWidth)
            return 0;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

} // namespace

KZTextField::KZTextField(QWidget *parent) : QLineEdit(parent)
{
    auto *cursorStyle = new NoTextCursorStyle();
    cursorStyle->setParent(this);
    setStyle(cursorStyle);
    connect(this, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (textDidChange)
            textDidChange(text);
    });
}

void KZTextField::mousePressEvent(QMouseEvent *event)
{
    QLineEdit::mousePressEvent(event);
    if (!isReadOnly())
        selectAll();
}

void KZTextField::paintEvent(QPaintEvent *event)
{
    QLineEdit::paintEvent(event);
    if (hasFocus() && !isReadOnly() && !hasSelectedText()) {
        QPainter painter(this);
        const QRect cursor = cursorRect();
        painter.fillRect(QRect(cursor.center().x(), cursor.top(), 1, cursor.height()),
                         insertionPointColor());
    }
    // An owner may have turned editing off; the field is editable whenever it is shown.
    if (isReadOnly())
        setReadOnly(false);
}
