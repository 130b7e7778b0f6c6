/*
 * Checks how PipeWire properties become audio devices, and how descriptions of aggregate devices
 * are kept in a file. The identity and grouping tests are tables of literal values. For grouping,
 * a row gives nodes and device objects as variant maps keyed by object id; these are turned into
 * string maps, grouped, and each resulting group is flattened to one line of text that is compared
 * with the expected one. The store tests work in temporary folders and open a second store on the
 * same path, so that what they read back comes from the file and not from memory.
 */
#include "platform/audio/pipewire/AggregateDeviceStore.h"
#include "platform/audio/pipewire/PipeWireDeviceGroups.h"
#include "platform/audio/pipewire/PipeWireDeviceIdentity.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using PipeWireDeviceGroups::Props;
using Objects = QMap<uint, QVariantMap>;

// Converts a row's objects to the string maps that group() takes. The outer entry is made by the
// inner loop, so an object without properties would not appear in the result. Both map types sort
// by id, so the nodes reach group() in ascending id order, whatever order a row lists them in.
std::map<uint32_t, Props> toProps(const Objects &objects)
{
    std::map<uint32_t, Props> out;
    for (auto it = objects.begin(); it != objects.end(); ++it)
        for (auto p = it->begin(); p != it->end(); ++p)
            out[it.key()][p.key().toStdString()] = p.value().toString().toStdString();
    return out;
}

// An empty list gives empty text, which is why some expected lines read "in  |" with two spaces.
QString ids(const std::vector<uint32_t> &nodes)
{
    QStringList out;
    for (uint32_t id : nodes)
        out << QString::number(id);
    return out.join(u',');
}

/** One group as a table row reads it: uid | name | model | transport | in | out | playback. */
QString describe(const PipeWireDeviceGroups::DeviceGroup &g)
{
    // Every arg() call fills the lowest markers still open: the first takes %1 to %3, the
    // transport %4, the last %5 to %7. Changing the order of the calls would put values in the
    // wrong fields. A missing model or playback node shows as "-".
    return QStringLiteral("%1 | %2 | %3 | %4 | in %5 | out %6 | play %7")
        .arg(g.uid, g.name, g.modelUID.value_or(QStringLiteral("-")))
        .arg(int(g.transport))
        .arg(ids(g.inputNodes), ids(g.outputNodes),
             g.playbackNode ? QString::number(*g.playbackNode) : QStringLiteral("-"));
}

const QString kBusPath = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0");

// Has a bus path as well as a name, and a description as well as a product name. The rows that use
// it expect the bus path as uid, the description as display name, and the product name only within
// the model.
const QVariantMap kUsbCard{
    {"device.bus-path", kBusPath},       {"device.bus", "usb"},
    {"device.name", "alsa_card.usb-K7"}, {"device.description", "K7 USB Audio"},
    {"device.vendor.id", "0x309c"},      {"device.product.id", "0x0007"},
    {"device.product.name", "K7"}};

QVariantMap node(const QString &name, const QString &mediaClass, QVariantMap more = {})
{
    more.insert("node.name", name);
    more.insert("media.class", mediaClass);
    return more;
}

// One half of a virtual device. Both halves carry the same k7.device.uid, by which they are
// expected to end up in one group although no device object links them; the scope says which side
// of the device the node serves.
QVariantMap virtualSide(const QString &name, const QString &mediaClass, const QString &scope)
{
    return node(name, mediaClass,
                {{"factory.name", "support.null-audio-sink"},
                 {"device.description", "ZYL Tarn Device"},
                 {"k7.device.uid", "ZYL Tarn Device_UID"},
                 {"k7.device.scope", scope}});
}

} // namespace

