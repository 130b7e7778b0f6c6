#include "panel/app/AppDelegate.h"

#include "panel/app/MainWindow.h"
#include "panel/audio/AudioStatus.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/controls/AssetImages.h"
#include "panel/controls/HoverButton.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbMonitoring.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/services/KZNetManager.h"
#include "panel/services/ZYLExportFileHelper.h"
#include "platform/audio/CoreAudioDevice.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>

namespace {

AppDelegate *g_delegate = nullptr;
constexpr QSize kTickSize(15, 15);

std::optional<double> rateOfTitle(QString title)
{
    bool ok = false;
    const double rate = title.remove(QStringLiteral("Hz")).toDouble(&ok);
    return ok ? std::optional<double>(rate) : std::nullopt;
}

// The "selected" picture while ticked and nothing while not: without a picture of its own
// for the unticked state the icon would show the ticked one in both.
QIcon tickIcon()
{
    QIcon icon;
    const QPixmap selected = assetImage(QStringLiteral("selected"), kTickSize);
    if (selected.isNull())
        return icon;
    QPixmap none(selected.size());
    none.setDevicePixelRatio(selected.devicePixelRatio());
    none.fill(Qt::transparent);
    icon.addPixmap(selected, QIcon::Normal, QIcon::On);
    icon.addPixmap(none, QIcon::Normal, QIcon::Off);
    icon.addPixmap(selected, QIcon::Active, QIcon::On);
    icon.addPixmap(none, QIcon::Active, QIcon::Off);
    return icon;
}

} // namespace

AppDelegate::AppDelegate(MainWindow *window, QObject *parent)
    : QObject(parent), sanpleMenu(new QMenu), m_window(window)
{
    g_delegate = this;
    // Closing the window only hides it: routing, meters and the device go on, a second start
    // brings the window back through reopen, and Quit or the session's end ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    connect(window, &MainWindow::openDocument, this, &AppDelegate::openDocument);
    connect(window, &MainWindow::saveDocument, this, &AppDelegate::saveDocument);

    HoverButton::mixerUnitForOutput = &ZYLAudioHelper::mixerUnitForOutput;
    ZYLAudioHelper::sampleRateMenuRefresher = [](double nominalRate) {
        if (AppDelegate *delegate = applicationDelegate())
            delegate->tickSampleRateItems(nominalRate);
    };
}

AppDelegate::~AppDelegate()
{
    if (g_delegate == this)
        g_delegate = nullptr;
    ZYLAudioHelper::sampleRateMenuRefresher = nullptr;
    HoverButton::mixerUnitForOutput = nullptr;
    delete sanpleMenu;
}

AppDelegate *AppDelegate::applicationDelegate()
{
    return g_delegate;
}

const QStringList &AppDelegate::sampleRateTitles()
{
    static const QStringList titles{
        QStringLiteral("44100Hz"), QStringLiteral("48000Hz"),  QStringLiteral("88200Hz"),
        QStringLiteral("96000Hz"), QStringLiteral("176400Hz"), QStringLiteral("192000Hz"),
    };
    return titles;
}

QMenuBar *AppDelegate::mainMenu() const
{
    return m_window->menuBar();
}

void AppDelegate::applicationDidFinishLaunching()
{
    usbStartMonitoring();

    QMenu *settings = new QMenu(tr("设置"), mainMenu());
    QAction *rateItem = settings->addAction(tr("采样率"));
    sanpleMenu->setTitle(rateItem->text());
    rateItem->setMenu(sanpleMenu);

    const QIcon tick = tickIcon();
    for (const QString &title : sampleRateTitles()) {
        QAction *item = sanpleMenu->addAction(title);
        item->setCheckable(true);
        item->setIcon(tick);
        item->setIconVisibleInMenu(true);
        // Ticks change only as clickOutline decides, not by the click itself.
        connect(item, &QAction::triggered, this, [this, item](bool checked) {
            item->setChecked(!checked);
            clickOutline(item);
        });
    }

    mainMenu()->addMenu(settings);
    setMainMenuEnabled(false);
}

