/*
 * Builds a matrix of toggle cells over shaded columns and reports clicks through a callback. The
 * constructor reads the saved matrix, buildRow() makes the cells and, during one of the rows, the
 * column parts, and placeChildren() positions everything from layoutFor() at the end and again on
 * each resize. Hover and click handlers recolour cells through paintCell(), with the checked state
 * deciding the colour. m_cells is filled row by row, and finding a cell or its column by index
 * relies on that order.
 */
#include "panel/strip/ZYLChannelBusView.h"

#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "panel/controls/HoverView.h"
#include "panel/controls/NSColor.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/strip/StripGeometry.h"
#include "platform/foundation/Console.h"

#include <QResizeEvent>

namespace {

// The auto-fill flag doubles as the record of whether the cell has a colour, which cellColor()
// reads back, so colour and flag must change together.
void paintCell(HoverButton *cell, std::optional<QColor> color)
{
    QPalette pal = cell->palette();
    pal.setColor(QPalette::Window, color.value_or(Qt::transparent));
    cell->setPalette(pal);
    cell->setBackgroundRole(QPalette::Window);
    cell->setAutoFillBackground(color.has_value());
    cell->update();
}

// Decimal text of a whole number, nothing otherwise.
std::optional<int> decimal(const QString &text)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? std::optional<int>(v) : std::nullopt;
}

} // namespace

QColor ZYLChannelBusView::onColor()
{
    return NSColor::initWithHex(QStringLiteral("#4e9352")).value_or(QColor(78, 147, 82));
}

QColor ZYLChannelBusView::columnColor(int column)
{
    // Integer division pairs the columns: 6 and 7 both give 3, which is odd, so they are light.
    return (column / 2) % 2 == 0 ? darkColumnColor() : lightColumnColor();
}

bool ZYLChannelBusView::startsOn(const QVariantList &matrix, int row, int column)
{
    // The matrix is indexed by destination first, hence column before row in the call. An empty
    // matrix starts every cell off.
    return !matrix.isEmpty() && ZYLShareHelper::isRouted(matrix, column, row);
}

bool ZYLChannelBusView::isWellFormed(const QVariantList &matrix)
{
    if (matrix.size() != kColumns)
        return false;
    for (const QVariant &element : matrix) {
        if (element.typeId() != QMetaType::QVariantList)
            return false;
        const QVariantList entries = element.toList();
        if (entries.size() != kRows)
            return false;
        // Only real booleans pass; a number such as 1 makes the matrix malformed even though it
        // could be converted.
        for (const QVariant &entry : entries)
            if (entry.typeId() != QMetaType::Bool)
                return false;
    }
    return true;
}

ZYLChannelBusView::Layout ZYLChannelBusView::layoutFor(const QSizeF &size)
{
    Layout l;
    const qreal w = size.width();
    const qreal h = size.height();
    // The stack gives every row the same height, 0.5 apart.
    const qreal rowHeight = std::max<qreal>(0, (h - (kRows - 1) * kSpacing) / kRows);
    // At a height of 706.5 the 13 gaps take 6.5, so each row is 50 tall and row 1 starts at 50.5.
    // The lower bound of 0 keeps a very flat grid from giving negative heights.
    for (int r = 0; r < kRows; ++r) {
        l.rows[size_t(r)] = QRectF(0, r * (rowHeight + kSpacing), w, rowHeight);
        l.rowSeparators[size_t(r)] = QRectF(0, l.rows[size_t(r)].bottom(), w, 1);
    }
    // Each cell a twelfth of the row less the gap, each 0.5 right of the one before.
    const qreal cellWidth = std::max<qreal>(0, w / kColumns - kSpacing);
    // At a width of 606 each cell is 50 wide and cell 1 starts at 50.5. Column separators and
    // backgrounds run the full height, while the cells are placed relative to their row.
    for (int c = 0; c < kColumns; ++c) {
        const QRectF cell(c * (cellWidth + kSpacing), 0, cellWidth, rowHeight);
        l.cells[size_t(c)] = cell;
        l.columnSeparators[size_t(c)] = QRectF(cell.right(), 0, 1, h);
        l.columnViews[size_t(c)] = QRectF(cell.left(), 0, cell.width(), h);
    }
    return l;
}