class PipeWireIdentityTest : public QObject {
    Q_OBJECT

private slots:
    void modelUID_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("vendor");
        QTest::addColumn<QString>("productId");
        QTest::addColumn<QString>("expected");
        // The ids lose their prefix and become four upper-case digits: 0x309c gives 309C. The next
        // two rows must reach the same result from "7", padded to 0007, and from an upper-case 0X.
        QTest::newRow("server form") << "K7"
                                     << "0x309c"
                                     << "0x0007"
                                     << "K7:309C:0007";
        QTest::newRow("bare hex") << "K7"
                                  << "309c"
                                  << "7"
                                  << "K7:309C:0007";
        QTest::newRow("upper-case prefix") << "K7"
                                           << "0X309C"
                                           << "0X0007"
                                           << "K7:309C:0007";
        // From here on a part is missing or malformed, and no model is expected at all, not one
        // with a gap in it.
        QTest::newRow("no product") << ""
                                    << "0x309c"
                                    << "0x0007"
                                    << "";
        QTest::newRow("no vendor") << "K7"
                                   << ""
                                   << "0x0007"
                                   << "";
        QTest::newRow("not hex") << "K7"
                                 << "0x30zz"
                                 << "0x0007"
                                 << "";
        // 0x1309c needs five digits. It must be refused; cutting it to 309C would give the model
        // of another product.
        QTest::newRow("too wide") << "K7"
                                  << "0x1309c"
                                  << "0x0007"
                                  << "";
    }

    void modelUID()
    {
        QFETCH(QString, product);
        QFETCH(QString, vendor);
        QFETCH(QString, productId);
        QFETCH(QString, expected);
        // No value is turned into an empty string, the form in which the table writes "no model".
        QCOMPARE(PipeWireDeviceIdentity::modelUID(product, vendor, productId).value_or(QString()),
                 expected);
    }

    void transportType_data()
    {
        QTest::addColumn<QString>("bus");
        QTest::addColumn<bool>("virtualNode");
        QTest::addColumn<int>("expected");
        QTest::newRow("usb") << "usb" << false << int(AudioTransportType::Usb);
        // A known bus outranks the virtual flag; the flag decides only when the bus is empty, as
        // in the "null sink" row.
        QTest::newRow("usb null sink") << "usb" << true << int(AudioTransportType::Usb);
        QTest::newRow("bluetooth") << "bluetooth" << false << int(AudioTransportType::Bluetooth);
        QTest::newRow("pci") << "pci" << false << int(AudioTransportType::BuiltIn);
        QTest::newRow("null sink") << "" << true << int(AudioTransportType::Virtual);
        QTest::newRow("unknown") << "" << false << int(AudioTransportType::Unknown);
    }

    void transportType()
    {
        QFETCH(QString, bus);
        QFETCH(bool, virtualNode);
        QFETCH(int, expected);
        // Compared as int because the column holds int, which Qt Test can store and print without
        // registering the enum.
        QCOMPARE(int(PipeWireDeviceIdentity::transportType(bus, virtualNode)), expected);
    }

    void groups_data()
    {
        QTest::addColumn<Objects>("nodes");
        QTest::addColumn<Objects>("devices");
        QTest::addColumn<QStringList>("expected");
        const int usb = int(AudioTransportType::Usb);
        const int virt = int(AudioTransportType::Virtual);

        // Both nodes name device 50 in device.id, which joins them. The uid, name and model all
        // come from that device object, not from the nodes.
        QTest::newRow("USB card: sink and source of one device object")
            << Objects{{60, node("alsa_output.usb-K7", "Audio/Sink", {{"device.id", "50"}})},
                       {61, node("alsa_input.usb-K7", "Audio/Source", {{"device.id", "50"}})}}
            << Objects{{50, kUsbCard}}
            << QStringList{QStringLiteral("%1 | K7 USB Audio | K7:309C:0007 | %2 | in 61 | "
                                          "out 60 | play 60")
                               .arg(kBusPath)
                               .arg(usb)};
        // The sink applications play into is what the panel captures: the device's input.
        QTest::newRow("virtual device: sink is its input, source its output")
            << Objects{{70, virtualSide("ZYL Tarn Device_UID", "Audio/Sink", "input")},
                       {71, virtualSide("ZYL Tarn Device_UID.loopback", "Audio/Source/Virtual",
                                        "output")}}
            << Objects{}
            << QStringList{QStringLiteral("ZYL Tarn Device_UID | ZYL Tarn Device | - | %1 | "
                                          "in 70 | out 71 | play 70")
                               .arg(virt)};
        // A duplex node stands on both sides, so 80 appears as input, output and playback node.
        // Without a device object the name comes from node.description, and the null sink factory
        // makes the transport virtual.
        QTest::newRow("node without a device: its own node name, both sides of a duplex")
            << Objects{{80, node("k7_runtime_node", "Audio/Duplex",
                                 {{"factory.name", "support.null-audio-sink"},
                                  {"node.description", "Runtime"}})}}
            << Objects{}
            << QStringList{QStringLiteral("k7_runtime_node | Runtime | - | %1 | in 80 | out 80 | "
                                          "play 80")
                               .arg(virt)};
        // Without a description the nick serves as the name. The model is "-" since the device has
        // neither product nor vendor properties.
        QTest::newRow("device without a bus path: the device's name")
            << Objects{{90, node("bluez_output.AA", "Audio/Sink", {{"device.id", "91"}})}}
            << Objects{{91,
                        {{"device.name", "bluez_card.AA"},
                         {"device.bus", "bluetooth"},
                         {"device.nick", "Headset"}}}}
            << QStringList{QStringLiteral("bluez_card.AA | Headset | - | %1 | in  | out 90 | "
                                          "play 90")
                               .arg(int(AudioTransportType::Bluetooth))};
        // A node's own bus path joins it to its card even when the device object is not known
        // (yet), as the tests' stand-in for the interface does.
        QTest::newRow("nodes with a bus path and no device object")
            << Objects{{60, node("k7_usb_playback", "Audio/Sink",
                                 {{"device.id", "99"},
                                  {"device.bus-path", kBusPath},
                                  {"device.bus", "usb"},
                                  {"device.product.name", "K7"},
                                  {"device.vendor.id", "0x309c"},
                                  {"device.product.id", "0x0007"}})},
                       {61, node("k7_usb_capture", "Audio/Source/Virtual",
                                 {{"device.bus-path", kBusPath}})}}
            << Objects{}
            << QStringList{QStringLiteral("%1 | K7 | K7:309C:0007 | %2 | in 61 | out 60 | play 60")
                               .arg(kBusPath)
                               .arg(usb)};
        // Node 12 has an audio class that would otherwise count; only its empty name keeps it out.
        QTest::newRow("streams, video and nameless nodes are no devices")
            << Objects{{10, node("k7-capture-x", "Stream/Input/Audio")},
                       {11, node("camera", "Video/Source")},
                       {12, node("", "Audio/Sink")}}
            << Objects{} << QStringList{};
        // Node 5 puts the virtual device first, though its sink, 7, comes after the USB node 6.
        // The late sink must join the existing group and not open a new one.
        QTest::newRow("devices keep the order of their first node")
            << Objects{{5, virtualSide("ZYL Tarn Device_UID.loopback", "Audio/Source/Virtual",
                                       "output")},
                       {6, node("alsa_output.usb-K7", "Audio/Sink", {{"device.id", "50"}})},
                       {7, virtualSide("ZYL Tarn Device_UID", "Audio/Sink", "input")}}
            << Objects{{50, kUsbCard}}
            << QStringList{QStringLiteral("ZYL Tarn Device_UID | ZYL Tarn Device | - | %1 | "
                                          "in 7 | out 5 | play 7")
                               .arg(virt),
                           QStringLiteral("%1 | K7 USB Audio | K7:309C:0007 | %2 | in  | out 6 | "
                                          "play 6")
                               .arg(kBusPath)
                               .arg(usb)};
    }

    void groups()
    {
        QFETCH(Objects, nodes);
        QFETCH(Objects, devices);
        QFETCH(QStringList, expected);
        QStringList got;
        for (const auto &g : PipeWireDeviceGroups::group(toProps(nodes), toProps(devices)))
            got << describe(g);
        // Compares the lists element by element, so the order of the groups is checked along with
        // their content.
        QCOMPARE(got, expected);
    }

    void storeKeepsDescriptionsAcrossInstances()
    {
        QTemporaryDir dir;
        // The k7 folder does not exist yet, so add() can succeed only if the folder gets created.
        const QString path = dir.filePath("k7/aggregate-devices.json");
        const QVariantMap description{
            {"name", "ZYL Tarn Aggregation K7"},
            {"uid", "aggregationX"},
            {"subdevices", QVariantList{QVariantMap{{"uid", "X"}, {"drift", 1}}}},
            {"master", "X"}};
        AggregateDeviceStore first(path);
        QVERIFY(first.load()); // no file yet: nothing stored, no error
        QVERIFY(first.descriptions().isEmpty());
        QVERIFY(first.add(description));

        // `first` is still alive here, so the record must have reached the file within add(), not
        // in a destructor.
        AggregateDeviceStore second(path);
        QVERIFY(second.load());
        QCOMPARE(second.descriptions().size(), 1);
        const QVariantMap found = second.find("aggregationX");
        QCOMPARE(found.value("name").toString(), QStringLiteral("ZYL Tarn Aggregation K7"));
        QCOMPARE(found.value("master").toString(), QStringLiteral("X"));
        // Checks that a list of maps with a number inside survives being written and read, not
        // just the top-level strings.
        QCOMPARE(found.value("subdevices").toList().first().toMap().value("drift").toInt(), 1);
        // An unknown uid gives an empty map.
        QVERIFY(second.find("other").isEmpty());
    }

    void corruptStoreIsKeptAside()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("aggregate-devices.json");
        {
            // The inner scope closes the file, so its bytes are on disk before the store reads
            // them.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{ not json");
        }
        AggregateDeviceStore store(path);
        QString error;
        // A file that cannot be parsed is reported, with its path in the message, unlike a missing
        // file, which loads as an empty store.
        QVERIFY(!store.load(&error));
        QVERIFY(error.contains(path));
        QVERIFY(store.descriptions().isEmpty());
        // The store must stay usable after the failed load, and this write must not cost the user
        // the old content: the checks below find it byte for byte beside the new file.
        QVERIFY(store.add(QVariantMap{{"name", "n"}, {"uid", "u"}}));
        QFile aside(path + ".corrupt");
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), QByteArray("{ not json"));
        // A fresh store shows that the file at the original path is valid again and holds just the
        // new record.
        AggregateDeviceStore reread(path);
        QVERIFY(reread.load());
        QCOMPARE(reread.descriptions().size(), 1);
    }

    void unwritableStoreKeepsNothing()
    {
        QTemporaryDir dir;
        // A plain file in the place of a folder makes the write fail for every user; permission
        // bits would not stop root.
        QFile blocker(dir.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The folder the record would go into is a file: the write fails.
        AggregateDeviceStore store(dir.filePath("file/aggregate-devices.json"));
        QString error;
        QVERIFY(!store.add(QVariantMap{{"name", "n"}, {"uid", "u"}}, &error));
        QVERIFY(!error.isEmpty());
        // A record that could not be written must not stay in memory either, or the list would
        // show a device that is gone after a restart.
        QVERIFY(store.descriptions().isEmpty());
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include after it is required
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(PipeWireIdentityTest)
#include "PipeWireIdentityTest.moc"
