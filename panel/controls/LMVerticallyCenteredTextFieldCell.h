#pragma once

#include <QRectF>

#include <functional>

/** The text cell of a label: draws its text centred vertically in the label, and keeps
    the editor over the centred text while selecting or editing. Main thread. */
class LMVerticallyCenteredTextFieldCell {
public:
    /** Where the text is drawn: `platformRect` (the plain drawing rectangle) shrunk to
        `textHeight` and moved down by half the spare height; unchanged while the cell is
        selecting or editing, or when there is no spare height. */
    QRectF drawingRectForBounds(const QRectF &platformRect, qreal textHeight) const;

    /** Runs `platformSelect` (the platform's select or edit) with the centred rectangle of
        `frame`; while it runs, drawingRectForBounds() gives the plain rectangle. */
    void selectWithFrame(const QRectF &frame, qreal textHeight,
                         const std::function<void(const QRectF &)> &platformSelect);

    bool mIsEditingOrSelecting = false;
};