ZYLChannelBusView::ZYLChannelBusView(QWidget *parent)
    : QWidget(parent), totalStackView(new QWidget), bgView(new LayerView)
{
    const QVariantList matrix = ZYLShareHelper::shared().channelMapArray();
    // An empty matrix gets no message. A malformed one is reported and still passed to buildRow().
    if (!matrix.isEmpty() && !isWellFormed(matrix))
        console::print(QStringLiteral("Routing grid: the saved routing matrix is not 12 lists of "
                                      "14 booleans; the cells it does not cover start off"));

    // Both containers were created without a parent; setParent() puts them in Qt's object tree,
    // which deletes them with this widget.
    bgView->setParent(this);
    bgView->setWantsLayer(true);
    bgView->setLayerBorderWidth(1);
    bgView->setLayerBorderColor(separatorColor());

    totalStackView->setParent(bgView);

    for (int r = 0; r < kRows; ++r)
        buildRow(r, matrix);
    // Column backgrounds lie behind every other part of the stack.
    for (HoverView *column : std::as_const(m_columnViews))
        column->lower();
    // This must come after all rows and columns exist, because placeChildren() indexes every list
    // up to its full count.
    placeChildren();
}

void ZYLChannelBusView::buildRow(int r, const QVariantList &matrix)
{
    auto *row = new HoverView(totalStackView);
    row->setWantsLayer(true);
    row->observer = [](MouseMoveEvent event, HoverView *view) {
        view->setLayerBackgroundColor(event == MouseMoveEvent::entered ? hoverColor()
                                                                       : QColor(Qt::transparent));
    };
    m_rows.append(row);

    auto *separator = new LayerView(totalStackView);
    separator->setWantsLayer(true);
    separator->setLayerBackgroundColor(separatorColor());
    m_rowSeparators.append(separator);

    lastBtn = nullptr;
    for (int c = 0; c < kColumns; ++c) {
        auto *cell = new HoverButton(row);
        cell->setText(QString());
        // Row 3, column 7 gets the tag "3/7", which btnClick() later splits to learn the position.
        GridTags::setGridTag(cell, QStringLiteral("%1/%2").arg(r).arg(c));
        cell->observer = [this](MouseMoveEvent event, HoverButton *b) { cellHover(event, b); };
        connect(cell, &QAbstractButton::clicked, this, [this, cell] { btnClick(cell); });
        // setChecked() does not emit clicked, so restoring the saved state never reaches
        // btnClickCallBack.
        if (startsOn(matrix, r, c))
            cell->setChecked(true);
        paintCell(cell, cell->isChecked() ? std::optional<QColor>(onColor()) : std::nullopt);
        m_cells.append(cell);
        lastBtn = cell;
        // Testing for one fixed row makes the column parts exactly once, in column order, so that
        // list position equals column number.
        if (r == 11)
            decorateColumn(c);
    }
    lastBtn = nullptr;
}

void ZYLChannelBusView::decorateColumn(int c)
{
    auto *separator = new LayerView(totalStackView);
    separator->setWantsLayer(true);
    separator->setLayerBackgroundColor(separatorColor());
    m_columnSeparators.append(separator);

    auto *column = new HoverView(totalStackView);
    column->setWantsLayer(true);
    column->setLayerBackgroundColor(columnColor(c));
    // The observer dereferences tempColor when the pointer leaves, so the resting shade has to be
    // stored here.
    column->tempColor = columnColor(c);
    column->actColIndex = c;
    column->observer = [](MouseMoveEvent event, HoverView *view) {
        view->setLayerBackgroundColor(event == MouseMoveEvent::entered ? hoverColor()
                                                                       : *view->tempColor);
    };
    m_columnViews.append(column);
}

