// Measures the grid layout while it runs: the CPU share of the whole process and of its main
// thread with all 26 meters moving, and the longest time the main thread's event loop goes
// without running a 5 ms probe timer (its longest stall), optionally while the interface
// stops answering every request.
//
//   GridPanelLoad [--usb=emulated|umockdev] [--levels=audio|synthetic] [--silent]
//                 [--seconds=N] [--main-thread-reads] [--no-probe]
//
// --usb=umockdev needs umockdev's preload: run it through tests/support/umockdev-run.sh.
// --levels=audio routes a tone on each of the 14 simulated sources to the 12 destinations
// (the audio engine's own threads count in the process); synthetic stops the engines and
// writes changing levels from a thread of its own, so only the panel's cost is left.
// --silent makes the device stop answering after the warm-up (each request then waits for
// its 500 ms timeout). --main-thread-reads also sends the tick's five reads on the main
// thread, as the panel would without the USB worker, for comparison.

#include "tests/support/umockdev/UmockdevK7.h"

#include "panel/audio/Engine.h"
#include "panel/audio/Output.h"
#include "panel/audio/ZYLAudioHelper.h"
#include "panel/device/UsbMonitoring.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/DevicePoll.h"
#include "panel/grid/ZYLMainContainView.h"
#include "platform/audio/CoreAudioDevice.h"
#include "platform/audio/SimulatedAudioSystem.h"
#include "platform/usb/EmulatedUsbHost.h"
#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/LibusbHost.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

namespace {

double processCpu()
{
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

double threadCpu()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// CPU seconds of every thread of the process by "tid name".
std::map<QString, double> threadTimes()
{
    std::map<QString, double> times;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString &tid :
         QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f("/proc/self/task/" + tid + "/stat");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString stat = QString::fromLatin1(f.readAll());
        const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
        const QStringList rest = stat.mid(close + 2).split(' ');
        if (open < 0 || close < 0 || rest.size() < 13)
            continue;
        times[tid + " " + stat.mid(open + 1, close - open - 1)] =
            (rest[11].toDouble() + rest[12].toDouble()) / tick;
    }
    return times;
}

QString option(const QStringList &args, const QString &name, const QString &fallback)
{
    for (const QString &a : args) {
        if (a.startsWith(name + "="))
            return a.mid(name.size() + 1);
    }
    return fallback;
}

struct Audio {
    std::shared_ptr<SimulatedAudioSystem> system = std::make_shared<SimulatedAudioSystem>();
    std::shared_ptr<CoreAudioDevice> hardware, virtualDevice, aggregate;
    std::shared_ptr<ZYLAudioHelper> helper;

