#pragma once

#include <QColor>
#include <QWidget>

/** One horizontal level meter of a channel strip: a grey rounded track and, from the left,
    a bar as wide as the level's share of the track, painted with the green, yellow and
    orange gradient whose far end comes into view only above 0.6.

    The meter keeps the last level it was given and paints from it, so a repaint never
    changes what it shows. The track's border (clear until highlighted) marks hovering.
    Main thread. */
class ZYLLevelMeter : public QWidget {
    Q_OBJECT
public:
    /** A meter whose bar exists at once (`barMade`) or only after its first paint; until
        then levels are ignored. */
    explicit ZYLLevelMeter(bool barMade, QWidget *parent = nullptr);

    /** Shows `level` (0 to 1; values outside are clamped, NaN counts as 0). Ignored while
        the bar is not made. Repaints only when the level changes. */
    void setLevel(double level);
    double level() const { return m_level; }
    bool barMade() const { return m_barMade; }

    /** The track's border colour; transparent when not highlighted. */
    void setBorderColor(const QColor &color);
    QColor borderColor() const { return m_borderColor; }

    /** The gradient's end point along the bar (in bar widths): 2 - level above 0.6, else 5. */
    static double endPoint(double level);
    /** The bar's rectangle inside the meter for `level`. */
    QRectF barRect(double level) const;

    /** The grey of the track. */
    static QColor trackColor() { return QColor(128, 128, 128); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_barMade;
    double m_level = 0;
    QColor m_borderColor = Qt::transparent;
};