void AppDelegate::clickOutline(QAction *sender)
{
    ZYLShareHelper &share = ZYLShareHelper::shared();
    const std::shared_ptr<CoreAudioDevice> aggregate = share.aggregationDevice;
    if (!aggregate || !sender)
        return;

    const QString title = sender->text();
    share.sampleRate = title;
    NotificationCenter::defaultCenter().post(K7Notification::changeSampeRate);

    const std::optional<double> rate = rateOfTitle(title);
    if (!rate)
        return;
    const std::optional<double> current = aggregate->nominalSampleRate();
    if (current && *current == *rate)
        return;

    const OSStatus status = aggregate->setNominalSampleRate(*rate);
    if (!K7_CHECK_AUDIO_STATUS(status)) {
        // The device runs on at its old rate: show that one, not the refused choice.
        console::print(QStringLiteral("The device did not take the sample rate %1.").arg(title));
        if (const std::optional<double> readBack = aggregate->nominalSampleRate()) {
            share.sampleRate = ZYLAudioHelper::sampleRateText(*readBack);
            NotificationCenter::defaultCenter().post(K7Notification::changeSampeRate);
            tickSampleRateItems(*readBack);
        }
        return;
    }
    setTicked(sender, true);
    if (lastItem && lastItem != sender)
        setTicked(lastItem, false);
    lastItem = sender;
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (!hasVisibleWindows) {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isWindow() || w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip ||
                qobject_cast<QMenu *>(w))
                continue;
            if (w->isMinimized())
                w->showNormal();
            else
                w->show();
            w->raise();
            w->activateWindow();
        }
    }
    return true;
}

void AppDelegate::reopen()
{
    bool visible = false;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isWindow() && w->isVisible() && !w->isMinimized() && !qobject_cast<QMenu *>(w) &&
            w->windowType() != Qt::Popup && w->windowType() != Qt::ToolTip) {
            visible = true;
            w->raise();
            w->activateWindow();
        }
    }
    applicationShouldHandleReopen(visible);
}

void AppDelegate::applicationWillTerminate()
{
    // Every end passes here (Quit, the session's signals, the display's loss), before the
    // audio server connection is closed: the desktop's sound must not stay on a device nobody
    // routes any more.
    if (const std::shared_ptr<ZYLAudioHelper> audio = ZYLShareHelper::shared().audio)
        audio->giveBackDefaultOutput();
    // The display's loss ends the program without the event loop's end, where uploads end
    // on their own.
    KZNetManager::endUploads();
    // Does not wait for a lock another process keeps: names what stays unsaved instead.
    UserDefaults::standard().saveBeforeQuit();
    usbInstallHost(nullptr); // close the device before the event loop goes away
}

void AppDelegate::openDocument()
{
    ZYLExportFileHelper::shared().entranceFile();
}

void AppDelegate::saveDocument()
{
    UserDefaults::standard().synchronize();
    ZYLExportFileHelper::shared().exportFile();
}

void AppDelegate::setMainMenuEnabled(bool enabled)
{
    for (QAction *item : mainMenu()->actions())
        item->setEnabled(enabled);
    mainMenu()->update();
}

void AppDelegate::tickSampleRateItems(double nominalRate)
{
    const QList<QAction *> items = sanpleMenu->actions();
    QStringList titles;
    for (const QAction *item : items)
        titles << item->text();
    const QList<bool> ticks = ZYLAudioHelper::sampleRateMenuTicks(titles, nominalRate);
    for (qsizetype i = 0; i < items.size(); ++i) {
        setTicked(items[i], ticks[i]);
        if (ticks[i])
            lastItem = items[i];
    }
}

bool AppDelegate::isTicked(const QAction *item)
{
    return item && item->isChecked();
}

void AppDelegate::setTicked(QAction *item, bool ticked)
{
    item->setChecked(ticked);
}
