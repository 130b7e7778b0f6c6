#pragma once

#include "panel/controls/LayerView.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class KZLabel;
class MeterTrack;
class Output;
class StripButton;
class ZYLSlider;

/** The strip layout's strip under one pair of destinations: the two channel numbers, two
    vertical level meters, two gain sliders from -90 dB to +6 dB with their dB readouts, a
    link toggle that moves both sliders together, a zero button that returns both channels
    to 0 dB, a mute toggle and the pair's name.

    A channel's gain is the master volume of its output mixer's matrix mixer, 10^(dB/20),
    which the render thread reads as an atomic; mute sets the mixers' atomic mute flag. The
    link and mute states are kept in the user defaults under keys made from the title.
    Main thread. */
class ZYLNewOutputView : public LayerView {
    Q_OBJECT
public:
    enum class Side { first, second };

    explicit ZYLNewOutputView(QWidget *parent = nullptr);

    ZYLSlider *const leftSlider;
    ZYLSlider *const rightSlider;
    KZLabel *const leftlabel;
    KZLabel *const leftDBLabel;
    KZLabel *const rightlabel;
    KZLabel *const rightDBLabel;
    StripButton *const linkBtn;
    StripButton *const muteBtn;
    StripButton *const zeroBtn;
    KZLabel *const nameLabel;
    /** The meters' tracks; each carries its gradient bar. */
    MeterTrack *const channelLeftView;
    MeterTrack *const channelRightView;

    std::optional<uint32_t> muteindex1() const { return m_muteindex1; }
    std::optional<uint32_t> muteindex2() const { return m_muteindex2; }
    std::optional<QString> title() const { return m_title; }
    /** 1-based number of the first channel's output mixer; reads its gain back into the
        first slider and readout. */
    void setMuteindex1(std::optional<uint32_t> n);
    void setMuteindex2(std::optional<uint32_t> n);
    /** The title (also the suffix of the strip's user-defaults keys); reloads the name and
        the link and mute buttons. */
    void setTitle(std::optional<QString> title);

    /** Header texts; whoever sets them also puts them into leftlabel and rightlabel. */
    std::optional<QString> subtitle1 = QStringLiteral("1");
    std::optional<QString> subtitle2 = QStringLiteral("2");

    /** Shows `level` (0 to 1) on the first or second meter. */
    void setLeftLevel(double level);
    void setRightLevel(double level);

    /** Sets the master volume of output mixer `index` (0-based) to `gain` dB and stores the
        linear value under "linear" + index. A missing mixer is skipped. */
    void setGain(int index, float gain);
    /** Shows both mixers' master volume in dB, and moves the sliders to it when `moveSliders`
        is set. A gain of 0 (no level at all) shows as the sliders' lowest value. */
    void refreshGainReadout(bool moveSliders);

    void reloadState();
    void sliderChanged(ZYLSlider *slider, Side side);
    void linkChanged();
    void muteChanged();
    void zeroGains();

    /** The dB a master volume `linear` stands for, in single precision; no level at all
        (0, negative or not a number) gives `lowest`. Pure. */
    static float gainToDb(float linear, float lowest);
    /** The shortest decimal text that reads back as `value` in single precision, with a
        ".0" on whole numbers and an exponent below 0.0001: "1.0", "0.1", "3.1622776e-05".
        Pure. */
    static QString floatText(float value);

    static constexpr int kMinimumGain = -90;
    static constexpr int kMaximumGain = 6;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    /** The output mixer behind 0-based `index`, when it and its matrix mixer exist. */
    static std::shared_ptr<Output> mixerAt(int64_t index);
    void applySliderGain(ZYLSlider *moved, Side side);
    void setBothSliders(int value);
    void placeChildren();

    std::optional<uint32_t> m_muteindex1;
    std::optional<uint32_t> m_muteindex2;
    std::optional<QString> m_title;
    LayerView *m_leftEdge;
    LayerView *m_rightEdge;
    LayerView *m_headerDivider;
};
