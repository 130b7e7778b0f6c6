/*
 * Rescales a scroll delta according to its size, with one branch for each direction, and truncates
 * the result towards zero.
 */
#include "panel/controls/WheelAcceleration.h"

#include <cmath>

int acceleratedWheelStep(double dy)
{
    double d;
    if (dy > 0) {
        d = dy > 10 ? dy / 5 : dy;
        // Tests the value already divided above: 30 becomes 6 and is then halved to 3.
        if (d > 5)
            d *= 0.5;
        if (d <= 0.11)
            d *= 10;
    } else {
        d = dy < -10 ? dy / 5 : dy;
        if (d < -5)
            d *= 0.5;
        if (d > -0.11)
            d *= 10;
    }
    return int(std::trunc(d));
}
