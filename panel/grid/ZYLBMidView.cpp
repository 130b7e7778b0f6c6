/*
 * Holds two views of the same destinations and shows one at a time: leftClick brings up the drop
 * columns, rightClick the grid, both run by notifications. The constructor numbers the columns,
 * places everything and then appends the columns and their cells to the lists in ZYLShareHelper.
 * ZYLDragView turns positions in those lists into destination numbers, so the order of columns()
 * and of the appends decides where a drop is routed.
 */
#include "panel/grid/ZYLBMidView.h"

#include "panel/controls/HoverView.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/ZYLDestinationView.h"
#include "panel/grid/ZYLGridView.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/NotificationCenter.h"

ZYLBMidView::ZYLBMidView(QWidget *parent)
    : ZYLHomeBaseView(parent),
      gridView(new ZYLGridView({"O1", "O2", "O3", "O4", "O5", "O6", "O7", "O8"}, this)),
      channle12(new ZYLDestinationView(this)), channle34(new ZYLDestinationView(this)),
      channle56(new ZYLDestinationView(this)), channle78(new ZYLDestinationView(this))
{
    setLayerBackgroundColor(panelBackground());
    titleLb->hide();
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.addObserver(this, K7Notification::leftBtnClickName,
                       [this](const Notification &) { leftClick(); });
    center.addObserver(this, K7Notification::rightBtnClickName,
                       [this](const Notification &) { rightClick(); });
    // The panel starts in stack mode, so the grid stays hidden until rightClick.
    gridView->hide();

    int first = 5;
    for (ZYLDestinationView *column : columns()) {
        column->setDestinations(first);
        first += 2;
    }
    placeChildren();

    // Destinations 5 to 12 follow the top-middle panel's 1 to 4. Built without them, the
    // entries would land on the wrong destinations: register nothing and say so.
    ZYLShareHelper &share = ZYLShareHelper::shared();
    // Two columns and four cells must already be listed, so that the next cell, at index 4, is
    // destination 5 and the next column, at index 2, covers 5 and 6.
    if (!share.detiNationViewArray || !share.channelViewArray ||
        share.detiNationViewArray->size() != 2 || share.channelViewArray->size() != 4) {
        console::log(QStringLiteral("bottom-middle panel built before the top-middle panel: its "
                                    "destinations are not registered"));
        return;
    }
    for (ZYLDestinationView *column : columns()) {
        share.detiNationViewArray->append(column);
        share.channelViewArray->append(column->channelTop);
        share.channelViewArray->append(column->channelBot);
    }
}

QList<ZYLDestinationView *> ZYLBMidView::columns() const
{
    return {channle12, channle34, channle56, channle78};
}

void ZYLBMidView::resizeEvent(QResizeEvent *)
{
    placeChildren();
}

void ZYLBMidView::placeChildren()
{
    const int w = width();
    // Whole-number division drops the remainder: at height 301 each column is 75 - 10 = 65 high
    // and the last one ends at 290.
    const int columnHeight = height() / 4 - 10;
    int top = 30;
    for (ZYLDestinationView *column : columns()) {
        column->setGeometry(40, top, w - 15 - 40, columnHeight);
        top += columnHeight;
    }
    gridView->setGeometry(w - 9 - 225, 30, 225, 260);
}

void ZYLBMidView::leftClick()
{
    gridView->hide();
    for (ZYLDestinationView *column : columns())
        column->show();
}

void ZYLBMidView::rightClick()
{
    gridView->show();
    for (ZYLDestinationView *column : columns())
        column->hide();
}
