#pragma once

#include <QColor>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>

class KZLabel;

/** The rotary knob: a ring open at the bottom, a value arc along it, a thin pointer, a
    background image and a small value label. Dragging vertically (one step per three
    moving drag events) or the scroll wheel (one step per event) moves it by one of
    `avgCount` steps and tells `callBack` the new step; setProgressValue() sets it from
    code without calling it.

    The position is kept exactly, in millionths of a step, so repeated steps never drift,
    and it is painted from that stored value: a repaint never moves the knob.
    Main thread. */
class KZCircularView : public QWidget {
    Q_OBJECT
public:
    /** A knob of `avgCount` steps; an absent colour keeps the default. */
    KZCircularView(const QRect &frame, std::optional<QColor> bgCcolor,
                   std::optional<QColor> froColor, qint64 avgCount, QWidget *parent = nullptr);

    /** Told the new step number (0 to avgCount) after every user step. */
    std::function<void(int)> callBack;

    /** Ring colour (none draws no ring). */
    std::optional<QColor> bgCcolor = QColor(Qt::black);
    /** Value arc and pointer colour. */
    std::optional<QColor> froColor = QColor(230, 150, 162);
    /** Steps from 0 to full travel. */
    qint64 avgCount = 100;
    /** Moving drag events since the last drag step. */
    int calculCount = 0;
    /** The value text. */
    KZLabel *const label;

    /** Ring line width and half the angle of the gap at the bottom (degrees). */
    static constexpr double kLineWidth = 8.0;
    static constexpr double kGapHalfAngle = 30.0;

    /** Position along the travel, 0 to 1. */
    double progress() const;
    /** Position as a step number, 0 to avgCount. */
    double stepValue() const;

    /** One step up when `delta` > 0, otherwise one step down, clamped to the travel;
        tells `callBack` and shows the result. */
    void stepProgress(double delta);
    /** Shows step `value` and makes it the position; does not call `callBack`. */
    void setProgressValue(double value);

    /** The pointer's angle in radians, counter-clockwise from the right with y up:
        240 degrees at 0, -60 degrees at full travel. */
    double pointerAngle() const;
    /** The point the pointer turns about, in the knob's coordinates. */
    QPointF pointerPivot() const;

    /** The label text of step `value` for a knob of `avgCount` steps: the gain in dB for
        the 18-step gain knob, the step itself otherwise. */
    static QString labelText(double value, qint64 avgCount);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void placeLabel();

    // The position in millionths of a step.
    qint64 m_position = 0;
    QPointF m_lastDragPoint;
};
