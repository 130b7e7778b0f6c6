#pragma once

#include "panel/controls/LayerView.h"

#include <QRect>
#include <QSize>

class Anchor;
class KZLabel;
class QLabel;

/** The screen that fills the main window while no interface is set up: a dark panel with a
    centred picture of a disconnected device and a red message under it. The main view
    controller sets the message through `label`. Main thread. */
class ZYLUnconnectedView : public LayerView {
    Q_OBJECT
public:
    /** Builds the layout; the view itself is sized by its parent. */
    explicit ZYLUnconnectedView(QWidget *parent = nullptr);

    /** The message; its owner sets the text directly. */
    KZLabel *const label;

    /** Where the 500 by 300 holder sits in a view of `size`: centred both ways. */
    static QRect holderGeometry(const QSize &size);
    /** The picture inside the holder: 200 by 200, centred horizontally, 10 below its top. */
    static QRect pictureGeometry();
    /** The message inside the holder at its natural size: centred horizontally, 10 below the
        picture. */
    static QRect labelGeometry(const QSize &labelSize);

    QWidget *holder() const { return m_holder; }
    QLabel *picture() const { return m_picture; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_holder;
    QLabel *m_picture;
    Anchor *m_labelAnchor = nullptr;
};
