#include "panel/grid/ZYLMainContainView.h"

#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/UsbRequestWorker.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/DevicePoll.h"
#include "panel/grid/RouteLabels.h"
#include "panel/grid/StoredGains.h"
#include "panel/grid/ZYLBLView.h"
#include "panel/grid/ZYLBMidView.h"
#include "panel/grid/ZYLBRView.h"
#include "panel/grid/ZYLBottomView.h"
#include "panel/grid/ZYLHardwareOutView.h"
#include "panel/grid/ZYLInputProgressView.h"
#include "panel/grid/ZYLMicINView.h"
#include "panel/grid/ZYLOutProgressView.h"
#include "panel/grid/ZYLTMidView.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Anchor.h"
#include "platform/ui/EventMapping.h"

#include <QTimer>

#include <cmath>

namespace {

constexpr int kSources = 14;
constexpr int kHardwareSources = 6;
constexpr int kDestinations = 12;
constexpr int kTickMs = 100;
constexpr int kStartDelayMs = 200;
constexpr int kSideWidth = 345;
constexpr int kEdge = 3;
constexpr int kTop = 10;
constexpr int kRowGap = 4;
constexpr int kStatusBarHeight = 42;

/** The meters of one pair of sources or destinations: an input or an output strip. */
template <typename Strip> void showPair(Strip *strip, double first, double second)
{
    strip->setTopLevel(first);
    strip->setBottomLevel(second);
}

/** After an import: the aggregate device follows the imported rate text, which the status
    bar shows at once. A text that is not a rate leaves the rate as it is. */
void applyImportedSampleRate()
{
    ZYLShareHelper &share = ZYLShareHelper::shared();
    const std::shared_ptr<CoreAudioDevice> aggregate = share.aggregationDevice;
    if (!aggregate)
        return;
    NotificationCenter::defaultCenter().post(K7Notification::changeSampeRate);
    QString text = share.sampleRate;
    bool ok = false;
    const double rate = text.remove(QStringLiteral("Hz")).toDouble(&ok);
    if (!ok || !std::isfinite(rate) || rate <= 0) {
        console::print(QStringLiteral("The imported sample rate \"%1\" is not a rate; the rate is "
                                      "left as it is.")
                           .arg(share.sampleRate));
        return;
    }
    const std::optional<double> current = aggregate->nominalSampleRate();
    if (!current || *current != rate)
        aggregate->setNominalSampleRate(rate);
}

/** After an import: every output mixer takes its row of the imported matrix; an idle one
    that gains a source starts 200 ms later. Rows that are not lists of booleans, and rows
    beyond the mixers, change nothing; a started mixer left without sources keeps running. */
void applyImportedRouting(const QVariantList &matrix)
{
    const auto &outputs = ZYLShareHelper::shared().outputUnits;
    if (!outputs)
        return;
    for (int i = 0; i < matrix.size() && i < int(outputs->size()); ++i) {
        const std::shared_ptr<Output> &output = (*outputs)[size_t(i)];
        const std::optional<QVariantList> row = RouteLabels::booleanRow(matrix, i);
        if (!output || !row) {
            if (!row)
                console::print(QStringLiteral("The imported routing of output %1 is not a list "
                                              "of booleans; it is left as it is.")
                                   .arg(i + 1));
            continue;
        }
        std::vector<bool> flags;
        for (const QVariant &v : *row)
            flags.push_back(v.toBool());
        output->enableArray.assign(flags);
        if (!output->isStart.load() && std::find(flags.begin(), flags.end(), true) != flags.end()) {
            output->isStart.store(true);
            Output::startAfterMilliseconds(output, kStartDelayMs);
        }
    }
}

} // namespace

