#pragma once

#include "panel/controls/LayerView.h"

#include <QString>

#include <optional>

class KZLabel;
class MeterTrack;
class QAbstractButton;
class QLineEdit;
class ZYLBluetoothPoll;

/** An input-pair strip of the strip layout: a name box, two channel numbers, two
    horizontal level meters and, on the Bluetooth pair, the Bluetooth button with the same
    0.3 s poll as the grid layout's Bluetooth strip (ZYLBluetoothPoll). The container sets
    its texts, starts the Bluetooth strip's poll and feeds the meters. Main thread. */
class ZYLNewInputView : public LayerView {
    Q_OBJECT
public:
    explicit ZYLNewInputView(QWidget *parent = nullptr);

    /** The pair's title; not editable. */
    QLineEdit *const nameTf;
    /** The meters' tracks; each carries its gradient bar. */
    MeterTrack *const channelOneView;
    MeterTrack *const channelTwoView;
    /** The Bluetooth button; hidden until the container starts the poll. */
    QAbstractButton *const BTMute;
    /** The Bluetooth poll, installed by the container on the Bluetooth strip only. */
    ZYLBluetoothPoll *timer = nullptr;
    KZLabel *const toplabel;
    KZLabel *const botlabel;

    /** Set by the container when it starts the Bluetooth poll. */
    std::optional<bool> isShow;
    /** Texts the container writes and copies into nameTf, toplabel and botlabel. */
    std::optional<QString> title;
    std::optional<QString> subtitle1;
    std::optional<QString> subtitle2;

    /** One tick of the Bluetooth poll; nothing without one. */
    void timeRpeat();

    /** Shows `level` (0 to 1) on the first or second meter. */
    void setChannelOneLevel(double level);
    void setChannelTwoLevel(double level);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeChildren();

    LayerView *m_bottomLine;
    LayerView *m_topLine;
    LayerView *m_middleMark;
};
