/*
 * Builds a right-anchored grid of toggle cells and keeps it in step with routing changed
 * elsewhere. The constructor makes the headers and cells, tags each cell with its route and loads
 * its saved state; from then on the tags identify the cell to clicks, hovers and notifications. A
 * click goes outward through btnClick to the route switch and the routing labels, while
 * notifications come inward through findCell or changeBtnState and only update the cells. Cells
 * are appended row by row, and placeChildren relies on that order.
 */
#include "panel/grid/ZYLGridView.h"

#include "panel/controls/AssetImages.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/RouteLabels.h"
#include "panel/grid/RouteSwitch.h"
#include "panel/grid/ZYLHomeBaseView.h"
#include "panel/grid/ZYLIOView.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/EventMapping.h"

#include <QPainter>

namespace {

// Must match the number of entries in verticalArray, since the cell rows come from this constant
// and the row headers from that list.
constexpr int kDestinations = 12;
// Fewer columns than this make the hardware grid, numbered from source 1; more, the
// software grid, numbered from source 7.
constexpr int kSoftwareColumns = 7;
constexpr int kFirstSoftwareSource = 7;
constexpr qreal kRule = 0.5;

QColor highlightColor()
{
    QColor c = ZYLHomeBaseView::platformGray();
    c.setAlphaF(0.3);
    return c;
}

void setHighlighted(HoverButton *cell, bool on)
{
    if (on) {
        QPalette pal = cell->palette();
        pal.setColor(QPalette::Window, highlightColor());
        cell->setPalette(pal);
        // A button fills its background from the Button role (opaque near-white) otherwise.
        cell->setBackgroundRole(QPalette::Window);
    }
    cell->setAutoFillBackground(on);
}

} // namespace

ZYLGridView::ZYLGridView(const QStringList &horizontalArray, QWidget *parent)
    : LayerView(parent),
      verticalArray({"H1", "H2", "O3", "O4", "L1", "L2", "L3", "L4", "L5", "L6", "L7", "L8"}),
      m_columns(int(horizontalArray.size()))
{
    setWantsLayer(true);
    setLayerBorderWidth(0.5);
    setLayerBorderColor(ZYLHomeBaseView::platformGray());
    setLayerBackgroundColor(ZYLHomeBaseView::panelBackground());

    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.addObserver(this, K7Notification::dropZoneAddDragName,
                       [this](const Notification &n) { dropZoneAddDrag(n); });
    center.addObserver(this, K7Notification::dropZoneRemoveDragName,
                       [this](const Notification &n) { dropZoneRemoveDrag(n); });
    center.addObserver(this, K7Notification::entranceFileSuccesName,
                       [this](const Notification &) { changeBtnState(); });

    for (const QString &text : horizontalArray)
        m_columnHeaders.append(makeHeaderLabel(text));
    m_corner = new ZYLIOView(this);
    for (const QString &text : verticalArray)
        m_rowHeaders.append(makeHeaderLabel(text));
    for (int j = 0; j < kDestinations; ++j) {
        for (int i = 0; i < m_columns; ++i)
            makeCellButton(i, j, m_columns);
    }
    placeChildren();
}

ZYLGridView::~ZYLGridView()
{
    // Its observers go with it (they are bound to this object).
    console::print(QStringLiteral("<ZYLGridView: 0x%1>").arg(quintptr(this), 0, 16));
}

KZLabel *ZYLGridView::makeHeaderLabel(const QString &text)
{
    auto *label = new KZLabel(this);
    label->setStringValue(text);
    label->setAlignment(Qt::AlignHCenter);
    label->setTextColor(Qt::white);
    label->setFont(ui::systemFont(10));
    label->setWantsLayer(true);
    return label;
}

