/*
 * Centres text vertically by shrinking its rectangle to the text height, with a flag that suspends
 * this while a selection callback runs.
 */
#include "panel/controls/LMVerticallyCenteredTextFieldCell.h"

QRectF LMVerticallyCenteredTextFieldCell::drawingRectForBounds(const QRectF &platformRect,
                                                               qreal textHeight) const
{
    QRectF r = platformRect;
    if (mIsEditingOrSelecting)
        return r;
    // Height 20 with text 14 leaves 6, so the top moves down 3.
    const qreal spare = r.height() - textHeight;
    if (spare > 0) {
        r.setHeight(textHeight);
        r.translate(0, spare * 0.5);
    }
    return r;
}

void LMVerticallyCenteredTextFieldCell::selectWithFrame(
    const QRectF &frame, qreal textHeight,
    const std::function<void(const QRectF &)> &platformSelect)
{
    // Must come before the flag is set, or platformSelect would receive the uncentred frame.
    const QRectF centred = drawingRectForBounds(frame, textHeight);
    mIsEditingOrSelecting = true;
    platformSelect(centred);
    mIsEditingOrSelecting = false;
}
