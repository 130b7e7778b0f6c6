/*
 * Builds and rebuilds the audio units for one set of devices and keeps the routing between them. A
 * device set-up enters through setDevices, which publishes the devices and rate and then calls
 * buildUnit; a rate change enters on the listener thread, is queued to the main thread and ends in
 * the same buildUnit. Each build stops the old units, creates the inputs before the outputs that
 * take them, carries routing over, publishes both lists in ZYLShareHelper and saves the matrix.
 * Static functions read that shared state, so they work without a manager at hand.
 */
#include "panel/audio/ZYLAudioHelper.h"

#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/foundation/Console.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"

#include <QDateTime>

namespace {

const QString kChangeSampleRate = K7Notification::changeSampeRate;
constexpr double kRateReportWindowSeconds = 3.0;
constexpr int kStartDelayMilliseconds = 200;

QString addressText(const void *p)
{
    return QString::asprintf("%p", p);
}

// Row `index` of the saved matrix as routing flags, when it is a list of booleans.
std::optional<std::vector<bool>> savedRow(const QVariantList &saved, int index)
{
    // Fewer saved rows than outputs is normal after a device gains channels; the extra outputs
    // have no row.
    if (index >= saved.size())
        return std::nullopt;
    const QVariant row = saved.at(index);
    if (row.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    std::vector<bool> flags;
    for (const QVariant &v : row.toList()) {
        // The type is checked because QVariant::toBool would quietly convert numbers and strings.
        // One element of another type rejects the whole row, while an empty list gives an empty
        // row, not nullopt.
        if (v.typeId() != QMetaType::Bool)
            return std::nullopt;
        flags.push_back(v.toBool());
    }
    return flags;
}

} // namespace

std::function<void(double)> ZYLAudioHelper::sampleRateMenuRefresher;

std::shared_ptr<ZYLAudioHelper>
ZYLAudioHelper::init(std::shared_ptr<CoreAudioDevice> aggregationDevice,
                     std::shared_ptr<CoreAudioDevice> nullAudioDevice,
                     std::shared_ptr<CoreAudioDevice> hardwareDevice)
{
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<ZYLAudioHelper> helper(new ZYLAudioHelper);
    if (aggregationDevice && aggregationDevice->system()) {
        // The listener holds a weak pointer, so its registration does not keep the manager alive
        // and the destructor can still run to remove it.
        std::weak_ptr<ZYLAudioHelper> weak = helper;
        // Kept separately because setDevices may replace aggregationDevice, and the listener has
        // to be removed from the system it was added to.
        helper->m_listenerSystem = aggregationDevice->system();
        helper->m_listener = helper->m_listenerSystem->addPropertyListener(
            aggregationDevice->id(), AudioDeviceProperty::NominalSampleRate,
            [weak](AudioObjectID, AudioDeviceProperty) { sampleRateChanged(weak); });
    }
    console::print(QStringLiteral("The  address of the class is ===: ") +
                   addressText(helper.get()));
    // Registration comes first because the moves here leave the local device pointers empty.
    helper->setDevices(std::move(aggregationDevice), std::move(nullAudioDevice),
                       std::move(hardwareDevice), true);
    return helper;
}

ZYLAudioHelper::~ZYLAudioHelper()
{
    if (m_listenerSystem && m_listener)
        m_listenerSystem->removeListener(m_listener);
}

QString ZYLAudioHelper::sampleRateText(double rate)
{
    // The cast drops the fraction: 44100.0 gives "44100Hz" and 47999.9 gives "47999Hz".
    return QString::number(qint64(rate)) + QStringLiteral("Hz");
}

void ZYLAudioHelper::setDevices(std::shared_ptr<CoreAudioDevice> a,
                                std::shared_ptr<CoreAudioDevice> v,
                                std::shared_ptr<CoreAudioDevice> h, bool restore)
{
    aggregationDevice = std::move(a);
    nullAudioDevice = std::move(v);
    hardwareDevice = std::move(h);
    ZYLShareHelper &share = ZYLShareHelper::shared();
    share.aggregationDevice = aggregationDevice;
    share.hardwareDevice = hardwareDevice;
    share.nullAudioDevice = nullAudioDevice;

    // When the aggregate's rate can't be read, the shared rate stays as it was, nothing is posted
    // and the virtual device keeps its rate; the units are still built.
    if (const std::optional<double> rate =
            aggregationDevice ? aggregationDevice->nominalSampleRate() : std::nullopt) {
        share.sampleRate = sampleRateText(*rate);
        // Posted after the shared devices and rate are set, so that observers reading them find
        // the new values.
        NotificationCenter::defaultCenter().post(kChangeSampleRate);
        if (const std::optional<double> virtualRate =
                nullAudioDevice ? nullAudioDevice->nominalSampleRate() : std::nullopt;
            virtualRate && *virtualRate != *rate)
            nullAudioDevice->setNominalSampleRate(*rate);
    }
    buildUnit(restore);
}

void ZYLAudioHelper::buildUnit(bool restore)
{
    ZYLShareHelper &share = ZYLShareHelper::shared();
    // Read before anything is rebuilt, since saveChannelMap at the end overwrites the stored
    // matrix.
    const QVariantList saved = share.channelMapArray();

    for (const auto &output : outputUnits) {
        output->volumeIntensity.store(0.0, std::memory_order_relaxed);
        output->outputEngine->stop();
    }
    for (const auto &engine : inputUnits) {
        engine->volumeIntensity.store(0.0, std::memory_order_relaxed);
        if (engine->engine)
            engine->engine->stop();
    }

    // Keeps the old mixers alive while makeOutputUnit copies their routing and mute state into the
    // new ones.
    const std::vector<std::shared_ptr<Output>> previous = std::move(outputUnits);
    outputUnits.clear();
    inputUnits.clear();

    // A missing device or an unreadable channel count is treated as zero channels, so that device
    // simply adds no units.
    auto channels = [](const std::shared_ptr<CoreAudioDevice> &device, AudioDeviceScope scope) {
        return device ? int(device->channelCount(scope).value_or(0)) : 0;
    };
    // Hardware channels come first: with 2 hardware inputs, channel 0 of the virtual device is at
    // index 2. The list must be complete before the outputs are made, as each Output is given it.
    for (int c = 0; c < channels(hardwareDevice, AudioDeviceScope::Input); ++c)
        inputUnits.push_back(std::make_shared<Engine>(hardwareDevice, c));
    for (int c = 0; c < channels(nullAudioDevice, AudioDeviceScope::Input); ++c)
        inputUnits.push_back(std::make_shared<Engine>(nullAudioDevice, c));

    const int hardwareOutputs = channels(hardwareDevice, AudioDeviceScope::Output);
    const int outputs = hardwareOutputs + channels(nullAudioDevice, AudioDeviceScope::Output);
    for (int i = 0; i < outputs; ++i)
        makeOutputUnit(i, hardwareOutputs, previous, restore, saved);

    // On the audio system's worker: the server may be slow to answer, the window must not be.
    if (nullAudioDevice && nullAudioDevice->system())
        m_replacedDefaultOutput->makeDefault(nullAudioDevice->system(), nullAudioDevice->id());

    share.inputUnits = inputUnits;
    share.outputUnits = outputUnits;
    share.isInit = true;
    saveChannelMap();
    // The previous units are released here, stopped.
}

void ZYLAudioHelper::giveBackDefaultOutput()
{
    if (nullAudioDevice && nullAudioDevice->system())
        m_replacedDefaultOutput->giveBack(nullAudioDevice->system());
}

void ZYLAudioHelper::giveBackDefaultOutputLater()
{
    if (nullAudioDevice && nullAudioDevice->system())
        m_replacedDefaultOutput->giveBackLater(nullAudioDevice->system());
}

void ZYLAudioHelper::makeOutputUnit(int i, int hardwareOutputs,
                                    const std::vector<std::shared_ptr<Output>> &previous,
                                    bool restore, const QVariantList &saved)
{
    const bool onHardware = i < hardwareOutputs;
    // Outputs are numbered across both devices. With hardwareOutputs = 2, i = 1 is hardware
    // channel 1 and i = 3 is virtual channel 1.
    std::shared_ptr<Output> output = Output::init(onHardware ? hardwareDevice : nullAudioDevice,
                                                  inputUnits, onHardware ? i : i - hardwareOutputs);
    outputUnits.push_back(output);

    // Old and new mixers are matched by index alone. One that was not started passes on neither
    // routing nor mute.
    if (size_t(i) < previous.size() && previous[size_t(i)] && previous[size_t(i)]->isStart.load()) {
        const Output &before = *previous[size_t(i)];
        output->isStart.store(true);
        scheduleStart(output);
        output->enableArray.assign(before.enableArray.values());
        output->isMute.store(before.isMute.load());
    }

    // Runs after the carry-over, so a saved row with a routed source replaces the routing taken
    // from the previous mixer; the mute state stays.
    if (restore && i < saved.size()) {
        const std::optional<std::vector<bool>> row = savedRow(saved, i);
        if (!row) {
            console::print(QStringLiteral("The saved routing of output %1 is not a list of "
                                          "booleans; it is not restored.")
                               .arg(i + 1));
        } else if (std::find(row->begin(), row->end(), true) != row->end()) {
            output->isStart.store(true);
            scheduleStart(output);
            output->enableArray.assign(*row);
        }
    }
}

void ZYLAudioHelper::scheduleStart(const std::shared_ptr<Output> &output)
{
    // Callers may set the routing just after this call, because the start itself comes only after
    // the delay.
    Output::startAfterMilliseconds(output, kStartDelayMilliseconds);
}

void ZYLAudioHelper::setChannelMap(int input, int output, bool on)
{
    if (output < 0 || size_t(output) >= outputUnits.size() || input < 0 ||
        input >= Output::kSourceCount) {
        console::print(QStringLiteral("No source %1 or destination %2 to route.")
                           .arg(input + 1)
                           .arg(output + 1));
        return;
    }
    Output &o = *outputUnits[size_t(output)];
    // A started mixer takes the change at once. Removing its last source leaves isStart set, and
    // removing a source from an idle mixer changes nothing.
    if (o.isStart.load()) {
        o.enableArray.set(input, on);
    } else if (on) {
        o.isStart.store(true);
        scheduleStart(outputUnits[size_t(output)]);
        o.enableArray.set(input, true);
    }
    saveChannelMap();
}

void ZYLAudioHelper::saveChannelMap() const
{
    QVariantList matrix;
    for (const auto &output : outputUnits) {
        QVariantList row;
        for (bool on : output->enableArray.values())
            row.append(on);
        // The explicit QVariant keeps the row nested; appending the bare list would join its
        // elements to the matrix. savedRow expects this shape, one list of booleans per output.
        matrix.append(QVariant(row));
    }
    ZYLShareHelper::shared().setChannelMapArray(matrix);
}

OSStatus ZYLAudioHelper::sampleRateChanged(const std::weak_ptr<ZYLAudioHelper> &clientData)
{
    const std::shared_ptr<ZYLAudioHelper> helper = clientData.lock();
    console::print(QStringLiteral("执行了sampleCallBack"));
    console::print(QStringLiteral("The  address of the class is ---: ") +
                   addressText(helper.get()));
    // Taken here and not on the main thread, so a queue delay can't carry a report past the
    // window: one made 2 s after a device arrival is ignored even if it is handled 4 s after it.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // The unit lists and the shared state belong to the main thread; so does the rebuild.
    dispatchMainAsync([clientData, now] {
        // Locked again, since the manager may be gone by the time the main thread gets here.
        if (const std::shared_ptr<ZYLAudioHelper> h = clientData.lock())
            h->applySampleRateChange(now);
    });
    return noErr;
}

void ZYLAudioHelper::applySampleRateChange(double reportTime)
{
    ZYLShareHelper &share = ZYLShareHelper::shared();
    // Without a recorded arrival or removal there is no set-up whose reports to ignore.
    if (share.timestamp && !(reportTime - *share.timestamp > kRateReportWindowSeconds))
        return;
    if (!share.isInit)
        return;
    if (const std::optional<double> rate =
            aggregationDevice ? aggregationDevice->nominalSampleRate() : std::nullopt) {
        share.sampleRate = sampleRateText(*rate);
        NotificationCenter::defaultCenter().post(kChangeSampleRate);
    }
    // Queued, so the menu is refreshed in a later main-thread turn, after the rebuild below.
    dispatchMainAsync(&ZYLAudioHelper::refreshSampleRateMenu);
    // No restore: the running mixers hold the current routing and hand it on themselves.
    buildUnit(false);
}

void ZYLAudioHelper::refreshSampleRateMenu()
{
    if (!sampleRateMenuRefresher)
        return;
    const std::shared_ptr<CoreAudioDevice> aggregate = ZYLShareHelper::shared().aggregationDevice;
    if (!aggregate)
        return;
    if (const std::optional<double> rate = aggregate->nominalSampleRate())
        sampleRateMenuRefresher(*rate);
}

QList<bool> ZYLAudioHelper::sampleRateMenuTicks(const QStringList &titles, double nominalRate)
{
    QList<bool> ticks;
    // A copy, because remove() edits the string in place. "48000Hz" becomes 48000 and is ticked at
    // 48000.0; a title that is not a number gets false, so the result keeps one entry per title.
    for (QString title : titles) {
        bool ok = false;
        const double value = title.remove(QStringLiteral("Hz")).toDouble(&ok);
        ticks.append(ok && value == nominalRate);
    }
    return ticks;
}

AudioUnitParameterTarget *ZYLAudioHelper::mixerUnitForOutput(int outputIndex)
{
    // Unset until a build has published its units. The returned pointer belongs to its Output,
    // which the next rebuild replaces, so look it up afresh and don't store it.
    const auto &outputs = ZYLShareHelper::shared().outputUnits;
    if (!outputs || outputIndex < 0 || size_t(outputIndex) >= outputs->size())
        return nullptr;
    const std::shared_ptr<Output> &output = (*outputs)[size_t(outputIndex)];
    return output ? output->mixerUnit.get() : nullptr;
}
