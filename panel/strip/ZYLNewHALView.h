#pragma once

#include "panel/controls/LayerView.h"

class ZYLNewHALInView;
class ZYLNewHALOutView;

/** The holder of the strip layout's hardware strips: the microphone input strip over the
    headphone output strip, each half its height. Main thread. */
class ZYLNewHALView : public LayerView {
    Q_OBJECT
public:
    explicit ZYLNewHALView(QWidget *parent = nullptr);

    ZYLNewHALInView *const inview;
    ZYLNewHALOutView *const outview;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeChildren();
};
