#pragma once

#include <QList>
#include <QWidget>

class KZLabel;

/** The status bar along the bottom of the mixer window: device name with its id suffix,
    serial number, firmware version, OTG link state, sample rate and an empty last field,
    each label as wide as its text and 70 points after the one before.

    Refreshes from the shared state on "rawDeviceAdded", "initFinish", "rawDeviceRemoved",
    "deviceNameGet" (posted on the main thread) and "changeSampeRate", which may come from
    the rate listener's thread and is applied later on the main thread. */
class ZYLBottomView : public QWidget {
    Q_OBJECT
public:
    explicit ZYLBottomView(QWidget *parent = nullptr);

    /** The anchor of the label chain; after the set-up, the last label made. */
    KZLabel *temL = nullptr;
    KZLabel *namel = nullptr;
    KZLabel *snl = nullptr;
    KZLabel *softVersionl = nullptr;
    /** The OTG state; the root view's tick writes its text. */
    KZLabel *statuel = nullptr;
    KZLabel *samplel = nullptr;
    KZLabel *bufferl = nullptr;

    /** Refreshes every field from the shared state but the last. Main thread. */
    void addDeviceFunc();
    /** Empties all six fields. Main thread. */
    void removeDeviceFunc();
    /** Queues the sample-rate refresh to the main thread. Any thread. */
    void changeSampeRate();
    /** Refreshes the device name. Main thread. */
    void deviceNameGet();

    /** Gap between one label's right edge and the next one's left edge. */
    static constexpr int kGap = 70;

protected:
    bool event(QEvent *event) override;

private:
    KZLabel *makeLabel();
    void layoutChain();
    QString snText() const;
    QString versionText() const;
    QString sampleText() const;

    // The chain from the first anchor to the last label, left to right.
    QList<KZLabel *> m_chain;
};
