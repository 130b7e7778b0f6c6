#pragma once

/** The wheel rule of the dashboard knob and the slider: a scroll delta (in notches) to a
    whole change. Small deltas are magnified tenfold (0.1 gives 1), medium ones pass through,
    large ones are compressed (8 gives 4, 12 gives 2, 30 gives 3); results that truncate to
    0 change nothing. Pure. */
int acceleratedWheelStep(double dy);
