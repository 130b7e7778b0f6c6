/*
 * Stacks the two hardware strips and splits the height between them again on every resize; each
 * strip handles its own device requests, so none pass through here.
 */
#include "panel/strip/ZYLNewHALView.h"

#include "panel/strip/StripGeometry.h"
#include "panel/strip/ZYLNewHALInView.h"
#include "panel/strip/ZYLNewHALOutView.h"

#include <QResizeEvent>

ZYLNewHALView::ZYLNewHALView(QWidget *parent)
    : LayerView(parent), inview(new ZYLNewHALInView), outview(new ZYLNewHALOutView)
{
    setWantsLayer(true);
    setLayerBackgroundColor(QColor(40, 41, 49));
    inview->setParent(this);
    outview->setParent(this);
    placeChildren();
}

void ZYLNewHALView::resizeEvent(QResizeEvent *event)
{
    LayerView::resizeEvent(event);
    placeChildren();
}

void ZYLNewHALView::placeChildren()
{
    using StripGeometry::pixelRect;
    const qreal half = height() / 2.0;
    inview->setGeometry(pixelRect(QRectF(0, 0, width(), half)));
    // Starts exactly where the upper strip ends, so no gap opens at odd heights: 101 gives 50.5
    // each before pixel rounding.
    outview->setGeometry(pixelRect(QRectF(0, half, width(), height() - half)));
}
