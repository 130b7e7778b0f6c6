#pragma once

#include "panel/grid/ZYLHomeBaseView.h"

class ZYLInputProgressView;

/** The software playback panel ("软件播放"), lower left in the mixer window:
   the eight playback channels that applications send to the virtual device,
   sources 7 to 14, as four input-pair strips. Main thread. */
class ZYLBLView : public ZYLHomeBaseView {
    Q_OBJECT
public:
    explicit ZYLBLView(QWidget *parent = nullptr);

    ZYLInputProgressView *const channel12;
    ZYLInputProgressView *const channel34;
    ZYLInputProgressView *const channel56;
    ZYLInputProgressView *const channel78;

    /** The strips from top to bottom. */
    QList<ZYLInputProgressView *> strips() const;
    /** Where strip `index` (0 to 3) lies in a panel of `size`: full width, a
       quarter of the height less 10, the first 30 below the top. Pure. */
    static QRect stripGeometry(int index, const QSize &size);
};
