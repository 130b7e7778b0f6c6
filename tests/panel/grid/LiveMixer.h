#pragma once

#include "AudioRig.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "panel/grid/ZYLBMidView.h"
#include "panel/grid/ZYLGridView.h"
#include "panel/grid/ZYLMainContainView.h"
#include "panel/grid/ZYLTMidView.h"

#include <QTest>

/** The grid layout on running simulated audio: the container as the window's content at
    945 by 750, on the audio-unit manager of an AudioRig, with its own 0.1 s tick running. */
struct LiveMixer {
    AudioRig audio;
    ZYLMainContainView root;

    LiveMixer()
    {
        root.resize(945, 750);
        root.show();
        if (!QTest::qWaitForWindowExposed(&root))
            qWarning("the mixer was not exposed");
        audio.rig.system->recordOutput(audio.rig.virtualDevice->id());
        audio.rig.system->recordOutput(audio.rig.hardware->id());
    }

    /** Feeds a tone into source `source` (1 to 6: the interface's inputs, 7 to 14: the
        virtual device's playback channels). */
    void tone(int source, double frequency, float amplitude)
    {
        const bool hardware = source <= 6;
        audio.rig.system->setInputSignal(hardware ? audio.rig.hardware->id()
                                                  : audio.rig.virtualDevice->id(),
                                         uint32_t(hardware ? source - 1 : source - 7),
                                         SimulatedAudioSystem::sine(frequency, amplitude));
    }

    /** The routing grid cell of `source` and `destination`. */
    HoverButton *cell(int source, int destination)
    {
        ZYLGridView *grid = source <= 6 ? root.findChild<ZYLTMidView *>()->gridView
                                        : root.findChild<ZYLBMidView *>()->gridView;
        for (HoverButton *b : grid->buttonArray) {
            if (GridTags::gridRow(b) == source && GridTags::gridCol(b) == destination)
                return b;
        }
        return nullptr;
    }

    /** Shows the routing grids and clicks the cell of `source` and `destination`. */
    void clickRoute(int source, int destination)
    {
        root.findChild<ZYLTMidView *>()->rightBtnClick();
        HoverButton *b = cell(source, destination);
        QVERIFY(b && b->isVisible());
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    }
};
