/*
 * Exercises the search for, and creation of, an aggregate device that pairs a hardware interface
 * with a virtual device, all against a simulated audio system. A lookup is given its hardware
 * device, then resolved against a monitor, and the tests read back what it found or made. The
 * simulated system supplies the evidence: it records the description behind an aggregate and
 * counts creations, which is how reuse is told apart from duplication. QtTest runs init() before
 * each test, so devices, counts and failure settings don't carry over.
 */
#include "panel/audio/AggregateDevice.h"
#include "platform/audio/SimulatedAudioSystem.h"

#include <QTest>

class AggregateDeviceTest : public QObject {
    Q_OBJECT

    std::shared_ptr<SimulatedAudioSystem> m_system;
    std::shared_ptr<CoreAudioDevice> m_hw;

    std::shared_ptr<CoreAudioDevice> device(AudioObjectID id)
    {
        return std::make_shared<CoreAudioDevice>(m_system, id);
    }

private slots:
    void init()
    {
        m_system = std::make_shared<SimulatedAudioSystem>();
        // The virtual device is left out here, so each test decides whether it is present before
        // resolving.
        m_hw = device(m_system->addDevice(SimulatedAudioSystem::interfaceConfig()));
    }

    void firstSetUpCreatesTheAggregate()
    {
        m_system->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
        CoreAudioDeviceMonitor monitor(m_system);
        AggregateDeviceLookup lookup;
        lookup.hardwareDevice = m_hw;
        QVERIFY(lookup.resolve(monitor));
        // Two means the interface and the virtual device: the aggregate that this same call
        // created is not in the list.
        QCOMPARE(lookup.alldevice.size(), 2);
        QCOMPARE(lookup.nullAudioDevice->uid(), QString("ZYL Tarn Device_UID"));
        const QString uid = "aggregation" + SimulatedAudioSystem::kInterfaceUID;
        QCOMPARE(lookup.aggregationDevice->uid(), uid);
        QCOMPARE(lookup.preAggregationDeviceUid, uid);
        // The map is compared whole, and the sub-device list is ordered: hardware first, then
        // virtual. The hardware UID is also the master.
        const QVariantMap expected{
            {"name", "ZYL Tarn Aggregation K7"},
            {"uid", uid},
            {"subdevices",
             QVariantList{QVariantMap{{"uid", SimulatedAudioSystem::kInterfaceUID}, {"drift", 1}},
                          QVariantMap{{"uid", "ZYL Tarn Device_UID"}, {"drift", 1}}}},
            {"master", SimulatedAudioSystem::kInterfaceUID}};
        QCOMPARE(m_system->aggregateDescription(lookup.aggregationDevice->id()), expected);
        QCOMPARE(lookup.aggregationDevice->ownedSubDevices().front()->id(), m_hw->id());

        // Replug: same lookup state, nothing new is created.
        QVERIFY(lookup.resolve(monitor));
        // Next run: fresh state finds the aggregate by its UID.
        AggregateDeviceLookup nextRun;
        nextRun.hardwareDevice = m_hw;
        QVERIFY(nextRun.resolve(monitor));
        QCOMPARE(nextRun.aggregationDevice->id(), lookup.aggregationDevice->id());
        // Empty because the aggregate was found; the first lookup held the UID here after creating
        // it. The creation count staying at 1 confirms the reuse.
        QVERIFY(nextRun.preAggregationDeviceUid.isEmpty());
        QCOMPARE(m_system->aggregateCreationCount(), 1);
    }

    void anotherInterfaceGetsItsOwnAggregate()
    {
        m_system->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
        auto cfg = SimulatedAudioSystem::interfaceConfig();
        // Everything but the UID matches the first interface, so the UID alone has to separate the
        // two aggregates.
        cfg.uid = "usb-other";
        auto other = device(m_system->addDevice(cfg));
        CoreAudioDeviceMonitor monitor(m_system);
        AggregateDeviceLookup lookup;
        lookup.hardwareDevice = m_hw;
        QVERIFY(lookup.resolve(monitor));
        // Swapping the hardware on a used lookup must replace the aggregate it already holds.
        lookup.hardwareDevice = other;
        QVERIFY(lookup.resolve(monitor));
        QCOMPARE(lookup.aggregationDevice->uid(), QString("aggregationusb-other"));
        QCOMPARE(lookup.preAggregationDeviceUid, QString("aggregationusb-other"));
        // Back to the first interface, whose aggregate exists: it is reused, not duplicated.
        lookup.hardwareDevice = m_hw;
        QVERIFY(lookup.resolve(monitor));
        QCOMPARE(lookup.aggregationDevice->uid(),
                 "aggregation" + SimulatedAudioSystem::kInterfaceUID);
        QCOMPARE(m_system->aggregateCreationCount(), 2);
    }

    void nothingWithoutTheVirtualDevice()
    {
        CoreAudioDeviceMonitor monitor(m_system);
        AggregateDeviceLookup lookup;
        lookup.hardwareDevice = m_hw;
        QVERIFY(!lookup.resolve(monitor));
        QVERIFY(!lookup.aggregationDevice && !lookup.nullAudioDevice);
        QCOMPARE(m_system->aggregateCreationCount(), 0);
    }

    void failedCreationLeavesNoAggregate()
    {
        m_system->addDevice(SimulatedAudioSystem::virtualDeviceConfig());
        m_system->setAggregateCreationFails(true);
        CoreAudioDeviceMonitor monitor(m_system);
        AggregateDeviceLookup lookup;
        lookup.hardwareDevice = m_hw;
        QVERIFY(!lookup.resolve(monitor));
        QVERIFY(!lookup.aggregationDevice);
        // The virtual device stays set after a failure, so a caller has to go by the result of
        // resolve() or by aggregationDevice.
        QVERIFY(lookup.nullAudioDevice);
    }

    void descriptionEdgeCases()
    {
        // Equal UIDs give one sub-device.
        const QVariantMap one = aggregateDeviceDescription(m_hw, m_hw, "n", "u");
        QCOMPARE(one.value("subdevices").toList().size(), 1);
        // A null device yields the bare prefix.
        QCOMPARE(aggregateDeviceUID(nullptr), QString("aggregation"));
        // A master without UID creates nothing.
        auto gone = device(9999);
        QVERIFY(aggregateDeviceDescription(gone, m_hw, "n", "u").isEmpty());
        QVERIFY(!createAggregateDevice(gone, m_hw, "n", "u"));
        QCOMPARE(m_system->aggregateCreationCount(), 0);
    }
};

QTEST_GUILESS_MAIN(AggregateDeviceTest)
#include "AggregateDeviceTest.moc"
