#pragma once

#include "panel/controls/MouseMoveEvent.h"

#include <QAbstractButton>
#include <QPixmap>
#include <QString>

#include <functional>
#include <optional>

class AudioUnitParameterTarget;
class KZLabel;

/** One cell of a routing grid: a toggle for one source (tag `gridRow`) routed to one
    destination (tag `gridCol`). While on, the scroll wheel changes its crosspoint volume
    (0 to 100), which it applies as the input gain of the source's two channels on the
    destination's matrix mixer, shows in a small label while hovered and keeps in the user
    defaults. Hovering is reported to `observer`. Main thread. */
class HoverButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit HoverButton(QWidget *parent = nullptr);

    std::function<void(MouseMoveEvent, HoverButton *)> observer;
    float volume = 100;
    /** Shows the volume while the mouse is over a cell that is on. */
    KZLabel *const label;
    MouseMoveEvent mouseMoveEvent = MouseMoveEvent::exited;

    /** Where the cell finds the matrix mixer of output mixer `outputIndex` (0-based, the
        destination number minus 1). Returns null when the list of output mixers, that entry
        or its mixer unit is absent. Unset, every cell finds none. Set once by the audio
        side at start-up; called on the main thread. */
    static std::function<AudioUnitParameterTarget *(int outputIndex)> mixerUnitForOutput;

    /** The user-defaults key of a crosspoint's volume: "volume" + source + destination, or,
        for the pairs whose digits would run together into another pair's key (1/11 and
        11/1, 1/12 and 11/2), "volume" + source + "_" + destination. */
    static QString volumeKey(int source, int destination);

    /** The crosspoint volume stored for `source` and `destination` (0 to 100), or nothing
        when none is stored or it is not a number. */
    static std::optional<float> storedVolume(int source, int destination);

    /** Sets the volume on the mixer (both channels of the source), shows it on the label
        and stores it. Stops silently without tags or mixer. */
    void applyVolume();
    /** Stores the volume when both tags are set. */
    void saveVolume();
    /** Reads the stored volume when both tags are set (a missing key gives 100); does not
        apply it. */
    void loadVolume();

    /** The picture shown while off, and the one shown while on. */
    void setImage(const QPixmap &image);
    void setAlternateImage(const QPixmap &image);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void attachLabel();
    void report(MouseMoveEvent event);

    QPixmap m_image;
    QPixmap m_alternateImage;
};
