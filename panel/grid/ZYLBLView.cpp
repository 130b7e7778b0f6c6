/*
 * Builds four strips in one pass over strips(), whose order ties titles, channel numbers and
 * geometry together by position. Placement is the static stripGeometry, which keeps no state and
 * so also serves ZYLBRView.
 */
#include "panel/grid/ZYLBLView.h"

#include "panel/controls/KZLabel.h"
#include "panel/grid/ZYLInputProgressView.h"
#include "platform/ui/Anchor.h"

#include <cmath>

namespace {

constexpr int kStripsTop = 30;
constexpr int kStripShortening = 10;

} // namespace

ZYLBLView::ZYLBLView(QWidget *parent)
    : ZYLHomeBaseView(parent), channel12(new ZYLInputProgressView(this)),
      channel34(new ZYLInputProgressView(this)), channel56(new ZYLInputProgressView(this)),
      channel78(new ZYLInputProgressView(this))
{
    titleLb->setStringValue(tr("软件播放"));
    titleLb->setBackgroundColor(QColor(116, 223, 121));
    setLayerBackgroundColor(panelBackground());

    const QStringList titles = {QStringLiteral("Output 1-2"), QStringLiteral("Output 3-4"),
                                QStringLiteral("Output 5-6"), QStringLiteral("Output 7-8")};
    const QList<ZYLInputProgressView *> all = strips();
    for (int i = 0; i < all.size(); ++i) {
        ZYLInputProgressView *strip = all[i];
        strip->topL->setStringValue(titles[i]);
        strip->nameText = titles[i];
        // Titles count from 1 within the panel while the channel index starts at 7: the third
        // strip gets 5 and 11.
        strip->setIndexTitle(2 * i + 1);
        strip->setActTopChannelIndex(2 * i + 7);
        strip->setType(layoutType::BL);
        Anchor::follow(strip, [i](const QSize &size) { return stripGeometry(i, size); });
    }
}

QList<ZYLInputProgressView *> ZYLBLView::strips() const
{
    return {channel12, channel34, channel56, channel78};
}

QRect ZYLBLView::stripGeometry(int index, const QSize &size)
{
    const double height = size.height() / 4.0 - kStripShortening;
    const double top = kStripsTop + index * height;
    // Both edges are rounded and the height is their difference, so neighbours meet without gap or
    // overlap: at panel height 301 a strip is 65.25 high and the tops fall on 30, 95, 161 and 226.
    return QRect(0, int(std::lround(top)), size.width(),
                 int(std::lround(top + height)) - int(std::lround(top)));
}
