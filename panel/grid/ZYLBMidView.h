#pragma once

#include "panel/grid/ZYLHomeBaseView.h"

class ZYLDestinationView;
class ZYLGridView;

/** The bottom-middle panel of the mixer window: the eight loopback destinations 5 to 12 as
    four drop columns (stack mode) or the software routing grid (matrix mode), following the
    top-middle panel's buttons. Appends its columns and drop cells to the shared state's
    lists, which the top-middle panel must have set first. Main thread. */
class ZYLBMidView : public ZYLHomeBaseView {
    Q_OBJECT
public:
    explicit ZYLBMidView(QWidget *parent = nullptr);

    /** The software grid, sources 7 to 14. */
    ZYLGridView *const gridView;
    ZYLDestinationView *const channle12;
    ZYLDestinationView *const channle34;
    ZYLDestinationView *const channle56;
    ZYLDestinationView *const channle78;

    /** Stack mode ("leftBtnClickName"). */
    void leftClick();
    /** Matrix mode ("rightBtnClickName"). */
    void rightClick();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeChildren();
    QList<ZYLDestinationView *> columns() const;
};