ZYLMainContainView::ZYLMainContainView(QWidget *parent)
    : QWidget(parent), timer(new QTimer(this)), micInView(new ZYLMicINView(this)),
      outputView(new ZYLHardwareOutView(this)), botL(new ZYLBLView(this)),
      botR(new ZYLBRView(this)), bottomVew(new ZYLBottomView(this))
{
    timer->setInterval(kTickMs);
    connect(timer, &QTimer::timeout, this, &ZYLMainContainView::timerFired);
    timer->start();
    NotificationCenter::defaultCenter().addObserver(
        this, K7Notification::gridViewBtnIsOnName,
        [this](const Notification &n) { gridViewBtnIsOn(n); });
    NotificationCenter::defaultCenter().addObserver(
        this, K7Notification::entranceFileSuccesName,
        [this](const Notification &) { entranceFileSucces(); });
    // A mixer that starts sets its gains to unity; the layout's own gains must follow at once.
    Output::didStartEngine = [this](Output &output) {
        StoredGains::reapply(output, [this] { return outputView->otgVolume(); });
    };
    setupUI();
}

ZYLMainContainView::~ZYLMainContainView()
{
    Output::didStartEngine = nullptr;
}

QList<QRect> ZYLMainContainView::panelGeometry(const QSize &size)
{
    const int w = size.width();
    const double h = size.height();
    // Rows of half the height less 28 each, 4 apart; edges rounded once, so the status bar
    // always keeps its 42 points whatever the height.
    const int upperBottom = int(std::lround(kTop + h / 2 - 28));
    const int lowerTop = int(std::lround(kTop + h / 2 - 28 + kRowGap));
    const int lowerBottom = size.height() - kStatusBarHeight;
    const int middleLeft = kEdge + kSideWidth + kEdge;
    const int middleWidth = std::max(0, w - 2 * (kSideWidth + 2 * kEdge));
    const int rightLeft = w - kEdge - kSideWidth;
    const int upper = upperBottom - kTop;
    const int lower = lowerBottom - lowerTop;
    return {QRect(kEdge, kTop, kSideWidth, upper),
            QRect(rightLeft, kTop, kSideWidth, upper),
            QRect(middleLeft, kTop, middleWidth, upper),
            QRect(kEdge, lowerTop, kSideWidth, lower),
            QRect(rightLeft, lowerTop, kSideWidth, lower),
            QRect(middleLeft, lowerTop, middleWidth, lower),
            QRect(0, lowerBottom, w, kStatusBarHeight)};
}

void ZYLMainContainView::setupUI()
{
    // The top-middle panel registers the drop cells first; the bottom-middle one appends.
    auto *topMiddle = new ZYLTMidView(this);
    auto *bottomMiddle = new ZYLBMidView(this);
    const QList<QWidget *> panels = {micInView, outputView,   topMiddle, botL,
                                     botR,      bottomMiddle, bottomVew};
    for (int i = 0; i < panels.size(); ++i)
        Anchor::follow(panels[i], [i](const QSize &size) { return panelGeometry(size)[i]; });
    recoverLastBuildUI();
}

void ZYLMainContainView::timerFired()
{
    // A device that stops answering makes every request wait for the 500 ms transfer timeout;
    // five reads ten times a second on the main thread would freeze the window. So the reads
    // run on the USB worker and their results are applied here when they arrive. A poll still
    // waiting there is replaced by the next tick's instead of piling up, so once the device
    // answers again the newest state arrives at once. The meters never wait for the reads.
    UsbRequestWorker::shared().submit(
        this, QStringLiteral("device-poll"), [this]() -> std::function<void()> {
            const DevicePoll::Readings readings = DevicePoll::read();
            return [this, readings] {
                if (bottomVew->statuel)
                    bottomVew->statuel->setStringValue(DevicePoll::otgText(readings.otg));
                DevicePoll::apply(readings);
            };
        });
    showLevels();
}

