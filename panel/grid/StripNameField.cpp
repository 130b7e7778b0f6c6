#include "panel/grid/StripNameField.h"

#include "panel/controls/KZTextField.h"
#include "panel/controls/NSColor.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/UserDefaults.h"

#include <QPalette>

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
