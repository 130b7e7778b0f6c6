#pragma once

#include "panel/grid/ZYLHomeBaseView.h"

class ZYLOutProgressView;

/** The loopback panel ("虚拟录制"), lower right in the mixer window: the eight
   loopback channels that applications record from the virtual device,
   destinations 5 to 12, as four output-pair strips. Its strips lie as those of
   ZYLBLView. Main thread. */
class ZYLBRView : public ZYLHomeBaseView {
    Q_OBJECT
public:
    explicit ZYLBRView(QWidget *parent = nullptr);

    ZYLOutProgressView *const channel12;
    ZYLOutProgressView *const channel34;
    ZYLOutProgressView *const channel56;
    ZYLOutProgressView *const channel78;

    /** The strips from top to bottom. */
    QList<ZYLOutProgressView *> strips() const;
};
