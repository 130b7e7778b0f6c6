/*
 * Keeps a Bluetooth button in step with the device through a timer whose ticks hand the USB reads
 * to a worker. Each job returns a second function that applies the results to the shared state and
 * the button, so the reading part touches no widget. The last answered Bluetooth state stays in
 * m_reportedOn, which muteClick reaches because the poll is a direct child of its button. A click
 * only sends a request and restores the button; later ticks show the outcome.
 */
#include "panel/grid/ZYLBluetoothPoll.h"

#include "panel/controls/AssetImages.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbControl.h"
#include "panel/device/UsbRequestWorker.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/foundation/NotificationCenter.h"

#include <QIcon>
#include <QTimer>
#include <QToolButton>

#include <array>

namespace {

const QString kNoMac = QStringLiteral("0000");
constexpr int kButtonSize = 25;

} // namespace

QAbstractButton *ZYLBluetoothPoll::makeButton(QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setText(QStringLiteral("M"));
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    QIcon icon;
    const QSize size(kButtonSize, kButtonSize);
    icon.addPixmap(assetImage(QStringLiteral("bluetoothgray"), size), QIcon::Normal, QIcon::Off);
    icon.addPixmap(assetImage(QStringLiteral("bluetoothlight"), size), QIcon::Normal, QIcon::On);
    button->setIcon(icon);
    button->setIconSize(size);
    button->setChecked(false);
    button->hide();
    QObject::connect(button, &QAbstractButton::clicked, button, [button] { muteClick(button); });
    return button;
}

ZYLBluetoothPoll::ZYLBluetoothPoll(QAbstractButton *button)
    : QObject(button), m_button(button), m_timer(new QTimer(this))
{
    m_timer->setInterval(kIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &ZYLBluetoothPoll::timeRpeat);
    m_timer->start();
}

bool ZYLBluetoothPoll::nextState(bool current, std::optional<uint8_t> enabled,
                                 std::optional<uint8_t> link)
{
    // A failed read is an empty optional, which also differs from 1, so no answer shows as off.
    if (enabled != 1)
        return false;
    if (!link)
        return current;
    if (*link == 3 || *link == 4)
        return true;
    return !current;
}

void ZYLBluetoothPoll::timeRpeat()
{
    // Read before the job is submitted and captured, so that the worker leaves the shared state
    // alone.
    const bool wantMac = ZYLShareHelper::shared().mac == kNoMac;
    const QString key = QStringLiteral("bluetooth-poll-%1").arg(quintptr(this));
    UsbRequestWorker::shared().submit(this, key, [this, wantMac]() -> std::function<void()> {
        std::optional<std::array<uint8_t, 2>> mac;
        if (wantMac) {
            uint8_t bytes[2] = {0, 0};
            if (usbGetMac(bytes))
                mac = std::array<uint8_t, 2>{bytes[0], bytes[1]};
        }
        uint8_t byte = 0;
        std::optional<uint8_t> enabled;
        if (usbGetBTState(&byte))
            enabled = byte;
        std::optional<uint8_t> link;
        if (enabled == 1 && usbGetBTLinkState(&byte))
            link = byte;
        return [this, mac, enabled, link] {
            ZYLShareHelper &share = ZYLShareHelper::shared();
            // Another poll may have stored the suffix while this job ran, so it is checked again.
            // Bytes 0x1a and 0x2b become "1A2B"; two zero bytes count as no id and are asked for
            // again at the next tick.
            if (mac && share.mac == kNoMac) {
                const QString text = QString::asprintf("%02x%02x", (*mac)[0], (*mac)[1]);
                if (text != kNoMac) {
                    share.setMac(text.toUpper());
                    // Needs the suffix set just above and must precede the post, on which the
                    // status bar reads the joined name.
                    share.setDeviceNameAndMac(share.deviceName + share.mac);
                    NotificationCenter::defaultCenter().post(K7Notification::deviceNameGet);
                }
            }
            // Without an answer the old report stands, although the button goes off.
            if (enabled)
                m_reportedOn = *enabled == 1;
            m_button->setChecked(nextState(m_button->isChecked(), enabled, link));
        };
    });
}

bool ZYLBluetoothPoll::requestedState(std::optional<bool> reportedOn, bool shownBeforeClick)
{
    return !reportedOn.value_or(shownBeforeClick);
}

void ZYLBluetoothPoll::muteClick(QAbstractButton *button)
{
    // While it blinks the button's phase says nothing about the device: go by its report.
    const bool shownBefore = !button->isChecked();
    // Null when no poll was made for this button; the state it showed before the click then
    // decides.
    const auto *poll = button->findChild<ZYLBluetoothPoll *>(QString(), Qt::FindDirectChildrenOnly);
    const bool requested = requestedState(poll ? poll->m_reportedOn : std::nullopt, shownBefore);
    UsbRequestWorker::shared().submit(QStringLiteral("bluetooth-state"),
                                      [requested] { usbSetBTState(requested ? 1 : 0); });
    // setChecked does not emit clicked, so this cannot start another request.
    button->setChecked(shownBefore);
}
