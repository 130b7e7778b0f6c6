/*
 * Shows device facts from ZYLShareHelper as a row of labels placed by hand in layoutChain.
 * Notifications drive the refreshes, and each refresh rewrites the texts before laying the row
 * out, because a label's place depends on the widths of those before it. m_chain holds the row
 * from left to right in the order of the makeLabel calls, while temL moves along it and ends on
 * the last label.
 */
#include "panel/grid/ZYLBottomView.h"

#include "panel/controls/KZLabel.h"
#include "panel/controls/NSColor.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/EventMapping.h"

#include <QEvent>

namespace {
const QString kOtgCaption = QStringLiteral("OTG MAX:");
}

ZYLBottomView::ZYLBottomView(QWidget *parent) : QWidget(parent)
{
    // Has no parent yet, which is how makeLabel tells its first call from later ones.
    temL = new KZLabel();
    temL->setGeometry(0, 0, 0, 0);
    namel = makeLabel();
    namel->setStringValue(ZYLShareHelper::shared().deviceNameAndMac);
    snl = makeLabel();
    softVersionl = makeLabel();
    statuel = makeLabel();
    samplel = makeLabel();
    bufferl = makeLabel();
    snl->setStringValue(snText());
    softVersionl->setStringValue(versionText());
    statuel->setStringValue(kOtgCaption);
    samplel->setStringValue(sampleText());
    layoutChain();

    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.addObserver(this, K7Notification::rawDeviceAdded,
                       [this](const Notification &) { addDeviceFunc(); });
    center.addObserver(this, K7Notification::initFinish,
                       [this](const Notification &) { addDeviceFunc(); });
    center.addObserver(this, K7Notification::rawDeviceRemoved,
                       [this](const Notification &) { removeDeviceFunc(); });
    center.addObserver(this, K7Notification::changeSampeRate,
                       [this](const Notification &) { changeSampeRate(); });
    center.addObserver(this, K7Notification::deviceNameGet,
                       [this](const Notification &) { deviceNameGet(); });
}

KZLabel *ZYLBottomView::makeLabel()
{
    // True on the first call only: the anchor joins the chain as entry 0. Afterwards temL is a
    // label made below, already a child of this view.
    if (temL->parent() != this) {
        temL->setParent(this);
        m_chain.append(temL);
    }
    auto *label = new KZLabel(this);
    label->setTextColor(labelTextColor());
    label->setFont(ui::systemFont(12));
    label->setAlignment(Qt::AlignHCenter);
    m_chain.append(label);
    temL = label;
    return label;
}

void ZYLBottomView::layoutChain()
{
    // Each label is as wide as its text, vertically centred, 70 after the one before; the
    // first anchor is the empty label at the origin.
    int right = 0;
    // With texts 100 and 60 wide the first two labels start at 70 and 240. An emptied label still
    // keeps its place in the row and its gap.
    for (int i = 0; i < m_chain.size(); ++i) {
        KZLabel *label = m_chain[i];
        if (i == 0) {
            right = label->geometry().x() + label->width();
            continue;
        }
        const QSize size = label->sizeHint();
        const int x = right + kGap;
        label->setGeometry(x, (height() - size.height()) / 2, size.width(), size.height());
        right = x + size.width();
    }
}

bool ZYLBottomView::event(QEvent *event)
{
    // A label whose text changed elsewhere (the OTG state) asks for a new size: the labels
    // after it move along.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)
        layoutChain();
    // The base class gets these events as well, since nothing is consumed here.
    return QWidget::event(event);
}

QString ZYLBottomView::snText() const
{
    return tr("序列号") + QStringLiteral("：") + ZYLShareHelper::shared().deviceSn;
}

QString ZYLBottomView::versionText() const
{
    return tr("固件") + QStringLiteral(":v") + ZYLShareHelper::shared().deviceVersion;
}

QString ZYLBottomView::sampleText() const
{
    return tr("采样率") + QStringLiteral(":") + ZYLShareHelper::shared().sampleRate;
}

void ZYLBottomView::addDeviceFunc()
{
    namel->setStringValue(ZYLShareHelper::shared().deviceNameAndMac);
    snl->setStringValue(snText());
    softVersionl->setStringValue(versionText());
    // Back to the bare caption: a state text written from elsewhere is gone until it is written
    // again.
    statuel->setStringValue(kOtgCaption);
    samplel->setStringValue(sampleText());
    layoutChain();
}

void ZYLBottomView::removeDeviceFunc()
{
    // The captions go too, which is why addDeviceFunc rewrites whole texts and not just the
    // values.
    for (KZLabel *label : {namel, snl, softVersionl, statuel, samplel, bufferl})
        label->setStringValue(QString());
    layoutChain();
}

void ZYLBottomView::changeSampeRate()
{
    // The rate listener posts from its own thread: the label changes on the main thread,
    // reading the rate then. A status bar destroyed before that drops the call.
    postToThreadOf(this, [this] {
        samplel->setStringValue(sampleText());
        layoutChain();
    });
}

void ZYLBottomView::deviceNameGet()
{
    // ZYLBluetoothPoll posts this once the suffix is stored; the changed name shifts the labels
    // after it, hence the new layout.
    namel->setStringValue(ZYLShareHelper::shared().deviceNameAndMac);
    layoutChain();
}
