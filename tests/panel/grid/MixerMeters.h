/*
 * Flattens the strips' meter pairs into one list, so that a test can reach a meter by its number:
 * source s is entry s - 1 and destination d is entry 14 + d - 1.
 */
#pragma once

#include "panel/grid/ZYLBLView.h"
#include "panel/grid/ZYLBRView.h"
#include "panel/grid/ZYLHardwareOutView.h"
#include "panel/grid/ZYLInputProgressView.h"
#include "panel/grid/ZYLLevelMeter.h"
#include "panel/grid/ZYLMainContainView.h"
#include "panel/grid/ZYLMicINView.h"
#include "panel/grid/ZYLOutProgressView.h"

#include <QList>

/** The container's 26 meters: sources 1 to 14, then destinations 1 to 12. */
inline QList<ZYLLevelMeter *> mixerMeters(ZYLMainContainView &root)
{
    QList<ZYLLevelMeter *> m;
    for (ZYLInputProgressView *s :
         {root.micInView->micIn, root.micInView->otgIn, root.micInView->BTIn, root.botL->channel12,
          root.botL->channel34, root.botL->channel56, root.botL->channel78})
        m << s->topView << s->botView;
    /* Seven source strips have filled entries 0 to 13, so destination 6, the second pair's
       botView, becomes entry 19. */
    for (ZYLOutProgressView *s :
         {root.outputView->micOut, root.outputView->otgOut, root.botR->channel12,
          root.botR->channel34, root.botR->channel56, root.botR->channel78})
        m << s->topView << s->botView;
    return m;
}
