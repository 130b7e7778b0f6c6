#pragma once

#include <functional>

class Output;

/** Puts the gains the grid layout keeps back on an output mixer: the crosspoint volumes of
    the routing grid's cells (kept in the user defaults, applied as the input gains of each
    source's two mixer channels) and, on the OTG outputs 3 and 4, the OTG knob's master gain.
    A mixer sets every gain to unity when its engine starts, so without this the knobs, the
    crosspoint labels and what is heard would disagree after every start and every rebuild.
    Main thread. */
namespace StoredGains {

/** Applies the stored gains to `output`, found among the shared state's output mixers;
    `otgVolume` gives the OTG knob's value. A mixer not in the list, or without its matrix
    mixer, is left alone. */
void reapply(Output &output, const std::function<double()> &otgVolume);

} // namespace StoredGains