void ZYLChannelBusView::cellHover(MouseMoveEvent event, HoverButton *cell)
{
    // A checked cell keeps its on colour whether or not the pointer is inside; only an unchecked
    // one changes on hover.
    if (event == MouseMoveEvent::entered)
        paintCell(cell, cell->isChecked() ? onColor() : offHoverColor());
    else
        paintCell(cell, cell->isChecked() ? std::optional<QColor>(onColor()) : std::nullopt);

    // The column's background lies under the rows, where the pointer never reaches it: the
    // cells tell it when the pointer comes into and leaves their column.
    const int index = int(m_cells.indexOf(cell));
    // A cell is missing from the list until buildRow() has appended it, and then has no column to
    // notify.
    if (index < 0)
        return;
    // Cell 43 is row 3, column 7, since 43 % 12 is 7. value() returns null for a column that has
    // not been built yet.
    HoverView *column = m_columnViews.value(index % kColumns);
    if (column && column->observer) {
        // The column's recorded hover state is set by hand to match the event its observer is
        // about to receive.
        column->mouseMoveEvent = event;
        column->observer(event, column);
    }
}

void ZYLChannelBusView::btnClick(HoverButton *cell)
{
    // The cell has already toggled, so this is the new state. A cell just switched off takes the
    // hover shade only if the pointer is still inside, and is otherwise cleared.
    if (cell->isChecked())
        paintCell(cell, onColor());
    else
        paintCell(cell, cell->mouseMoveEvent == MouseMoveEvent::entered
                            ? std::optional<QColor>(offHoverColor())
                            : std::nullopt);

    const std::optional<QString> tag = GridTags::gridTag(cell);
    if (!tag)
        return;
    // Skipping empty parts means a tag such as "/7" yields one piece and ends here, with the cell
    // recoloured but no callback made.
    const QStringList pieces = tag->split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return;
    const std::optional<int> row = decimal(pieces.at(0));
    const std::optional<int> column = decimal(pieces.at(1));
    if (!row || !column)
        return;
    if (btnClickCallBack)
        btnClickCallBack(*row, *column, cell->isChecked() ? 1 : 0);
}

std::optional<QColor> ZYLChannelBusView::cellColor(const HoverButton *cell)
{
    // A cleared cell still has a transparent Window colour in its palette, so the flag is tested
    // rather than the colour.
    if (!cell || !cell->autoFillBackground())
        return std::nullopt;
    return cell->palette().color(QPalette::Window);
}

HoverButton *ZYLChannelBusView::cell(int row, int column) const
{
    // Both ranges need checking: row 0, column 12 would otherwise give index 12, which is row 1,
    // column 0.
    if (row < 0 || row >= kRows || column < 0 || column >= kColumns)
        return nullptr;
    return m_cells.value(row * kColumns + column);
}

HoverView *ZYLChannelBusView::rowView(int row) const
{
    // value() gives null for a negative or too large index, so no range check is needed;
    // columnView() relies on the same.
    return m_rows.value(row);
}

HoverView *ZYLChannelBusView::columnView(int column) const
{
    return m_columnViews.value(column);
}

void ZYLChannelBusView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeChildren();
}

void ZYLChannelBusView::placeChildren()
{
    bgView->setGeometry(rect());
    totalStackView->setGeometry(bgView->rect());
    const Layout l = layoutFor(QSizeF(size()));
    using StripGeometry::pixelRect;
    for (int r = 0; r < kRows; ++r) {
        m_rows[r]->setGeometry(pixelRect(l.rows[size_t(r)]));
        // Rounding each edge on its own keeps a separator one pixel thick: 50.5 to 51.5 becomes 51
        // to 52.
        m_rowSeparators[r]->setGeometry(pixelRect(l.rowSeparators[size_t(r)]));
        // Cells are as tall as their row's whole pixels.
        const int rowHeight = m_rows[r]->height();
        for (int c = 0; c < kColumns; ++c) {
            const QRect x = pixelRect(l.cells[size_t(c)]);
            // The cell is a child of its row, so its top is 0, not the row's offset in the grid.
            m_cells[r * kColumns + c]->setGeometry(x.left(), 0, x.width(), rowHeight);
        }
    }
    for (int c = 0; c < kColumns; ++c) {
        m_columnSeparators[c]->setGeometry(pixelRect(l.columnSeparators[size_t(c)]));
        m_columnViews[c]->setGeometry(pixelRect(l.columnViews[size_t(c)]));
    }
}
