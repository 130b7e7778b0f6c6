#pragma once

#include <QList>
#include <QRectF>
#include <QVariant>
#include <QVariantMap>

#include <optional>

class KZLabel;
class QWidget;

/** The routing labels of the destination drop cells: one 18-point label per source routed
    to the cell's destination. A route travels in notifications as the dictionary
    {"row": source number, "col": destination number}, as the notification's object.
    Main thread. */
namespace RouteLabels {

/** The pitch and size of the labels in a cell, and their distance from its top. */
inline constexpr int kPitch = 18;
inline constexpr int kSize = 18;
inline constexpr int kTop = 1;
/** How far a ghost may stick out of a drop cell and still hit it. */
inline constexpr qreal kDropSlack = 5;
/** Width of every ghost, height of a single and of a pair ghost. */
inline constexpr qreal kGhostWidth = 17;
inline constexpr qreal kSingleGhostHeight = 17;
inline constexpr qreal kPairGhostHeight = 41;

struct Route {
    int row; // source number, 1 to 14
    int col; // destination number, 1 to 12
};

/** Whether `value` holds an integer (of any width and signedness). */
bool isInteger(const QVariant &value);

/** {"row": row, "col": col}. */
QVariantMap dictionary(int row, int col);
/** The route a notification object carries, or nothing when the object is not a dictionary
    of integers with both keys. */
std::optional<Route> route(const QVariant &object);

/** Row `row` of a saved routing matrix when it is a list of booleans only; nothing for a
    missing row or one holding anything else. */
std::optional<QVariantList> booleanRow(const QVariantList &matrix, int row);
/** Whether row `row` of a saved matrix is a list of booleans whose entry `element` is
    true. */
bool isSavedRoute(const QVariantList &matrix, int row, int element);

/** The drop cell of destination `destination` (1 to 12) in the shared state, or null when
    there is none. */
QWidget *dropCell(int destination);

/** The routing labels of a drop cell, left to right. */
QList<KZLabel *> labelsIn(const QWidget *cell);
/** The first label of `cell` that shows source `row` for destination `col`, or null. */
KZLabel *findLabel(const QWidget *cell, int row, int col);
/** The first label of `cell` that shows source `row`, or null. */
KZLabel *findSource(const QWidget *cell, int row);

/** Counts the label's source and gives it its double-click, drag-off and hover actions. */
void setupRouteLabelActions(KZLabel *label, QWidget *cell);
/** Makes `label` (a ghost's label) a routing label of `cell` for `destination`, placed after
    the cell's other labels, posts "dropZoneAddDragName" and switches the route on. */
void addRouteLabel(QWidget *cell, KZLabel *label, int destination);
/** One step of source `source`'s label count, with its notification. */
void updateIndexQuote(int source, bool add);
/** Places the children of `view` left to right at the label pitch. */
void layoutSubviewsInRow(QWidget *view);
/** Takes a label off the screen and out of its cell at once; it is deleted later, so a
    label may remove itself from inside its own event. */
void discardLabel(KZLabel *label);

/** Whether `ghost` lies inside `zone` widened by the slack on every side, edges included
    (both rectangles in the same coordinates). Pure. */
bool ghostHitsZone(const QRectF &zone, const QRectF &ghost);
/** The drop hit test: whether the ghost, whose frame is in `reference`'s coordinates, lies
    inside the visible drop zone `zone`. Its size is that of a pair ghost when `pair`, of a
    single one otherwise, whatever its frame says. */
bool isInsideDropZone(const QWidget *zone, const QWidget *ghost, bool pair,
                      const QWidget *reference);

} // namespace RouteLabels