// The tag names run across the visible axes: gridCol holds the destination, which is the visible
// row, and gridRow holds the source, which is the visible column. Both count from 1. Column 2 of
// row 4 becomes source 3, destination 5 in a hardware grid and source 9, destination 5 in a
// software one.
HoverButton *ZYLGridView::makeCellButton(int column, int row, int columns)
{
    auto *cell = new HoverButton(this);
    // A checkable button toggles before it emits clicked, so btnClick already sees the new state.
    // Calling setChecked emits no clicked, so the notification handlers can switch cells without
    // routing again.
    connect(cell, &HoverButton::clicked, this, [this, cell] { btnClick(cell); });
    cell->setCheckable(true);
    cell->setText(QString());
    cell->observer = [this](MouseMoveEvent event, HoverButton *b) {
        hover(event == MouseMoveEvent::entered, b);
    };
    const bool hardware = columns < kSoftwareColumns;
    GridTags::setGridCol(cell, row + 1);
    GridTags::setGridRow(cell, hardware ? column + 1 : column + kFirstSoftwareSource);
    cell->setAlternateImage(
        assetImage(hardware ? QStringLiteral("hardware") : QStringLiteral("software"),
                   QSize(kCellWidth, kCellHeight)));
    cell->loadVolume();
    cell->applyVolume();
    buttonArray.append(cell);
    applySavedState(*GridTags::gridRow(cell) - 1, row, cell);
    return cell;
}

void ZYLGridView::applySavedState(int sourceIndex, int rowIndex, HoverButton *cell)
{
    const QVariantList matrix = ZYLShareHelper::shared().channelMapArray();
    if (RouteLabels::isSavedRoute(matrix, rowIndex, sourceIndex))
        cell->setChecked(true);
}

// The matrix is fetched once for the whole pass. Each cell is cleared first and checked again only
// for a saved route, so routes absent from the matrix go off; cell volumes are left alone.
void ZYLGridView::changeBtnState()
{
    const QVariantList matrix = ZYLShareHelper::shared().channelMapArray();
    for (HoverButton *cell : buttonArray) {
        cell->setChecked(false);
        if (RouteLabels::isSavedRoute(matrix, *GridTags::gridCol(cell) - 1,
                                      *GridTags::gridRow(cell) - 1))
            cell->setChecked(true);
    }
}

// Tags count from 1 and the channel map from 0, so source 7 to destination 3 is written as (6, 2).
void ZYLGridView::btnClick(HoverButton *cell)
{
    const int row = *GridTags::gridRow(cell);
    const int col = *GridTags::gridCol(cell);
    const bool on = cell->isChecked();
    if (on) {
        cell->label->setLayerOpacity(1);
        cell->volume = 100;
        cell->applyVolume();
        NotificationCenter::defaultCenter().post(K7Notification::gridViewBtnIsOnName,
                                                 RouteLabels::dictionary(row, col));
    } else {
        cell->label->setLayerOpacity(0);
        QWidget *dropCell = RouteLabels::dropCell(col);
        // A label may not be found for the route; the cell is then still unrouted by the
        // setChannelMap call at the end, which serves both directions.
        if (KZLabel *label = RouteLabels::findLabel(dropCell, row, col)) {
            RouteLabels::discardLabel(label);
            RouteLabels::layoutSubviewsInRow(dropCell);
            RouteSwitch::setChannelMap(row - 1, col - 1, false);
            RouteLabels::updateIndexQuote(row, false);
        }
    }
    RouteSwitch::setChannelMap(row - 1, col - 1, on);
}

// A grid holds only its own sources, so source 9 finds no cell in a hardware grid and gives null,
// as does a notification without a route. Callers test for null and then do nothing.
HoverButton *ZYLGridView::findCell(const Notification &notification) const
{
    const std::optional<RouteLabels::Route> route = RouteLabels::route(notification.object);
    if (!route)
        return nullptr;
    for (HoverButton *cell : buttonArray) {
        if (GridTags::gridRow(cell) == route->row && GridTags::gridCol(cell) == route->col)
            return cell;
    }
    return nullptr;
}

