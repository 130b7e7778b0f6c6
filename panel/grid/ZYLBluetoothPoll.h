#pragma once

#include <QObject>

#include <cstdint>
#include <optional>

class QAbstractButton;
class QTimer;
class QWidget;

/** The Bluetooth button of an input strip and its 0.3 s poll, shared by the grid layout's
    and the strip layout's Bluetooth strips.

    Every tick reads, on the USB worker (UsbRequestWorker, so a silent device never holds up
    the window), the device id suffix while the shared state has none yet ("0000"; once known
    it is stored upper-case, the status bar's name becomes the device name followed by it and
    "deviceNameGet" is posted), then the Bluetooth state, and shows it on the button: on while
    a source is linked (link 3 or 4), blinking with a 0.6 s period while Bluetooth is on and
    nothing is linked, off while Bluetooth is off or the device does not answer. A failed link
    read leaves the button as it is.

    A click asks the device for the other state than the one it last reported (while the
    button blinks, Bluetooth is on, whatever the blink phase shows) and puts the button back;
    the next tick shows what the device did.

    Use:
        BTMute = ZYLBluetoothPoll::makeButton(strip);   // hidden, off; clicks handled
        ...lay it out (25 x 25)...
        timer = new ZYLBluetoothPoll(BTMute);           // owned by the button; polls from now
        BTMute->show();

    Main thread. */
class ZYLBluetoothPoll : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 300;

    /** The Bluetooth button: a borderless toggle titled "M" showing "bluetoothgray" while off
        and "bluetoothlight" while on; hidden and off. Its click runs muteClick. */
    static QAbstractButton *makeButton(QWidget *parent);

    /** Starts polling for `button` every 0.3 s; the poll is a child of the button. */
    explicit ZYLBluetoothPoll(QAbstractButton *button);

    QAbstractButton *button() const { return m_button; }
    QTimer *timer() const { return m_timer; }

    /** One tick of the poll; its results reach the button when the worker has read them. */
    void timeRpeat();

    /** The button's action, after the toggle has flipped: writes the state asked for to the
        device (1 on, 0 off) and sets the button back. */
    static void muteClick(QAbstractButton *button);

    /** The state a click asks for: the other one than the device last reported (`reportedOn`:
        Bluetooth enabled), or, before any report, the other one than the button showed.
        Pure. */
    static bool requestedState(std::optional<bool> reportedOn, bool shownBeforeClick);

    /** The button's state after a tick that read `enabled` and `link` (nothing: the read
        failed or was not made) while the button showed `current`. Pure. */
    static bool nextState(bool current, std::optional<uint8_t> enabled,
                          std::optional<uint8_t> link);

private:
    QAbstractButton *m_button;
    QTimer *m_timer;
    /** Whether Bluetooth was enabled at the last tick the device answered. */
    std::optional<bool> m_reportedOn;
};
