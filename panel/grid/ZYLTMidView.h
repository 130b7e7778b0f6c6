#pragma once

#include "panel/grid/ZYLHomeBaseView.h"

class QLabel;
class QPushButton;
class ZYLDestinationView;
class ZYLGridView;

/** The top-middle panel of the mixer window: the interface's four destinations as two drop
    columns (stack mode, at start) or the hardware routing grid (matrix mode), switched by
    two image buttons that also switch the bottom-middle panel ("leftBtnClickName",
    "rightBtnClickName"). Registers the drop cells of destinations 1 to 4 and their two
    columns in the shared state. Main thread. */
class ZYLTMidView : public ZYLHomeBaseView {
    Q_OBJECT
public:
    explicit ZYLTMidView(QWidget *parent = nullptr);

    QLabel *const HPImageView;
    QLabel *const phoneImageView;
    /** Destinations 1 ("H1") and 2 ("H2"). */
    ZYLDestinationView *const micInView;
    /** Destinations 3 ("O3") and 4 ("O4"). */
    ZYLDestinationView *const otgInView;
    /** Stack mode. */
    QPushButton *const leftBtn;
    /** Matrix mode. */
    QPushButton *const rightBtn;
    /** The hardware grid, sources 1 to 6. */
    ZYLGridView *const gridView;

    /** Matrix mode: shows the grid and tells the bottom-middle panel. */
    void rightBtnClick();
    /** Stack mode: shows the columns and tells the bottom-middle panel. */
    void leftBtnClick();

    /** The size the mode buttons' images are drawn at. */
    static QSize buttonImageSize() { return QSize(21, 18); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeChildren();
    /** What stack mode shows: the two columns and their icons. */
    QList<QWidget *> stackViews() const;
};
