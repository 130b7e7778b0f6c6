// Runs under with-pipewire.sh with 176.4 and 192 kHz allowed (see CMakeLists.txt): the routing
// engine at 192 kHz, where a block carries four times the frames of one at 48 kHz in the same
// time, with every source routed to every output (the virtual device's outputs go to its
// loopback source, so no route closes a loop). An application plays a tone into the virtual
// device; another listens to the interface's output 1.
#include "tests/support/pipewire/PipeWireProbe.h"
#include "tests/support/pipewire/TestServerDevices.h"

#include "panel/audio/AggregateDevice.h"
#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/audio/CoreAudioDeviceMonitor.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

using TestServerDevices::kInterfaceUID;
constexpr double kRate = 192000;
constexpr int kToneChannel = 3; // of the virtual device: source 10
constexpr int kListenedOutput = 1;
constexpr double kToneFrequency = 1000;

} // namespace

class PipeWireHighRateTest : public QObject {
    Q_OBJECT

    std::shared_ptr<PipeWireAudioSystem> m_system;
    std::unique_ptr<CoreAudioDeviceMonitor> m_monitor;
    std::shared_ptr<CoreAudioDevice> m_interface, m_virtual;
    std::vector<std::shared_ptr<Engine>> m_engines;
    std::vector<std::shared_ptr<Output>> m_outputs;
    std::unique_ptr<PipeWireProbe> m_tone;

    uint64_t resyncs() const
    {
        uint64_t sum = 0;
        for (const auto &o : m_outputs)
            sum += o->readerResyncCount.load() + o->fetchErrorCount.load();
        return sum;
    }

private slots:
    void initTestCase()
    {
        QString error;
        m_system = PipeWireAudioSystem::connect(&error);
        QVERIFY2(m_system, qPrintable(error));
        AudioSystem::setShared(m_system);
        m_monitor = std::make_unique<CoreAudioDeviceMonitor>(m_system);
        for (const auto &device : m_monitor->devices()) {
            if (device->uid() == kInterfaceUID)
                m_interface = device;
            if (device->uid() == kVirtualDeviceUID)
                m_virtual = device;
        }
        QVERIFY(m_interface && m_virtual);
        QCOMPARE(m_virtual->setNominalSampleRate(kRate), noErr);
        QTRY_COMPARE_WITH_TIMEOUT(m_interface->nominalSampleRate(), std::optional(kRate), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(m_virtual->nominalSampleRate(), std::optional(kRate), 5000);
        ZYLShareHelper::shared().hardwareDevice = m_interface;
        ZYLShareHelper::shared().nullAudioDevice = m_virtual;

        for (const auto &device : {m_interface, m_virtual})
            for (uint32_t c = 0; c < device->channelCount(AudioDeviceScope::Input).value_or(0); ++c)
                m_engines.push_back(std::make_shared<Engine>(device, int(c)));
        QCOMPARE(int(m_engines.size()), Output::kSourceCount);
        const uint32_t interfaceOutputs =
            m_interface->channelCount(AudioDeviceScope::Output).value_or(0);
        const uint32_t virtualOutputs =
            m_virtual->channelCount(AudioDeviceScope::Output).value_or(0);
        for (uint32_t i = 0; i < interfaceOutputs + virtualOutputs; ++i) {
            const bool onInterface = i < interfaceOutputs;
            auto o = Output::init(onInterface ? m_interface : m_virtual, m_engines,
                                  int(onInterface ? i : i - interfaceOutputs));
            for (int s = 0; s < Output::kSourceCount; ++s)
                o->enableArray.set(s, true);
            o->isStart = true;
            o->startEngine();
            m_outputs.push_back(o);
        }
        m_tone =
            PipeWireProbe::tone(TestServerDevices::kVirtualSink, kToneChannel, kToneFrequency, 0.5);
        QVERIFY(m_tone);
    }

    void cleanupTestCase()
    {
        m_tone.reset();
        m_outputs.clear();
        m_engines.clear();
        ZYLShareHelper::shared().hardwareDevice.reset();
        ZYLShareHelper::shared().nullAudioDevice.reset();
        m_monitor.reset();
        AudioSystem::setShared(nullptr);
        m_system.reset();
    }

    // The readers never lose their place, and the tone arrives in tune at its level in the
    // cycles the graph ran. On a busy machine the server skips cycles of late clients, which
    // damages the blocks around them: those are told, not failed.
    void routedToneStaysWholeForTenSeconds()
    {
        const Output &listened = *m_outputs[size_t(kListenedOutput)];
        QTRY_VERIFY_WITH_TIMEOUT(listened.volumeIntensity.load() > 0.1, 5000);
        auto recorder = PipeWireProbe::recorder(QStringLiteral("k7_usb_playback"), kListenedOutput,
                                                true, kToneFrequency);
        QVERIFY(recorder);
        QTRY_VERIFY_WITH_TIMEOUT(recorder->measurement().samples > 0, 5000);
        QTest::qWait(500);
        const uint64_t before = resyncs();
        recorder->reset();
        QTest::qWait(10000);
        const PipeWireProbe::Measurement m = recorder->measurement();
        qInfo("10 s at %.0f Hz: %s", kRate, qPrintable(m.text()));
        QCOMPARE(resyncs(), before);
        QVERIFY2(double(m.samples) > kRate * 10 / 2, qPrintable(m.text()));
        QVERIFY2(double(m.toneSamples) > kRate, qPrintable(m.text()));
        QVERIFY2(std::abs(m.frequency - kToneFrequency) < kToneFrequency * 1e-3,
                 qPrintable(m.text()));
        QVERIFY2(m.toneRms > 0.30 && m.toneRms < 0.40, qPrintable(m.text()));
    }
};

QTEST_GUILESS_MAIN(PipeWireHighRateTest)
#include "PipeWireHighRateTest.moc"
