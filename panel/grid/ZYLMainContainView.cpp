#include "panel/grid/ZYLMainContainView.h"

#include "panel/controls/KZLabel.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/RouteLabels.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/EventMapping.h"

namespace {

constexpr int kSources = 14;
constexpr int kHardwareSources = 6;

} // namespace

ZYLMainContainView::ZYLMainContainView(QWidget *parent) : QWidget(parent)
{
    NotificationCenter::defaultCenter().addObserver(
        this, K7Notification::gridViewBtnIsOnName,
        [this](const Notification &n) { gridViewBtnIsOn(n); });
}

KZLabel *ZYLMainContainView::makeRouteLabel(int sourceIndex, int destinationIndex, bool hardware,
                                            int position, QWidget *cell)
{
    auto *label = new KZLabel();
    label->actRowIndex = sourceIndex + 1;
    label->actColIndex = destinationIndex + 1;
    label->setWantsLayer(true);
    label->setFont(ui::systemFont(10));
    label->setTextColor(Qt::white);
    label->setAlignment(Qt::AlignHCenter);
    label->setLayerBorderWidth(1);
    // Interface inputs are maroon and numbered 1 to 6; playback channels green, 1 to 8.
    const QColor color = hardware ? QColor(98, 55, 68) : QColor(31, 101, 47);
    QColor fill = color;
    fill.setAlphaF(0.5);
    label->setLayerBorderColor(color);
    label->setBackgroundColor(fill);
    label->setStringValue(
        QString::number(hardware ? sourceIndex + 1 : sourceIndex + 1 - kHardwareSources));
    label->canDrag = true;
    label->setGeometry(RouteLabels::kPitch * position, RouteLabels::kTop, RouteLabels::kSize,
                       RouteLabels::kSize);
    RouteLabels::setupRouteLabelActions(label, cell);
    return label;
}

void ZYLMainContainView::recoverLastBuildUI()
{
    const QVariantList matrix = ZYLShareHelper::shared().channelMapArray();
    for (int i = 0; i < matrix.size(); ++i) {
        const std::optional<QVariantList> row = RouteLabels::booleanRow(matrix, i);
        if (!row)
            continue;
        QWidget *cell = RouteLabels::dropCell(i + 1);
        if (!cell)
            continue;
        int k = 0;
        for (int j = 0; j < qMin(int(row->size()), kSources); ++j) {
            if (!row->at(j).toBool())
                continue;
            KZLabel *label = makeRouteLabel(j, i, j < kHardwareSources, k++, cell);
            label->setParent(cell);
            label->show();
        }
    }
}

void ZYLMainContainView::gridViewBtnIsOn(const Notification &notification)
{
    const std::optional<RouteLabels::Route> route = RouteLabels::route(notification.object);
    if (!route || route->row < 1 || route->row > kSources)
        return;
    QWidget *cell = RouteLabels::dropCell(route->col);
    if (!cell)
        return;
    const int position = int(RouteLabels::labelsIn(cell).size());
    KZLabel *label = makeRouteLabel(route->row - 1, route->col - 1, route->row <= kHardwareSources,
                                    position, cell);
    label->setParent(cell);
    label->show();
}
