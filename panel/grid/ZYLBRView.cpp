/*
 * Sets up four output strips by their position in strips(), each with its title and first
 * destination, and borrows ZYLBLView::stripGeometry for placement, so that the strips of both
 * panels line up when the panels are equally high.
 */
#include "panel/grid/ZYLBRView.h"

#include "panel/controls/KZLabel.h"
#include "panel/grid/ZYLBLView.h"
#include "panel/grid/ZYLOutProgressView.h"
#include "platform/ui/Anchor.h"

ZYLBRView::ZYLBRView(QWidget *parent)
    : ZYLHomeBaseView(parent), channel12(new ZYLOutProgressView(this)),
      channel34(new ZYLOutProgressView(this)), channel56(new ZYLOutProgressView(this)),
      channel78(new ZYLOutProgressView(this))
{
    titleLb->setStringValue(tr("虚拟录制"));
    titleLb->setBackgroundColor(QColor(247, 207, 135));
    setLayerBackgroundColor(panelBackground());

    const QStringList titles = {QStringLiteral("Loopback 1-2"), QStringLiteral("Loopback 3-4"),
                                QStringLiteral("Loopback 5-6"), QStringLiteral("Loopback 7-8")};
    const QList<ZYLOutProgressView *> all = strips();
    for (int i = 0; i < all.size(); ++i) {
        ZYLOutProgressView *strip = all[i];
        strip->topL->setStringValue(titles[i]);
        strip->nameText = titles[i];
        // Destinations 1 to 4 belong to the top-middle panel, so the strips start at 5, 7, 9 and
        // 11.
        strip->setActTopChannelIndex(2 * i + 5);
        // The index is captured by value, as i is gone once the loop ends.
        Anchor::follow(strip, [i](const QSize &size) { return ZYLBLView::stripGeometry(i, size); });
    }
}

QList<ZYLOutProgressView *> ZYLBRView::strips() const
{
    return {channel12, channel34, channel56, channel78};
}
