#include "panel/grid/StripNameField.h"

#include "panel/controls/KZTextField.h"
#include "panel/controls/NSColor.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/UserDefaults.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPalette>

namespace {

// Ends the field's editing on a left click anywhere outside it. It watches the whole
// application only while the field has the keyboard.
class OutsideClickMonitor : public QObject {
public:
    explicit OutsideClickMonitor(KZTextField *field) : QObject(field), m_field(field)
    {
        field->installEventFilter(this);
    }
    ~OutsideClickMonitor() override
    {
        if (qApp)
            qApp->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_field && event->type() == QEvent::FocusIn) {
            qApp->installEventFilter(this);
        } else if (watched == m_field && event->type() == QEvent::FocusOut) {
            qApp->removeEventFilter(this);
        } else if (event->type() == QEvent::MouseButtonPress && m_field->hasFocus()) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const QRect field(m_field->mapToGlobal(QPoint(0, 0)), m_field->size());
            if (mouse->button() == Qt::LeftButton &&
                !field.contains(mouse->globalPosition().toPoint()))
                m_field->clearFocus();
        }
        return false;
    }

private:
    KZTextField *m_field;
};

} // namespace

namespace StripNameField {

void setUp(KZTextField *field, std::function<QString()> key)
{
    field->setFrame(false);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, QColor(18, 17, 24));
    palette.setColor(QPalette::Text, labelTextColor());
    field->setPalette(palette);
    field->setAutoFillBackground(true);
    field->setAlignment(Qt::AlignCenter);
    field->setReadOnly(true);
    field->setText(QStringLiteral("</>"));
    // Editing starts with a click only: a field in the tab chain would take the keyboard
    // when the window is activated, or when a control that had it is hidden.
    field->setFocusPolicy(Qt::ClickFocus);
    new OutsideClickMonitor(field);
    field->textDidChange = [key = std::move(key)](const QString &text) {
        const QString k = key();
        console::print(k);
        UserDefaults::standard().set(k, text);
    };
}

void load(KZTextField *field, const QString &key)
{
    const QVariant stored = UserDefaults::standard().object(key);
    if (stored.typeId() == QMetaType::QString)
        field->setText(stored.toString());
}

} // namespace StripNameField
