// The program itself on the real stack (with-real-stack.sh): K7_Controller against a headless
// PipeWire with the loopback device from the project's snippet, the real libusb host on an
// emulated K7 under umockdev, a private session bus and an X server. The test plays the part of
// the user and of the hardware: it plugs the K7 in (USB first, its audio device later, as a
// real plug does) on a first start with nothing routed, routes a playback channel to the
// interface with the pointer on the routing grid, listens to the interface's output, unplugs
// and replugs ten times, restarts the audio server, closes the window with the title bar's close
// and starts the program again, and quits with the keyboard.
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "panel/device/K7DefaultsKeys.h"
#include "panel/grid/ZYLBMidView.h"
#include "panel/grid/ZYLMainContainView.h"
#include "panel/grid/ZYLTMidView.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/usb/K7DeviceModel.h"
#include "tests/support/pipewire/PipeWireDaemons.h"
#include "tests/support/pipewire/PipeWireProbe.h"
#include "tests/support/umockdev/UmockdevK7.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const QString kBusPath = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");
const QString kPlayback = QStringLiteral("k7_usb_playback");
const QString kCapture = QStringLiteral("k7_usb_capture");
const QString kLoopback = QStringLiteral("ZYL Tarn Device_UID");
const QColor kNotConnectedBackground(53, 57, 61);
constexpr int kToneChannel = 2;  // loopback playback 3: source 9
constexpr int kRoutedOutput = 1; // destination 2: the interface's output channel 1
constexpr int kToneSource = 7 + kToneChannel;
constexpr int kToneDestination = kRoutedOutput + 1;
constexpr int kStepMs = 20000;
constexpr int kReplugRounds = 10;
// Longer than the session manager waits before it suspends an idle node.
constexpr qint64 kSuspendWaitMs = 6500;
const QSize kContentSize(945, 750);

QByteArray run(const QString &program, const QStringList &arguments, int timeoutMs = 10000)
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return p.readAllStandardOutput();
}

/** The interface's audio device as a USB card shows up in PipeWire: a sink and a source node
    with the card's bus, ids and bus path. */
QString interfaceNodeProperties(const QString &name, const QString &mediaClass, int channels)
{
    QStringList positions;
    for (int c = 0; c < channels; ++c)
        positions << QStringLiteral("AUX%1").arg(c);
    return QStringLiteral("{ factory.name=support.null-audio-sink node.name=%1 "
                          "node.description=\"K7 USB Audio\" media.class=%2 audio.channels=%3 "
                          "audio.position=[ %4 ] device.bus=usb device.bus-path=\"%5\" "
                          "device.vendor.id=\"0x309c\" device.product.id=\"0x0007\" "
                          "device.product.name=\"K7\" object.linger=true }")
        .arg(name, mediaClass)
        .arg(channels)
        .arg(positions.join(u' '), kBusPath);
}

/** The server's nodes by name, from its registry. pw-dump is not used here: a graph that
    changes while it runs can leave nodes out of what it prints. */
QHash<QString, int> audioNodes()
{
    static const QRegularExpression global(QStringLiteral("^\\s*id (\\d+), type "));
    static const QRegularExpression nodeName(QStringLiteral("^\\s*node\\.name = \"(.*)\"$"));
    QHash<QString, int> nodes;
    std::optional<int> id;
    for (const QByteArray &line : run("pw-cli", {"ls", "Node"}).split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (const QRegularExpressionMatch m = global.match(text); m.hasMatch())
            id = m.captured(1).toInt();
        else if (const QRegularExpressionMatch n = nodeName.match(text); id && n.hasMatch())
            nodes.insert(n.captured(1), *id);
    }
    return nodes;
}

std::optional<int> nodeId(const QString &name)
{
    const QHash<QString, int> nodes = audioNodes();
    if (const auto it = nodes.constFind(name); it != nodes.constEnd())
        return *it;
    return std::nullopt;
}

