/*
 * Keeps the labels in the drop cells in step with the source counts, the routing notifications and
 * the route switch. Adding a label counts its source, posts the addition and switches the route
 * on; a double-click, or a drag released outside the cell, undoes this. Each label holds its own
 * route in actRowIndex and actColIndex, so routes are looked up by walking a cell's children.
 * Labels and dictionaries count from 1, while RouteSwitch and the saved matrix count from 0, hence
 * the subtractions where a route is switched.
 */
#include "panel/grid/RouteLabels.h"

#include "panel/controls/KZLabel.h"
#include "panel/controls/ZYLSubDragView.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/RouteSwitch.h"
#include "platform/foundation/NotificationCenter.h"

#include <QPointer>
#include <QWidget>

namespace RouteLabels {

namespace {

void post(const QString &name, const QVariant &object)
{
    NotificationCenter::defaultCenter().post(name, object);
}

QVariantMap dictionaryOf(const KZLabel *label)
{
    return dictionary(int(label->actRowIndex), int(label->actColIndex));
}

void removeByDoubleClick(KZLabel *label, QWidget *cell)
{
    const int s = int(label->actRowIndex);
    const int d = int(label->actColIndex);
    updateIndexQuote(s, false);
    // The label vanishes under the pointer, so the exit is posted here rather than left to a later
    // hover event.
    post(K7Notification::mouseExitedChannelLabel, dictionary(s, d));
    post(K7Notification::dropZoneRemoveDragName, dictionary(s, d));
    // Detached before the layout, which walks the cell's children and would otherwise keep a slot
    // for this label.
    discardLabel(label);
    // The cell comes from a weak pointer and is null once destroyed; the route is switched off
    // even then.
    if (cell)
        layoutSubviewsInRow(cell);
    RouteSwitch::setChannelMap(s - 1, d - 1, false);
}

void dragOffCheck(ZYLSubDragView *ghost, KZLabel *label, QWidget *cell)
{
    // The ghost's frame is in its parent's coordinates, which makes the parent the reference.
    // Without a cell nothing can be tested, and the route stays on.
    if (!cell || isInsideDropZone(cell, ghost, false, ghost->parentWidget()))
        return; // released over its own cell: the label stays
    const int s = int(label->actRowIndex);
    const int d = int(label->actColIndex);
    updateIndexQuote(s, false);
    discardLabel(label);
    post(K7Notification::dropZoneRemoveDragName, dictionary(s, d));
    layoutSubviewsInRow(cell);
    RouteSwitch::setChannelMap(s - 1, d - 1, false);
}

} // namespace

bool isInteger(const QVariant &v)
{
    // Tests the stored type itself, because a convertibility test would also accept strings,
    // booleans and doubles.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

QVariantMap dictionary(int row, int col)
{
    return QVariantMap{{K7Notification::rowKey, row}, {K7Notification::colKey, col}};
}

std::optional<Route> route(const QVariant &object)
{
    if (object.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = object.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // One value that is not an integer rejects the whole dictionary, even under a key that is
        // not read below.
        if (!isInteger(it.value()))
            return std::nullopt;
    }
    const QVariant row = map.value(K7Notification::rowKey);
    const QVariant col = map.value(K7Notification::colKey);
    if (!row.isValid() || !col.isValid())
        return std::nullopt;
    return Route{row.toInt(), col.toInt()};
}

std::optional<QVariantList> booleanRow(const QVariantList &matrix, int row)
{
    if (row < 0 || row >= matrix.size() || matrix.at(row).typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = matrix.at(row).toList();
    for (const QVariant &v : list) {
        if (v.typeId() != QMetaType::Bool)
            return std::nullopt;
    }
    return list;
}

// A matrix row is an output mixer, not a source as in Route, and both indices count from 0: source
// 5 into destination 3 is row 2, element 4.
bool isSavedRoute(const QVariantList &matrix, int row, int element)
{
    const std::optional<QVariantList> r = booleanRow(matrix, row);
    return r && element >= 0 && element < r->size() && r->at(element).toBool();
}

QWidget *dropCell(int destination)
{
    const auto &cells = ZYLShareHelper::shared().channelViewArray;
    if (!cells || destination < 1 || destination > cells->size())
        return nullptr;
    // The list holds weak pointers, so a cell that has been destroyed also comes back as null.
    return cells->at(destination - 1);
}

QList<KZLabel *> labelsIn(const QWidget *cell)
{
    QList<KZLabel *> labels;
    if (!cell)
        return labels;
    // The order is that of the child list, where a newly added label comes last; raising or
    // lowering a label would change it.
    for (QObject *child : cell->children()) {
        if (auto *label = qobject_cast<KZLabel *>(child))
            labels.append(label);
    }
    return labels;
}

KZLabel *findLabel(const QWidget *cell, int row, int col)
{
    for (KZLabel *label : labelsIn(cell)) {
        if (label->actColIndex == col && label->actRowIndex == row)
            return label;
    }
    return nullptr;
}

KZLabel *findSource(const QWidget *cell, int row)
{
    for (KZLabel *label : labelsIn(cell)) {
        if (label->actRowIndex == row)
            return label;
    }
    return nullptr;
}

void setupRouteLabelActions(KZLabel *label, QWidget *cell)
{
    // Each call raises the source's count, so this must run once per label; a second call would
    // leave the count above 0 after the label is gone.
    updateIndexQuote(int(label->actRowIndex), true);
    // Held weakly, so a callback that runs after the cell's destruction sees null instead of a
    // dangling pointer.
    const QPointer<QWidget> holder(cell);
    label->labelDoubleClick = [holder](KZLabel *l) { removeByDoubleClick(l, holder); };
    label->labelMouseUp = [holder](ZYLSubDragView *ghost, KZLabel *l) {
        dragOffCheck(ghost, l, holder);
    };
    label->observer = [](MouseMoveEvent event, KZLabel *l) {
        post(event == MouseMoveEvent::entered ? K7Notification::mouseEnteredChannelLabel
                                              : K7Notification::mouseExitedChannelLabel,
             dictionaryOf(l));
    };
}

void addRouteLabel(QWidget *cell, KZLabel *label, int destination)
{
    label->actColIndex = destination;
    label->canDrag = true;
    label->setParent(cell);
    // Counted after setParent and so including the new label: as the third child it lands at 18 *
    // 2 = 36.
    const int count = int(cell->children().size());
    label->setGeometry(kPitch * (count - 1), kTop, kSize, kSize);
    label->show();
    setupRouteLabelActions(label, cell);
    post(K7Notification::dropZoneAddDragName, dictionary(int(label->actRowIndex), destination));
    RouteSwitch::setChannelMap(int(label->actRowIndex) - 1, destination - 1, true);
}

void updateIndexQuote(int source, bool add)
{
    QList<int> &counts = ZYLShareHelper::shared().indexQuoteArray;
    if (source < 1 || source > counts.size())
        return;
    if (add) {
        counts[source - 1] += 1;
        post(K7Notification::indexQuoteAdditionName, source);
    } else {
        counts[source - 1] -= 1;
        // Every addition is announced, but a removal only when the count returns to 0. A source
        // with two labels posts nothing when the first one goes.
        if (counts[source - 1] == 0)
            post(K7Notification::indexQuoteSubtractionName, source);
    }
}

void layoutSubviewsInRow(QWidget *view)
{
    int x = 0;
    for (QObject *child : view->children()) {
        auto *w = qobject_cast<QWidget *>(child);
        if (!w)
            continue;
        // Every child widget takes a slot, label or not, so three of them land at 0, 18 and 36.
        w->move(x, kTop);
        x += kPitch;
    }
}

void discardLabel(KZLabel *label)
{
    label->hide();
    label->setParent(nullptr);
    label->deleteLater();
}

// All four edges must pass, so mere overlap is not a hit. For a zone starting at 0, a ghost with
// its left edge at -5 can still hit, while one at -6 misses.
bool ghostHitsZone(const QRectF &zone, const QRectF &ghost)
{
    // Edges of QRectF, not QRect::contains: the far edges are inclusive too.
    return ghost.left() >= zone.left() - kDropSlack && ghost.right() <= zone.right() + kDropSlack &&
           ghost.top() >= zone.top() - kDropSlack && ghost.bottom() <= zone.bottom() + kDropSlack;
}

bool isInsideDropZone(const QWidget *zone, const QWidget *ghost, bool pair,
                      const QWidget *reference)
{
    // The mapping below goes through the window as common ancestor, so widgets in different
    // windows are turned away first.
    if (!zone || !ghost || !reference || zone->window() != reference->window())
        return false;
    // A hidden cell (the other mode of a middle panel) takes no drop.
    if (!zone->isVisibleTo(zone->window()))
        return false;
    const QWidget *window = zone->window();
    QPointF origin = QPointF(ghost->geometry().topLeft());
    if (reference != window)
        origin = reference->mapTo(window, origin);
    if (zone != window)
        origin = zone->mapFrom(window, origin);
    const QRectF ghostRect(origin,
                           QSizeF(kGhostWidth, pair ? kPairGhostHeight : kSingleGhostHeight));
    return ghostHitsZone(QRectF(zone->rect()), ghostRect);
}

} // namespace RouteLabels
