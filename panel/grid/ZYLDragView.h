#pragma once

#include "panel/controls/LayerView.h"

#include <QColor>
#include <QPointer>
#include <QString>

#include <optional>

class KZLabel;
class QAbstractButton;
class ZYLSubDragView;

/** The numbered drag source of an input-pair strip. Dragging it out of itself makes a ghost
    that follows the pointer: a single ghost for its own source, or, when the strip's link
    toggle is on as the drag starts, a pair ghost for the strip's two sources. Releasing the
    ghost over a drop cell (single) or a destination column (pair) routes the source(s)
    there. Main thread. */
class ZYLDragView : public LayerView {
    Q_OBJECT
public:
    explicit ZYLDragView(QWidget *parent = nullptr);
    ~ZYLDragView() override;

    /** The decimal channel number the label shows; set by the strip with the label's text. */
    QString titleText = QStringLiteral("0");
    /** The source number this label stands for. */
    qint64 actRowIndex = 0;
    /** The strip's link toggle: on makes drags pair drags. */
    QPointer<QAbstractButton> linkedBtn;
    /** The visible number, filling the view. */
    KZLabel *const label;
    /** The single ghost while a single drag runs. */
    QPointer<ZYLSubDragView> dragOneView;
    /** The pair ghost while a pair drag runs. */
    QPointer<ZYLSubDragView> dragTwoView;
    /** A drag runs: a ghost follows the pointer. */
    bool isDraging = false;

    std::optional<QColor> labelColor() const { return m_labelColor; }
    /** Recolours the label's fill (alpha 0.5) and the view's border; none clears both. */
    void setLabelColor(std::optional<QColor> color);

    /** Drops the pair ghost on the first destination column it lies in. */
    void dropPair();
    /** Drops the single ghost on the first drop cell it lies in. */
    void dropSingle();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    ZYLSubDragView *makeGhost(bool pair);
    void removeGhosts();

    std::optional<QColor> m_labelColor;
    // Whether the running drag is a pair drag, fixed when it starts.
    bool m_pairDrag = false;
};
