#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QRectF>

/** The bar of a level meter as a gradient layer: its frame in the track's coordinates with
    y up (origin at the track's bottom left), its colours spread evenly from the start point
    to the end point, both in units of the frame (so an end point of 5 stretches the gradient
    to five times the bar and only its first fifth shows). Plain data. */
struct GradientLayer {
    QRectF frame;
    QList<QColor> colors;
    QPointF startPoint{0.5, 0};
    QPointF endPoint{0.5, 1};
    /** Whether the bar is inserted into its track (drawn) or removed. */
    bool inTrack = false;

    /** Green, yellow and orange: the colours of every meter bar. */
    static QList<QColor> meterColors()
    {
        return {QColor::fromRgbF(0, 0.8f, 0), QColor::fromRgbF(1, 1, 0),
                QColor::fromRgbF(1, 0.6f, 0)};
    }
};
