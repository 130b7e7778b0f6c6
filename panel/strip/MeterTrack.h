#pragma once

#include "panel/controls/LayerView.h"
#include "panel/strip/GradientLayer.h"

/** The track of a strip-layout level meter: a layer-backed view that draws its gradient bar
    over its own background while the bar is inserted. A horizontal meter's bar grows from the
    left, a vertical one's from the bottom. Main thread. */
class MeterTrack : public LayerView {
    Q_OBJECT
public:
    /** A track whose bar runs along `orientation`, with the meter colours and direction. */
    explicit MeterTrack(Qt::Orientation orientation, QWidget *parent = nullptr);

    /** Shows `level` (0 to 1): sizes the bar and inserts it (applyLevel). */
    void showLevel(double level);

    /** The bar after a level `level` on a track of `bounds` (y up): as long as the level's
        share of the track along `orientation`, its gradient's end point coming down from 5
        to 2 - level above 0.6, so that only green shows up to 0.6. Pure. */
    static void applyLevel(double level, const QRectF &bounds, Qt::Orientation orientation,
                           GradientLayer &bar);

    /** The bar; change it through setBar so that the track redraws. */
    const GradientLayer &bar() const { return m_bar; }
    void setBar(const GradientLayer &bar);

    /** The track's bounds with y up, as the bar's frame is given. */
    QRectF layerBounds() const { return QRectF(0, 0, width(), height()); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Qt::Orientation m_orientation;
    GradientLayer m_bar;
};
