#pragma once

#include "panel/controls/LayerView.h"

#include <QString>

#include <functional>
#include <optional>

class QAbstractButton;

/** The small titled on/off switch of the hardware panels: a dark box with a short title,
    red while on, tinted pink under the mouse while off. A click flips it and tells
    `selectHandler` the new state; assigning `state` from code never calls it.
    Main thread. */
class ZYLButtonView : public LayerView {
    Q_OBJECT
public:
    enum class ButtonState { off = 0, on = 1 };

    explicit ZYLButtonView(QWidget *parent = nullptr);

    /** The clickable inner toggle, filling the view; its state is what the view shows. */
    QAbstractButton *const button;
    std::function<void(bool)> selectHandler;

    QString titleText() const { return m_titleText; }
    /** Shows `text` as the title, in labelTextColor(). */
    void setTitleText(const QString &text);

    /** What the owner last assigned (absent until then); clicks do not change it. */
    std::optional<ButtonState> state() const { return m_state; }
    /** Puts the inner toggle in `state` and colours the view for it. Absent keeps the toggle
        as it is. */
    void setState(std::optional<ButtonState> state);

    static QColor offColor() { return QColor(64, 64, 64); }
    static QColor onColor();
    static QColor hoverColor();

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void buttonClick(bool on);
    void applyHoverColor(const QColor &color);

    QString m_titleText;
    std::optional<ButtonState> m_state;
};