/** Whether the interface's two audio nodes are in the server. */
bool interfaceAudioPresent()
{
    const QHash<QString, int> nodes = audioNodes();
    return nodes.contains(kPlayback) && nodes.contains(kCapture);
}

void addInterfaceAudio()
{
    run("pw-cli", {"create-node", "adapter", interfaceNodeProperties(kPlayback, "Audio/Sink", 4)});
    run("pw-cli",
        {"create-node", "adapter", interfaceNodeProperties(kCapture, "Audio/Source/Virtual", 6)});
}

/** Whether the interface's audio nodes are gone. A node still listed after its removal was
    asked for is asked for again. */
bool removeInterfaceAudio()
{
    return QTest::qWaitFor(
        [] {
            const QHash<QString, int> nodes = audioNodes();
            if (!nodes.contains(kLoopback)) // no answer from the server
                return false;
            bool gone = true;
            for (const QString &name : {kPlayback, kCapture})
                if (nodes.contains(name)) {
                    run("pw-cli", {"destroy", QString::number(nodes.value(name))});
                    gone = false;
                }
            return gone;
        },
        kStepMs);
}

/** What a window manager sends when the user clicks a window's close button in its title
    bar: WM_DELETE_WINDOW in a WM_PROTOCOLS message. */
void closeFromTheTitleBar(const QString &window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return;
    xcb_connection_t *c = x11->connection();
    auto atom = [c](const char *name) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window.toUInt();
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(c);
}

/** The program's window on the screen, or nothing while it has none mapped. */
QString shownWindow()
{
    return QString::fromUtf8(
        run("xdotool", {"search", "--onlyvisible", "--name", "^K7_Controller$"})
            .split('\n')
            .value(0));
}

QString defaultSink()
{
    return QString::fromUtf8(run("pw-metadata", {"0", "default.configured.audio.sink"}));
}

/** What each output channel of the interface played over half a second. */
std::vector<PipeWireProbe::Measurement> listenToInterface()
{
    std::vector<std::unique_ptr<PipeWireProbe>> recorders;
    for (int c = 0; c < 4; ++c)
        recorders.push_back(PipeWireProbe::recorder(kPlayback, c, true));
    for (const auto &r : recorders)
        if (!r)
            return {};
    if (!PipeWireProbe::waitUntilRecording(recorders))
        return {};
    QTest::qWait(300);
    for (const auto &r : recorders)
        r->reset();
    QTest::qWait(500);
    std::vector<PipeWireProbe::Measurement> heard;
    for (const auto &r : recorders)
        heard.push_back(r->measurement());
    return heard;
}

bool onlyTheRoutedOutputSounds(const std::vector<PipeWireProbe::Measurement> &heard)
{
    if (heard.size() != 4)
        return false;
    for (size_t c = 0; c < heard.size(); ++c) {
        const bool routed = int(c) == kRoutedOutput;
        if (routed &&
            (heard[c].frequency < 950 || heard[c].frequency > 1050 || heard[c].toneRms < 0.2))
            return false;
        if (!routed && heard[c].rms > 0.001)
            return false;
    }
    return true;
}

/** Every output heard, and none louder than the noise floor. */
bool nothingSounds(const std::vector<PipeWireProbe::Measurement> &heard)
{
    if (heard.size() != 4)
        return false;
    for (const PipeWireProbe::Measurement &m : heard) {
        if (m.samples < 4800 || m.rms > 0.001)
            return false;
    }
    return true;
}

/** Listens until only the routed output sounds or `ms` have passed; `heard` is the last try. */
bool hearOnlyTheRoute(std::vector<PipeWireProbe::Measurement> &heard, int ms)
{
    return QTest::qWaitFor(
        [&heard] { return onlyTheRoutedOutputSounds(heard = listenToInterface()); }, ms);
}

QString describe(const std::vector<PipeWireProbe::Measurement> &heard)
{
    QStringList parts;
    for (size_t c = 0; c < heard.size(); ++c)
        parts << QStringLiteral("out %1: %2").arg(c).arg(heard[c].text());
    return parts.join("; ");
}

