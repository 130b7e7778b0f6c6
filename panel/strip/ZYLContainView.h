#pragma once

#include <QWidget>

#include <array>
#include <memory>

class QTimer;
class ZYLAudioHelper;
class ZYLBottomView;
class ZYLChannelBusView;
class ZYLNewHALView;
class ZYLNewInputView;
class ZYLNewOutputView;

/** The root view of the strip layout, the second complete layout of the mixer window: the
    14 x 12 routing grid, the seven input strips that label its rows, the six output strips
    under its columns, the hardware holder and the status bar. Its 0.1 s timer copies the
    capture engines' and output mixers' levels into the meters; every grid click goes to
    the audio-unit manager.

    No code path of the program creates it. A builder that does creates it after the
    audio-unit manager has built its units: the output strips read the mixers' gains while
    the container is set up. It is complete when constructed and runs until destroyed.
    Main thread. */
class ZYLContainView : public QWidget {
    Q_OBJECT
public:
    /** Builds every child, starts the timers and lays the children out in `frame`. */
    explicit ZYLContainView(const QRect &frame = {}, QWidget *parent = nullptr);
    ~ZYLContainView() override;

    /** The manager that receives the grid's routing changes; none: clicks only recolour. */
    std::shared_ptr<ZYLAudioHelper> audio;
    /** The 0.1 s meter timer. */
    QTimer *timer = nullptr;

    ZYLChannelBusView *const zylChannelBusView;
    ZYLNewInputView *const zylMicIn;
    ZYLNewInputView *const zylOTGIn;
    ZYLNewInputView *const zylBTIn;
    ZYLNewInputView *const zylVirtualIn12;
    ZYLNewInputView *const zylVirtualIn34;
    ZYLNewInputView *const zylVirtualIn56;
    ZYLNewInputView *const zylVirtualIn78;
    ZYLNewOutputView *const zylMicOut;
    ZYLNewOutputView *const zylOTGOut;
    ZYLNewOutputView *const zylVirtualOut12;
    ZYLNewOutputView *const zylVirtualOut34;
    ZYLNewOutputView *const zylVirtualOut56;
    ZYLNewOutputView *const zylVirtualOut78;
    ZYLBottomView *const bottomVew;
    ZYLNewHALView *const HALView;

    /** The input strips top to bottom and the output strips left to right. */
    std::array<ZYLNewInputView *, 7> inputStrips() const;
    std::array<ZYLNewOutputView *, 6> outputStrips() const;

    /** One meter tick: 14 capture levels onto the input strips, then 12 output levels onto
        the output strips. With a capture list shorter than 14 nothing changes at all. */
    void timerFired();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void setupUI();
    void placeChildren();
};
