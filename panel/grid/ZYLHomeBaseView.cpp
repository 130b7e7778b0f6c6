/*
 * Builds the frame and title tab that the panels share; the tab's text and colours are starting
 * values, which a subclass constructor can replace because this one has finished before its body
 * runs.
 */
#include "panel/grid/ZYLHomeBaseView.h"

#include "panel/controls/KZLabel.h"
#include "platform/ui/EventMapping.h"

ZYLHomeBaseView::ZYLHomeBaseView(QWidget *parent) : LayerView(parent), titleLb(new KZLabel(this))
{
    setWantsLayer(true);
    setLayerBorderWidth(0.5);
    setLayerBorderColor(platformGray());
    setLayerCornerRadius(5);

    titleLb->setWantsLayer(true);
    titleLb->setLayerCornerRadius(3);
    titleLb->setStringValue(tr("硬件输入"));
    titleLb->setFont(ui::systemFont(12));
    titleLb->setAlignment(Qt::AlignHCenter);
    titleLb->setTextColor(Qt::black);
    titleLb->setBackgroundColor(QColor(230, 150, 162));
    titleLb->setGeometry(0, 0, 130, 20);
}
