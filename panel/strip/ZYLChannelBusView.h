#pragma once

#include "panel/controls/LayerView.h"
#include "panel/controls/MouseMoveEvent.h"

#include <QColor>
#include <QList>
#include <QRectF>
#include <QVariantList>

#include <array>
#include <functional>
#include <optional>

class HoverButton;
class HoverView;

/** The strip layout's routing matrix: 14 rows (sources 1 to 14) by 12 columns (destinations
    1 to 12) of toggle cells, started from the saved routing matrix when it is built and
    never re-read. Every click recolours its cell and hands the cell's 0-based row and
    column and its new state to `btnClickCallBack`; the grid changes no routing itself.
    Rows and columns light up under the pointer; the columns are shaded in pairs, one pair
    under each output strip.

    Each cell carries the text tag "row/column" (0-based), not the number tags of the grid
    layout's cells, so its scroll wheel changes no gain. Main thread. */
class ZYLChannelBusView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRows = 14;
    static constexpr int kColumns = 12;
    /** Gap between rows and between cells. */
    static constexpr qreal kSpacing = 0.5;

    /** Where every part of the grid goes in a grid of `size`: the rows and the separators
        in the grid's coordinates, the cells in their row's. Pure. */
    struct Layout {
        std::array<QRectF, kRows> rows;
        std::array<QRectF, kRows> rowSeparators;
        std::array<QRectF, kColumns> cells;
        std::array<QRectF, kColumns> columnSeparators;
        std::array<QRectF, kColumns> columnViews;
    };
    static Layout layoutFor(const QSizeF &size);

    /** Builds the whole grid and starts its cells from the saved routing matrix. */
    explicit ZYLChannelBusView(QWidget *parent = nullptr);

    /** Told (row, column, state: 1 on, 0 off) after every click. */
    std::function<void(int row, int column, int state)> btnClickCallBack;

    /** The vertical stack of the rows, filling `bgView`. */
    QWidget *const totalStackView;
    /** The bordered background that holds the stack. */
    LayerView *const bgView;
    /** The cell placed last while a row is built; none afterwards. */
    HoverButton *lastBtn = nullptr;

    /** The cell of `row` and `column`, or null outside the grid. */
    HoverButton *cell(int row, int column) const;
    HoverView *rowView(int row) const;
    HoverView *columnView(int column) const;

    /** The action of every cell (the cell has already toggled). */
    void btnClick(HoverButton *cell);

    /** The colour a cell shows; none while clear. */
    static std::optional<QColor> cellColor(const HoverButton *cell);

    static QColor separatorColor() { return QColor(53, 57, 61); }
    static QColor darkColumnColor() { return QColor(40, 41, 49); }
    static QColor lightColumnColor() { return QColor(42, 44, 51); }
    static QColor hoverColor() { return QColor(76, 47, 44); }
    static QColor onColor();
    static QColor offHoverColor() { return QColor(51, 97, 54); }
    /** The background of `column`: dark for 0, 1, 4, 5, 8, 9, light for the others. */
    static QColor columnColor(int column);

    /** Whether the saved `matrix` starts the cell of `row` (source) and `column`
        (destination): element `column`, entry `row` is true. Pure. */
    static bool startsOn(const QVariantList &matrix, int row, int column);
    /** Whether `matrix` has the saved shape: 12 lists of 14 booleans. Pure. */
    static bool isWellFormed(const QVariantList &matrix);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildRow(int row, const QVariantList &matrix);
    void decorateColumn(int column);
    void cellHover(MouseMoveEvent event, HoverButton *cell);
    void placeChildren();

    QList<HoverView *> m_rows;
    QList<LayerView *> m_rowSeparators;
    QList<HoverButton *> m_cells; // row by row
    QList<LayerView *> m_columnSeparators;
    QList<HoverView *> m_columnViews;
};
