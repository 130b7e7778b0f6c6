/*
 * Stacks two hover cells around the column's middle and turns pointer events on them into
 * notifications that carry the cell's destination number. The cells are styled and placed at
 * construction and placed again at each resize, while their numbers come later through
 * setDestinations.
 */
#include "panel/grid/ZYLDestinationView.h"

#include "panel/controls/HoverView.h"
#include "panel/device/K7Notifications.h"
#include "panel/grid/ZYLHomeBaseView.h"
#include "platform/foundation/NotificationCenter.h"

namespace {
// Cell centres sit this far above and below the column's centre.
constexpr int kCentreOffset = 12;

void styleCell(HoverView *cell)
{
    cell->setWantsLayer(true);
    cell->setLayerBorderWidth(1);
    cell->setLayerBorderColor(ZYLHomeBaseView::platformGray());
    cell->setLayerCornerRadius(2);
    cell->observer = [](MouseMoveEvent event, HoverView *v) {
        // The number is read when the event arrives, so one set after styling still counts. An
        // event other than entered posts the exit name.
        NotificationCenter::defaultCenter().post(event == MouseMoveEvent::entered
                                                     ? K7Notification::mouseEnteredColChannelLabel
                                                     : K7Notification::mouseExitedColChannelLabel,
                                                 v->actColIndex);
    };
}
} // namespace

ZYLDestinationView::ZYLDestinationView(QWidget *parent)
    : QWidget(parent), channelTop(new HoverView(this)), channelBot(new HoverView(this))
{
    styleCell(channelTop);
    styleCell(channelBot);
    placeCells();
}

void ZYLDestinationView::setDestinations(int first)
{
    channelTop->actColIndex = first;
    channelBot->actColIndex = first + 1;
}

void ZYLDestinationView::resizeEvent(QResizeEvent *)
{
    placeCells();
}

void ZYLDestinationView::placeCells()
{
    // The offset of 12 is half a cell plus half the gap: at height 65 the centre is 32 and the
    // cells span 10 to 30 and 34 to 54.
    const int centre = height() / 2;
    channelTop->setGeometry(0, centre - kCentreOffset - kCellHeight / 2, width(), kCellHeight);
    channelBot->setGeometry(0, centre + kCentreOffset - kCellHeight / 2, width(), kCellHeight);
}
