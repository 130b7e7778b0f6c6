#pragma once

#include "panel/grid/ZYLHomeBaseView.h"

#include <optional>

class KZCircularView;
class KZLabel;
class QLabel;
class ZYLButtonView;
class ZYLOutProgressView;

/** The hardware output panel ("硬件输出"), upper right in the mixer window: the headphone
    knob (a level written to the interface), the OTG knob (a gain on the output mixers of OTG
    outputs 3 and 4), the headphone mute ("M") and "Hi" switches, and the output-pair strips
    "HP" (destinations 1 and 2) and "OTG Out" (3 and 4).

    Both knob values persist in the user defaults ("HPVolume", "OTGOutVolume"). 1.0 s after
    it is built and after every "rawDeviceAdded" the panel restores the OTG gain and the
    headphone level and reads the switches (and, without a stored headphone value, the level)
    back from the interface. Device requests go through the USB worker, so a silent device
    never holds up the window; a read that fails leaves its control as it was.
    Main thread. */
class ZYLHardwareOutView : public ZYLHomeBaseView {
    Q_OBJECT
public:
    explicit ZYLHardwareOutView(QWidget *parent = nullptr);

    KZCircularView *const output12VolumeView;
    KZCircularView *const output34VolumeView;
    QLabel *const imaegView;
    KZLabel *const hpNameLb;
    KZLabel *const otgNameLb;
    ZYLButtonView *out12butn = nullptr;
    ZYLButtonView *hiBtn = nullptr;
    ZYLOutProgressView *const micOut;
    ZYLOutProgressView *const otgOut;

    /** Schedules restoreFromDevice 1.0 s from now. */
    void addDeviceFunc();
    /** Restores the knobs and reads the switches back (see the class comment). */
    void restoreFromDevice();

    /** The headphone knob's callback: writes level `value` + 27 to both headphone channels,
        keeps the value in the shared state and stores it. Values outside 0 to 100 are
        ignored. */
    void setHeadphoneVolume(int value);
    /** The OTG knob's callback: with at least four output mixers, stores the value, sets the
        OTG gain on mixers 3 and 4 and keeps the value in the shared state. */
    void setOTGVolume(int value);

    /** After a settings import: writes the shared state's headphone value (clamped to 0 to
        100) plus 27 to both headphone channels and shows it; with at least four output mixers
        sets the shared OTG value's gain on mixers 3 and 4 and shows it. Each value applied is
        stored as its knob stores it, for the next restore. NaN values change nothing. */
    void applyImportedLevels();
    /** After a settings import: shows headphone mute and "Hi" from the shared state (on only
        for 1) and writes them to the interface. */
    void applyImportedSwitches();

    /** The OTG value the panel shows: the knob's, once the knob, the restore or a settings
        import set it; before that the stored one. */
    double otgVolume() const;
    /** Shows `value` on the OTG knob and makes it the panel's OTG value. */
    void showOTGVolume(double value);

    /** Sets the OTG gain of knob value `value` as the master volume of output mixers 3 and
        4 where they and their matrix mixers exist. */
    static void applyOTGGain(double value);
    /** The accent colour of the panel's title and knobs. */
    static QColor accentColor() { return QColor(117, 251, 253); }

private:
    void setupUI();
    std::optional<double> m_otgVolume;
};
