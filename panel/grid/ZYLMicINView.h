#pragma once

#include "panel/grid/ZYLHomeBaseView.h"

class KZCircularView;
class KZLabel;
class QLabel;
class ZYLButtonView;
class ZYLInputProgressView;

/** The hardware input panel ("硬件输入"), upper left in the mixer window: the
   microphone gain knob (18 steps) with its dB readout, the phantom power
   ("48v") and microphone mute ("M") switches, and the input-pair strips of the
   microphone, OTG and Bluetooth pairs (sources 1 to 6); the Bluetooth strip
   polls the Bluetooth state.

    1.0 s after it is built and after every "rawDeviceAdded" the panel reads the
   gain and the two switches back from the interface. Device requests go through
   the USB worker, so a silent device never holds up the window; a read that
   fails leaves its control as it was. Main thread. */
class ZYLMicINView : public ZYLHomeBaseView {
    Q_OBJECT
public:
    explicit ZYLMicINView(QWidget *parent = nullptr);

    KZCircularView *const inputVolumeView;
    ZYLButtonView *btn48V = nullptr;
    ZYLButtonView *inbutn = nullptr;
    QLabel *const imaegView;
    KZLabel *const micNameLb;
    ZYLInputProgressView *const micIn;
    ZYLInputProgressView *const otgIn;
    ZYLInputProgressView *const BTIn;
    KZLabel *const micVolumeLabel;

    /** Schedules refreshFromDevice 1.0 s from now. */
    void addDeviceFunc();
    /** Reads phantom power, microphone mute and the gain back into the controls.
     */
    void refreshFromDevice();
    /** The knob's callback: writes gain step `step` to the interface, keeps it in
       the shared state and shows its dB. Steps outside 0 to 18 are ignored. */
    void setMicGain(int step);

    /** After a settings import: writes the shared state's gain step (clamped to 0 to 18) to
        the interface and shows it; a NaN step changes nothing. */
    void applyImportedGain();
    /** After a settings import: shows phantom power and microphone mute from the shared
        state (on only for 1) and writes them to the interface. */
    void applyImportedSwitches();

private:
    void setupUI();
};
