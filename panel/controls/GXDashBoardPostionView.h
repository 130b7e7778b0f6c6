#pragma once

#include <QPointF>
#include <QString>
#include <QWidget>

#include <functional>

/** The amber dial of the strip layout's hardware output: a 270-degree scale of 101 ticks,
    a needle and the value (0 to 100) as a number. The scroll wheel changes the value with
    the accelerated wheel rule and tells `callBack`; progress() sets it from code without
    calling it. The dial is painted from its stored value, so a repaint never moves it.
    Main thread. */
class GXDashBoardPostionView : public QWidget {
    Q_OBJECT
public:
    explicit GXDashBoardPostionView(QWidget *parent = nullptr);

    /** Whether the wheel changes the value. */
    bool canResWheel = true;
    /** Told the new value (truncated) after every wheel event. */
    std::function<void(int)> callBack;

    /** Geometry of the scale; every paint sets them back to these values. */
    int scaleNumber = 101;
    double start = 225;
    double end = -45;
    double angleTip = 45;
    double angle = 270;
    double perAngle = 2.7;
    QPointF center;

    /** The current value, 0 to 100. */
    double tempVaule = 0;

    /** Shows `value`: the number (rounded) and the needle. Does not call `callBack`. */
    void progress(double value);

    /** The number shown at the end of the scale. */
    QString title() const { return m_title; }
    /** The needle's angle in radians, counter-clockwise from the right with y up:
        225 degrees at 0, -45 degrees at 100. */
    float needleAngle() const { return m_needleAngle; }

    /** Where the scale's number sits for angle `a` (radians) about `c`. */
    QPointF calculateTextPositonWithArcCenter(const QPointF &c, double a) const;

    static QColor dialColor() { return QColor(244, 203, 54); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    QString m_title;
    float m_needleAngle = 0;
};