/** The two middle panels of the mixer window, made from the program's own classes and laid out
    as the window holds them, never shown on the screen. The program runs in a process of its
    own, so this is where the test finds the widgets it presses: by type and by the route a
    grid cell carries, at their places in the window's content. */
class MiddlePanels {
public:
    MiddlePanels()
    {
        m_root.setAttribute(Qt::WA_DontShowOnScreen);
        m_root.resize(kContentSize);
        const QList<QRect> frames = ZYLMainContainView::panelGeometry(kContentSize);
        // The top-middle panel registers its drop cells before the bottom-middle one appends.
        new ZYLTMidView(&m_root);
        new ZYLBMidView(&m_root);
        m_root.findChild<ZYLTMidView *>()->setGeometry(frames[2]);
        m_root.findChild<ZYLBMidView *>()->setGeometry(frames[5]);
        m_root.show();
        // A hidden grid lays out its cells only once shown: matrix mode, as the window will be.
        m_root.findChild<ZYLTMidView *>()->rightBtnClick();
    }

    /** The button that shows the routing grids. */
    QWidget *matrixButton() const { return m_root.findChild<ZYLTMidView *>()->rightBtn; }

    /** The routing grid cell of `source` (1 to 14) and `destination` (1 to 12). */
    QWidget *cell(int source, int destination) const
    {
        for (HoverButton *b : m_root.findChildren<HoverButton *>()) {
            if (GridTags::gridRow(b) == source && GridTags::gridCol(b) == destination)
                return b;
        }
        return nullptr;
    }

    /** Where `widget` lies in the window's content. */
    QRect place(const QWidget *widget) const
    {
        return QRect(widget->mapTo(&m_root, QPoint(0, 0)), widget->size());
    }

private:
    QWidget m_root;
};

} // namespace

class RealStackTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    PipeWireDaemons m_daemons; // goes after the program
    std::shared_ptr<K7DeviceModel> m_model;
    std::unique_ptr<UmockdevK7> m_bed;
    QProcess m_panel;
    QByteArray m_output;
    QString m_window;
    QRect m_content; // the window's content on the screen

    bool printed(const QByteArray &text) const { return m_output.contains(text); }

    QRect windowGeometry()
    {
        QRect r;
        for (const QByteArray &line :
             run("xdotool", {"getwindowgeometry", "--shell", m_window}).split('\n')) {
            const QList<QByteArray> kv = line.split('=');
            if (kv.size() != 2)
                continue;
            const int v = kv[1].toInt();
            if (kv[0] == "X")
                r.moveLeft(v);
            else if (kv[0] == "Y")
                r.moveTop(v);
            else if (kv[0] == "WIDTH")
                r.setWidth(v);
            else if (kv[0] == "HEIGHT")
                r.setHeight(v);
        }
        return r;
    }

    QImage content() const
    {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, m_content.x(), m_content.y(), m_content.width(), m_content.height())
            .toImage();
    }
    bool notConnectedScreenShown() const
    {
        return content().pixelColor(1, 1) == kNotConnectedBackground;
    }
    void saveShot(const QString &name) const
    {
        const QString dir = qEnvironmentVariable("K7_SCREENSHOT_DIR", QDir::tempPath());
        QDir().mkpath(dir);
        const QRect frame = m_content.adjusted(0, m_content.height() - windowHeight(), 0, 0);
        QGuiApplication::primaryScreen()
            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
            .save(QDir(dir).filePath(name));
        qInfo() << "screenshot:" << QDir(dir).filePath(name);
    }
    int windowHeight() const { return m_windowHeight; }

    /** Whether only the routed output plays the tone; on failure, what was heard, the audio
        graph's links and the program's last lines. */
    bool routeHeard()
    {
        std::vector<PipeWireProbe::Measurement> heard;
        if (hearOnlyTheRoute(heard, kStepMs))
            return true;
        qWarning().noquote() << describe(heard) << "\n"
                             << run("pw-link", {"-l"}) << "\n"
                             << m_output.right(2000);
        return false;
    }
    int m_windowHeight = 0;

    QString defaultsFile() const { return m_dir.filePath("defaults.json"); }

    /** The routes of the program's saved routing matrix, as "source>destination". */
    QStringList savedRoutes() const
    {
        QStringList routes;
        const QVariantList matrix =
            UserDefaults(defaultsFile()).arrayForKey(K7DefaultsKey::channelK7MapArray);
        for (int d = 0; d < matrix.size(); ++d) {
            const QVariantList row = matrix[d].toList();
            for (int s = 0; s < row.size(); ++s) {
                if (row[s].typeId() != QMetaType::Bool)
                    routes << QStringLiteral("not a boolean at %1").arg(routeName(s + 1, d + 1));
                else if (row[s].toBool())
                    routes << routeName(s + 1, d + 1);
            }
        }
        return routes;
    }
    static QString routeName(int source, int destination)
    {
        return QStringLiteral("%1>%2").arg(source).arg(destination);
    }

    /** Real pointer events from the X server at `at` in the window's content. */
    void movePointer(QPoint at) const
    {
        const QPoint screen = m_content.topLeft() + at;
        run("xdotool",
            {"mousemove", "--sync", QString::number(screen.x()), QString::number(screen.y())});
    }
    void click(QPoint at) const
    {
        movePointer(at);
        run("xdotool", {"click", "1"});
    }

    /** Whether the loopback device plays the application's tone on its channel. */
    bool toneReachesTheLoopback() const
    {
        auto recorder = PipeWireProbe::recorder(kLoopback, kToneChannel, true);
        if (!recorder)
            return false;
        return QTest::qWaitFor(
            [&recorder] {
                const PipeWireProbe::Measurement m = recorder->measurement();
                if (m.samples < 9600)
                    return false;
                if (m.frequency > 950 && m.frequency < 1050 && m.toneRms > 0.2)
                    return true;
                recorder->reset();
                return false;
            },
            kStepMs);
    }

    /** Whether every output of the interface stays silent over a second and a half. */
    bool nothingHeard()
    {
        for (int i = 0; i < 3; ++i) {
            const std::vector<PipeWireProbe::Measurement> heard = listenToInterface();
            if (!nothingSounds(heard)) {
                qWarning().noquote() << describe(heard) << "\n"
                                     << run("pw-link", {"-l"}) << "\n"
                                     << m_output.right(2000);
                return false;
            }
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        if (!underUmockdev())
            QSKIP("needs umockdev's preload: run through with-real-stack.sh");
        QVERIFY2(QGuiApplication::platformName() == "xcb", "run under an X server");
        QVERIFY2(nodeId(kLoopback), "the loopback device is not in PipeWire");
        // The K7's audio device is not in PipeWire before the K7 is plugged in.
        QVERIFY(removeInterfaceAudio());
        // The panels this test lays out read and write defaults of their own, not the user's.
        qputenv("K7_DEFAULTS_FILE", m_dir.filePath("layout-defaults.json").toUtf8());
    }

    void cleanupTestCase()
    {
        if (m_panel.state() != QProcess::NotRunning) {
            m_panel.terminate();
            m_panel.waitForFinished(5000);
        }
        m_bed.reset();
    }

    void theProgramRunsOnTheRealStack()
    {
        // A real plug: the USB device arrives while its sound card is not in udev yet.
        m_model = std::make_shared<K7DeviceModel>();
        m_model->setSoundCardIdPath(QString());
        m_bed = std::make_unique<UmockdevK7>(m_model);
        m_bed->plug();

        // A first start: no defaults file, so nothing is routed.
        QVERIFY(!QFile::exists(defaultsFile()));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("K7_DEFAULTS_FILE", defaultsFile());
        env.remove("K7_USB");
        env.remove("K7_AUDIO");
        m_panel.setProcessEnvironment(env);
        connect(&m_panel, &QProcess::readyReadStandardOutput, this,
                [this] { m_output += m_panel.readAllStandardOutput(); });
        m_panel.start(K7_PANEL_PROGRAM, {});
        QVERIFY(m_panel.waitForStarted());

        m_window = QString::fromUtf8(
            run("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^K7_Controller$"},
                kStepMs)
                .split('\n')
                .value(0));
        QVERIFY2(!m_window.isEmpty(), "no window");
        QTRY_VERIFY_WITH_TIMEOUT(printed("rawDeviceAdded") || printed("create interface iterator"),
                                 kStepMs);
        const QRect frame = windowGeometry();
        m_windowHeight = frame.height();
        QCOMPARE(frame.width(), 945);
        m_content = QRect(frame.x(), frame.bottom() - 749, 945, 750);

        // Set-up waits for the audio device: the set-up screen.
        QTRY_VERIFY_WITH_TIMEOUT(notConnectedScreenShown(), kStepMs);
        QTest::qWait(500);
        QVERIFY(notConnectedScreenShown());
        saveShot("real-setting-up.png");

        // The audio device appears: the device-list path finishes the set-up.
        addInterfaceAudio();
        QTRY_VERIFY_WITH_TIMEOUT(printed("item.modelUID==K7:309C:0007"), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(printed("The  address of the class is ===:"), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(!notConnectedScreenShown(), kStepMs);
        QTRY_VERIFY_WITH_TIMEOUT(defaultSink().contains(kLoopback), kStepMs);

        // An application plays into the loopback device. It reaches the loopback, and nothing
        // takes it to the interface yet.
        auto tone = PipeWireProbe::tone(kLoopback, kToneChannel, 1000, 0.5);
        QVERIFY(tone);
        QVERIFY(toneReachesTheLoopback());
        QVERIFY(nothingHeard());
        QCOMPARE(savedRoutes(), QStringList());

        // The user routes it with the pointer: the matrix button shows the routing grids, a
        // click on the crosspoint of playback 3 and headphone 2 switches the route on.
        const MiddlePanels layout;
        QWidget *cell = layout.cell(kToneSource, kToneDestination);
        QVERIFY(cell);
        const QRect cellPlace = layout.place(cell);
        const QImage stack = content().copy(cellPlace);
        click(layout.place(layout.matrixButton()).center());
        QTRY_VERIFY_WITH_TIMEOUT(content().copy(cellPlace) != stack, kStepMs);
        // The pointer rests on the cell first, so that the click alone changes it.
        movePointer(cellPlace.center());
        QTest::qWait(300);
        const QImage off = content().copy(cellPlace);
        click(cellPlace.center());
        QTRY_VERIFY_WITH_TIMEOUT(content().copy(cellPlace) != off, kStepMs);
        movePointer(QPoint(kContentSize.width(), kContentSize.height()) + QPoint(40, 40));
        QTest::qWait(300);
        const QImage on = content().copy(cellPlace);
        QVERIFY(routeHeard());
        QTRY_COMPARE_WITH_TIMEOUT(savedRoutes(),
                                  QStringList{routeName(kToneSource, kToneDestination)}, kStepMs);
        QCOMPARE(UserDefaults(defaultsFile())
                     .integerForKey(HoverButton::volumeKey(kToneSource, kToneDestination)),
                 100);
        saveShot("real-mixer.png");

        // Unplugged and plugged in again, ten times. Unplugged, USB and audio device go; plugged
        // in, the usual way round: the sound card is known, its audio device is there when the
        // USB arrival names it. The session manager lives through every round (it suspends a
        // node some seconds after it fell idle), the panel's libusb waits on the device node
        // instead of spinning, and the route comes back by itself with the grid still showing it.
        const int wirePlumber = qEnvironmentVariableIntValue("K7_WIREPLUMBER_PID");
        QVERIFY(PipeWireDaemons::isRunning(wirePlumber, "wireplumber"));
        for (int round = 1; round <= kReplugRounds; ++round) {
            m_bed->unplug();
            QVERIFY(removeInterfaceAudio());
            QElapsedTimer sinceRemoval;
            sinceRemoval.start();
            QTRY_VERIFY_WITH_TIMEOUT(notConnectedScreenShown(), kStepMs);

            m_model->setSoundCardIdPath(kBusPath);
            addInterfaceAudio();
            QTRY_VERIFY_WITH_TIMEOUT(interfaceAudioPresent(), kStepMs);
            m_bed->plug();
            QTRY_VERIFY_WITH_TIMEOUT(!notConnectedScreenShown(), kStepMs);
            const unsigned long reaps = m_bed->emptyReaps();
            QElapsedTimer plugged;
            plugged.start();
            QTest::qWait(std::max<qint64>(1000, kSuspendWaitMs - sinceRemoval.elapsed()));
            // Each of the panel's requests ends in one empty reap; a spinning libusb makes
            // thousands a second.
            const double reapsPerSecond =
                double(m_bed->emptyReaps() - reaps) * 1000 / double(plugged.elapsed());
            qInfo("replug round %d: WirePlumber PID %d %s; %.0f empty reaps a second", round,
                  wirePlumber,
                  PipeWireDaemons::isRunning(wirePlumber, "wireplumber") ? "running" : "GONE",
                  reapsPerSecond);
            QVERIFY2(PipeWireDaemons::isRunning(wirePlumber, "wireplumber"),
                     qPrintable(m_output.right(2000)));
            QVERIFY2(reapsPerSecond < 200, qPrintable(QString::number(reapsPerSecond)));
        }
        QVERIFY(routeHeard());
        QCOMPARE(savedRoutes(), QStringList{routeName(kToneSource, kToneDestination)});
        QTRY_VERIFY_WITH_TIMEOUT(content().copy(cellPlace) == on, kStepMs);
        QVERIFY(!printed("not linked"));

        // The audio server stops with the K7 still plugged in: the not-connected screen, as for
        // an unplug. It starts again (the K7's nodes come with its configuration): the program
        // finds it by itself and the route plays again.
        tone.reset();
        QVERIFY(m_daemons.stop());
        QTRY_VERIFY_WITH_TIMEOUT(notConnectedScreenShown(), kStepMs);
        QVERIFY(m_daemons.start());
        QTRY_VERIFY_WITH_TIMEOUT(!notConnectedScreenShown(), kStepMs);
        tone = PipeWireProbe::tone(kLoopback, kToneChannel, 1000, 0.5);
        QVERIFY(tone);
        QVERIFY(routeHeard());
        QCOMPARE(savedRoutes(), QStringList{routeName(kToneSource, kToneDestination)});

        // The title bar's close: the window goes, the program stays and the route plays on.
        closeFromTheTitleBar(m_window);
        QTRY_VERIFY_WITH_TIMEOUT(shownWindow().isEmpty(), kStepMs);
        QVERIFY(routeHeard());
        QCOMPARE(m_panel.state(), QProcess::Running);

        // Started again, as from its desktop entry: the running program shows its window, and
        // the second start ends at once without starting another one.
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(K7_PANEL_PROGRAM, {});
        QVERIFY(second.waitForFinished(kStepMs));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // A closed window gave up its X window: it comes back in a new one.
        QTRY_VERIFY_WITH_TIMEOUT(!(m_window = shownWindow()).isEmpty(), kStepMs);
        const QRect shownAgain = windowGeometry();
        QCOMPARE(shownAgain.size(), QSize(945, m_windowHeight));
        m_content = QRect(shownAgain.x(), shownAgain.bottom() - 749, 945, 750);
        QTRY_VERIFY_WITH_TIMEOUT(content().copy(cellPlace) == on, kStepMs);
        QVERIFY(routeHeard());

        // Quit from the keyboard: the program ends cleanly.
        run("xdotool", {"windowfocus", "--sync", m_window});
        run("xdotool", {"key", "--clearmodifiers", "ctrl+q"});
        QVERIFY(m_panel.waitForFinished(kStepMs));
        QCOMPARE(m_panel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_panel.exitCode(), 0);
    }
};

QTEST_MAIN(RealStackTest)
#include "RealStackTest.moc"
