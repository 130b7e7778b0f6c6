#pragma once

#include "tests/support/pipewire/TestServerDevices.h"

#include "panel/audio/AggregateDevice.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/device/ZYLShareHelper.h"
#include "platform/audio/CoreAudioDeviceMonitor.h"
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include <QtTest>

#include <memory>

/** The panel's audio set-up on the tests' server (with-pipewire.sh), as the view controller
    does it: the interface's stand-in, the virtual device, their aggregate, and the routing
    engine's manager over them, with nothing routed. Main thread. */
struct PipeWireEngineRig {
    std::shared_ptr<PipeWireAudioSystem> system;
    std::unique_ptr<CoreAudioDeviceMonitor> monitor;
    AggregateDeviceLookup lookup;
    std::shared_ptr<ZYLAudioHelper> helper;

    /** Call with QVERIFY from initTestCase. */
    bool start()
    {
        QString error;
        system = PipeWireAudioSystem::connect(&error);
        if (!system) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        AudioSystem::setShared(system);
        monitor = std::make_unique<CoreAudioDeviceMonitor>(system);
        for (const auto &device : monitor->devices())
            if (device->uid() == TestServerDevices::kInterfaceUID)
                lookup.hardwareDevice = device;
        if (!lookup.hardwareDevice || !lookup.resolve(*monitor))
            return false;
        helper = ZYLAudioHelper::init(lookup.aggregationDevice, lookup.nullAudioDevice,
                                      lookup.hardwareDevice);
        return helper && helper->inputUnits.size() == 14 && helper->outputUnits.size() == 12 &&
               // Applications play into the virtual device: it is the default output.
               QTest::qWaitFor([this] {
                   return system->defaultOutputDevice() == lookup.nullAudioDevice->id();
               });
    }

    ~PipeWireEngineRig()
    {
        ZYLShareHelper &share = ZYLShareHelper::shared();
        share.inputUnits.reset();
        share.outputUnits.reset();
        share.isInit = false;
        helper.reset();
        monitor.reset();
        AudioSystem::setShared(nullptr);
        system.reset();
    }
};
