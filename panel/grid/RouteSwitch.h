#pragma once

#include <functional>

/** Where the grid layout switches a route: the audio-unit manager of the shared state, which
    routes the source into the output mixer and saves the routing matrix. Main thread. */
namespace RouteSwitch {

using Handler = std::function<void(int input, int output, bool on)>;

/** Routes source index `input` (0 to 13) into output mixer `output` (0 to 11), or removes
    it. Without a manager in the shared state nothing is switched. Main thread. */
void setChannelMap(int input, int output, bool on);

/** Puts `handler` in place of the manager (tests record the calls this way); an empty
    handler restores the manager. Main thread. */
void setHandler(Handler handler);

} // namespace RouteSwitch
