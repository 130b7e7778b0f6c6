#pragma once

#include "panel/controls/LayerView.h"

#include <QList>
#include <QRectF>
#include <QStringList>

class HoverButton;
class KZLabel;
class ZYLIOView;
struct Notification;

/** A routing grid: one toggle cell per source and destination. Its 12 rows are the
    destinations 1 to 12 from the top; its columns, headed along the top, are the interface
    inputs 1 to 6 (fewer than 7 headers) or the playback sources 7 to 14 (8 headers).

    A click routes or unroutes the cell's source through the audio-unit manager and keeps
    the destination's routing labels in step; dropped and removed labels and a settings
    import switch the cells back. Hovering lights the path from the cell to its two headers
    and reports the cell's route. Main thread. */
class ZYLGridView : public LayerView {
    Q_OBJECT
public:
    /** Builds the headers, the corner view and every cell, each cell in the state of the
        saved matrix. */
    explicit ZYLGridView(const QStringList &horizontalArray, QWidget *parent = nullptr);
    ~ZYLGridView() override;

    /** The row headers, destination 1 to 12 from the top. */
    const QStringList verticalArray;
    /** Every cell, row by row from destination 1, each row from the first column. */
    QList<HoverButton *> buttonArray;

    /** Action of every cell, after the click has toggled it. */
    void btnClick(HoverButton *cell);
    /** Puts every cell in the state of the saved matrix ("entranceFileSuccesName"). */
    void changeBtnState();
    /** A label was dropped ("dropZoneAddDragName"): switches its cell on at full volume. */
    void dropZoneAddDrag(const Notification &notification);
    /** A label was removed ("dropZoneRemoveDragName"): switches its cell off. */
    void dropZoneRemoveDrag(const Notification &notification);

    /** Whether `cell` is lit as part of a hovered cell's path. */
    static bool isHighlighted(const HoverButton *cell);

    /** Geometry, with y downward from the grid's top: cell (column i, row j) of a grid
        `width` wide with `columns` columns, and its header. Row -1 is the header row. */
    static QRect cellRect(int column, int row, int columns, int width);
    /** The 12 horizontal and `columns` vertical rules of a grid of `size`. */
    static QList<QRectF> ruleRects(int columns, const QSize &size);

    static constexpr int kCellWidth = 25;
    static constexpr int kCellHeight = 20;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    KZLabel *makeHeaderLabel(const QString &text);
    HoverButton *makeCellButton(int column, int row, int columns);
    void applySavedState(int sourceIndex, int rowIndex, HoverButton *cell);
    void hover(bool entered, HoverButton *cell);
    void placeChildren();
    HoverButton *findCell(const Notification &notification) const;

    const int m_columns;
    QList<KZLabel *> m_columnHeaders;
    QList<KZLabel *> m_rowHeaders;
    ZYLIOView *m_corner = nullptr;
};
