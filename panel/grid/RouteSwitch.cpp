/*
 * Passes a route change to the installed handler or, without one, to the shared audio manager.
 */
#include "panel/grid/RouteSwitch.h"

#include "panel/audio/ZYLAudioHelper.h"
#include "panel/device/ZYLShareHelper.h"

namespace RouteSwitch {

namespace {
Handler &handler()
{
    static Handler h;
    return h;
}
} // namespace

void setChannelMap(int input, int output, bool on)
{
    if (handler()) {
        handler()(input, output, on);
        return;
    }
    // The local shared pointer keeps the manager alive until the call returns.
    if (const std::shared_ptr<ZYLAudioHelper> audio = ZYLShareHelper::shared().audio)
        audio->setChannelMap(input, output, on);
}

void setHandler(Handler h)
{
    handler() = std::move(h);
}

} // namespace RouteSwitch