void ZYLMainContainView::showLevels()
{
    const ZYLShareHelper &share = ZYLShareHelper::shared();
    if (share.inputUnits) {
        const auto &engines = *share.inputUnits;
        if (engines.size() < size_t(kSources))
            return;
        auto level = [&](int source) {
            const std::shared_ptr<Engine> &e = engines[size_t(source - 1)];
            return e ? e->volumeIntensity.load(std::memory_order_relaxed) : 0.0;
        };
        const QList<ZYLInputProgressView *> strips = {
            micInView->micIn, micInView->otgIn, micInView->BTIn, botL->channel12,
            botL->channel34,  botL->channel56,  botL->channel78};
        for (int i = 0; i < strips.size(); ++i)
            showPair(strips[i], level(2 * i + 1), level(2 * i + 2));
    }
    if (!share.outputUnits || share.outputUnits->size() < size_t(kDestinations))
        return;
    const auto &outputs = *share.outputUnits;
    auto level = [&](int destination) {
        const std::shared_ptr<Output> &o = outputs[size_t(destination - 1)];
        return o ? o->volumeIntensity.load(std::memory_order_relaxed) : 0.0;
    };
    const QList<ZYLOutProgressView *> strips = {outputView->micOut, outputView->otgOut,
                                                botR->channel12,    botR->channel34,
                                                botR->channel56,    botR->channel78};
    for (int i = 0; i < strips.size(); ++i)
        showPair(strips[i], level(2 * i + 1), level(2 * i + 2));
}

void ZYLMainContainView::entranceFileSucces()
{
    micInView->applyImportedGain();
    outputView->applyImportedLevels();
    micInView->applyImportedSwitches();
    outputView->applyImportedSwitches();
    applyImportedSampleRate();

    ZYLShareHelper &share = ZYLShareHelper::shared();
    if (share.channelViewArray) {
        for (const QPointer<QWidget> &cell : *share.channelViewArray) {
            if (!cell)
                continue;
            for (KZLabel *label : RouteLabels::labelsIn(cell))
                RouteLabels::discardLabel(label);
        }
    }
    share.indexQuoteArray.fill(0);

    // The import stored the matrix already; it is only applied here.
    applyImportedRouting(share.channelMapArray());
    recoverLastBuildUI();
}

KZLabel *ZYLMainContainView::makeRouteLabel(int sourceIndex, int destinationIndex, bool hardware,
                                            int position, QWidget *cell)
{
    auto *label = new KZLabel();
    label->actRowIndex = sourceIndex + 1;
    label->actColIndex = destinationIndex + 1;
    label->setWantsLayer(true);
    label->setFont(ui::systemFont(10));
    label->setTextColor(Qt::white);
    label->setAlignment(Qt::AlignHCenter);
    label->setLayerBorderWidth(1);
    // Interface inputs are maroon and numbered 1 to 6; playback channels green, 1 to 8.
    const QColor color = hardware ? QColor(98, 55, 68) : QColor(31, 101, 47);
    QColor fill = color;
    fill.setAlphaF(0.5);
    label->setLayerBorderColor(color);
    label->setBackgroundColor(fill);
    label->setStringValue(
        QString::number(hardware ? sourceIndex + 1 : sourceIndex + 1 - kHardwareSources));
    label->canDrag = true;
    label->setGeometry(RouteLabels::kPitch * position, RouteLabels::kTop, RouteLabels::kSize,
                       RouteLabels::kSize);
    RouteLabels::setupRouteLabelActions(label, cell);
    return label;
}

void ZYLMainContainView::recoverLastBuildUI()
{
    const QVariantList matrix = ZYLShareHelper::shared().channelMapArray();
    for (int i = 0; i < matrix.size(); ++i) {
        const std::optional<QVariantList> row = RouteLabels::booleanRow(matrix, i);
        if (!row)
            continue;
        QWidget *cell = RouteLabels::dropCell(i + 1);
        if (!cell)
            continue;
        int k = 0;
        for (int j = 0; j < qMin(int(row->size()), kSources); ++j) {
            if (!row->at(j).toBool())
                continue;
            KZLabel *label = makeRouteLabel(j, i, j < kHardwareSources, k++, cell);
            label->setParent(cell);
            label->show();
        }
    }
}

void ZYLMainContainView::gridViewBtnIsOn(const Notification &notification)
{
    const std::optional<RouteLabels::Route> route = RouteLabels::route(notification.object);
    if (!route || route->row < 1 || route->row > kSources)
        return;
    QWidget *cell = RouteLabels::dropCell(route->col);
    if (!cell)
        return;
    const int position = int(RouteLabels::labelsIn(cell).size());
    KZLabel *label = makeRouteLabel(route->row - 1, route->col - 1, route->row <= kHardwareSources,
                                    position, cell);
    label->setParent(cell);
    label->show();
}