void ZYLGridView::dropZoneAddDrag(const Notification &notification)
{
    if (HoverButton *cell = findCell(notification)) {
        cell->setChecked(true);
        cell->volume = 100;
        cell->applyVolume();
    }
}

void ZYLGridView::dropZoneRemoveDrag(const Notification &notification)
{
    if (HoverButton *cell = findCell(notification))
        cell->setChecked(false);
}

bool ZYLGridView::isHighlighted(const HoverButton *cell)
{
    return cell->autoFillBackground();
}

// Entering only adds light and relies on the exit event to clear every cell. In a hardware grid,
// hovering source 3, destination 2 lights five cells: source 3 at destinations 1 and 2, and
// sources 4 to 6 at destination 2.
void ZYLGridView::hover(bool entered, HoverButton *hovered)
{
    const int row = *GridTags::gridRow(hovered);
    const int col = *GridTags::gridCol(hovered);
    if (!entered) {
        NotificationCenter::defaultCenter().post(K7Notification::mouseExitedChannelLabel,
                                                 RouteLabels::dictionary(row, col));
        for (HoverButton *cell : buttonArray)
            setHighlighted(cell, false);
        return;
    }
    NotificationCenter::defaultCenter().post(K7Notification::mouseEnteredChannelLabel,
                                             RouteLabels::dictionary(row, col));
    // The source's column from the top header down to the cell, and the destination's row
    // from the cell to the row header on the right.
    for (HoverButton *cell : buttonArray) {
        const int r = *GridTags::gridRow(cell);
        const int c = *GridTags::gridCol(cell);
        if ((r == row && c <= col) || (c == col && r >= row))
            setHighlighted(cell, true);
    }
}

// For 6 columns in a width of 175, column 5 has its right edge at 150 and column 0 its left edge
// at 0, which leaves 150 to 175 for the row headers. Extra width therefore opens on the left.
QRect ZYLGridView::cellRect(int column, int row, int columns, int width)
{
    // Right-anchored: column i's right edge lies (columns - i) cells left of the grid's.
    const int right = width - (columns - column) * kCellWidth;
    return QRect(right - kCellWidth, (row + 1) * kCellHeight, kCellWidth, kCellHeight);
}

QList<QRectF> ZYLGridView::ruleRects(int columns, const QSize &size)
{
    QList<QRectF> rules;
    for (int j = 0; j < kDestinations; ++j)
        rules.append(QRectF(0, (j + 1) * kCellHeight, size.width(), kRule));
    // With a width of 175 the first vertical rule spans 149.5 to 150, just left of the row
    // headers; each further one lies 25 to the left, up against a column's left edge.
    for (int i = 0; i < columns; ++i)
        rules.append(QRectF(size.width() - (i + 1) * kCellWidth - kRule, 0, kRule, size.height()));
    return rules;
}

void ZYLGridView::placeChildren()
{
    const int w = width();
    for (int i = 0; i < m_columnHeaders.size(); ++i)
        m_columnHeaders[i]->setGeometry(cellRect(i, -1, m_columns, w));
    m_corner->setGeometry(w - kCellWidth, 0, kCellWidth, kCellHeight);
    for (int j = 0; j < m_rowHeaders.size(); ++j)
        m_rowHeaders[j]->setGeometry(w - kCellWidth, (j + 1) * kCellHeight, kCellWidth,
                                     kCellHeight);
    // Reverses the order of creation: with 6 columns, index 8 is column 2 of row 1. Without
    // columns the array is empty, so the division by m_columns is never reached.
    for (int k = 0; k < buttonArray.size(); ++k)
        buttonArray[k]->setGeometry(cellRect(k % m_columns, k / m_columns, m_columns, w));
}

void ZYLGridView::resizeEvent(QResizeEvent *)
{
    placeChildren();
}

void ZYLGridView::paintEvent(QPaintEvent *event)
{
    LayerView::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const QRectF &rule : ruleRects(m_columns, size()))
        painter.fillRect(rule, ZYLHomeBaseView::platformGray());
}