    Audio()
    {
        hardware = std::make_shared<CoreAudioDevice>(
            system, system->addDevice(SimulatedAudioSystem::interfaceConfig()));
        virtualDevice = std::make_shared<CoreAudioDevice>(
            system, system->addDevice(SimulatedAudioSystem::virtualDeviceConfig()));
        const QVariantList subs = {QVariantMap{{"uid", *hardware->uid()}, {"drift", 1}},
                                   QVariantMap{{"uid", *virtualDevice->uid()}, {"drift", 1}}};
        AudioObjectID id = 0;
        system->createAggregateDevice({{"name", "ZYL Tarn Aggregation K7"},
                                       {"uid", "aggregation" + *hardware->uid()},
                                       {"subdevices", subs},
                                       {"master", *hardware->uid()}},
                                      id);
        aggregate = std::make_shared<CoreAudioDevice>(system, id);
        helper = ZYLAudioHelper::init(aggregate, virtualDevice, hardware);
        ZYLShareHelper::shared().audio = helper;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    qputenv("K7_DEFAULTS_FILE", dir.filePath("defaults.json").toUtf8());
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString usb = option(args, "--usb", "emulated");
    const QString levels = option(args, "--levels", "audio");
    const bool silent = args.contains("--silent");
    const bool mainThreadReads = args.contains("--main-thread-reads");
    const double seconds = option(args, "--seconds", "10").toDouble();

    auto model = std::make_shared<K7DeviceModel>();
    std::unique_ptr<UmockdevK7> bed;
    if (usb == "umockdev") {
        if (!underUmockdev()) {
            std::fprintf(stderr, "--usb=umockdev needs umockdev's preload (umockdev-run.sh)\n");
            return 2;
        }
        bed = std::make_unique<UmockdevK7>(model);
        bed->plug();
        QString error;
        std::unique_ptr<LibusbHost> host = LibusbHost::create(&error);
        if (!host) {
            std::fprintf(stderr, "libusb: %s\n", qPrintable(error));
            return 2;
        }
        usbInstallHost(std::move(host));
    } else {
        model->plug();
        usbInstallHost(std::make_shared<EmulatedUsbHost>(model));
    }
    usbStartMonitoring();
    if (!usbInterfaceHandle) {
        std::fprintf(stderr, "no device\n");
        return 2;
    }
    model->setBtState(1);
    model->setOtgState(1);

    Audio audio;
    std::atomic<bool> stop{false};
    std::thread feeder;
    if (levels == "synthetic") {
        for (const auto &e : audio.helper->inputUnits)
            e->engine->stop();
        feeder = std::thread([&] {
            pthread_setname_np(pthread_self(), "level-feeder");
            std::mt19937 random(7);
            std::uniform_real_distribution<double> level(0.05, 1.0);
            while (!stop) {
                for (const auto &e : audio.helper->inputUnits)
                    e->volumeIntensity = level(random);
                for (const auto &o : audio.helper->outputUnits)
                    o->volumeIntensity = level(random);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    } else {
        for (int s = 0; s < 14; ++s) {
            const bool hw = s < 6;
            audio.system->setInputSignal(hw ? audio.hardware->id() : audio.virtualDevice->id(),
                                         uint32_t(hw ? s : s - 6),
                                         SimulatedAudioSystem::sine(200 + 50 * s, 0.5f));
            audio.helper->setChannelMap(s, s % 12, true);
        }
    }

    ZYLMainContainView root;
    root.resize(945, 750);
    root.show();

    // The probe: the longest gap between two runs of a 5 ms timer, less its interval.
    QElapsedTimer sinceProbe;
    double longestStallMs = 0;
    bool measuring = false;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (measuring && sinceProbe.isValid())
            longestStallMs = std::max(longestStallMs, sinceProbe.nsecsElapsed() / 1e6 - 5);
        sinceProbe.restart();
    });
    // The probe wakes the main thread 200 times a second: leave it out to measure the CPU.
    if (!args.contains("--no-probe"))
        probe.start();
    QTimer mainReads;
    if (mainThreadReads) {
        QObject::connect(&mainReads, &QTimer::timeout, [] { DevicePoll::read(); });
        mainReads.start(100);
    }

    double cpu0 = 0, main0 = 0;
    std::map<QString, double> threads0;
    QElapsedTimer wall;
    QTimer::singleShot(2000, [&] { // warm-up: the read-backs 1.0 s after the build are done
        if (silent)
            model->setFailure(K7DeviceModel::Failure::Timeout);
        cpu0 = processCpu();
        main0 = threadCpu();
        threads0 = threadTimes();
        wall.start();
        measuring = true;
        sinceProbe.restart();
    });
    QTimer::singleShot(int(2000 + seconds * 1000), [&] {
        const double elapsed = wall.nsecsElapsed() / 1e9;
        const double cpu = processCpu() - cpu0;
        const double mainCpu = threadCpu() - main0;
        std::printf("usb=%s levels=%s%s%s seconds=%.1f\n", qPrintable(usb), qPrintable(levels),
                    silent ? " silent" : "", mainThreadReads ? " main-thread-reads" : "", elapsed);
        std::printf("process CPU      %6.2f %% of one core\n", 100 * cpu / elapsed);
        std::printf("main thread CPU  %6.2f %% of one core\n", 100 * mainCpu / elapsed);
        std::printf("other threads    %6.2f %% of one core\n", 100 * (cpu - mainCpu) / elapsed);
        std::printf("longest stall    %6.1f ms\n", longestStallMs);
        std::printf("requests seen    %zu\n", model->transfers().size());
        for (const auto &[name, t] : threadTimes()) {
            const double share = 100 * (t - threads0[name]) / elapsed;
            if (share >= 0.2)
                std::printf("  thread %-28s %6.2f %%\n", qPrintable(name), share);
        }
        app.quit();
    });
    const int r = app.exec();
    stop = true;
    if (feeder.joinable())
        feeder.join();
    root.hide();
    usbInstallHost(nullptr);
    return r;
}
