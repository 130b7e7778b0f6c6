/*
 * Checks the software model of the USB device by itself, through control requests made of a setup
 * packet and a data buffer. A request that succeeds gives the number of bytes moved, and one that
 * fails gives a UsbError code. Each request also names a generation, which ties it to one plugging
 * in, so a test plugs the model before it expects an answer.
 */
#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/UsbStatus.h"

#include <QTest>

class K7DeviceModelTest : public QObject {
    Q_OBJECT

private slots:
    // Requests outside the protocol stall, so a wrong value, index or length in a caller shows.
    void unknownRequestsStall_data()
    {
        QTest::addColumn<int>("requestType");
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("length");
        // The value packs the side in its high byte and the channel in its low byte: 0x0201 is
        // side 2, channel 1, and 0x0103 below is side 1, channel 3.
        QTest::newRow("volume of side 2") << 0x40 << 3 << 0x0201 << 0 << 1;
        QTest::newRow("volume of channel 3") << 0xC0 << 0 << 0x0103 << 0 << 1;
        // This row and the next each differ in one field from the write that failureModes() sees
        // accepted: here value 2 instead of 1, there length 2 instead of 1.
        QTest::newRow("48V on channel 2") << 0x40 << 3 << 2 << 2 << 1;
        QTest::newRow("two-byte write") << 0x40 << 3 << 1 << 2 << 2;
        QTest::newRow("serial read of 2 bytes") << 0xC0 << 0 << 0 << 3 << 2;
        QTest::newRow("id suffix at value 0") << 0xC0 << 0 << 0 << 0x16 << 2;
        QTest::newRow("unknown index") << 0xC0 << 0 << 1 << 0x55 << 1;
        QTest::newRow("unknown vendor request") << 0x40 << 9 << 1 << 2 << 1;
        QTest::newRow("string descriptor") << 0x80 << 6 << 0x0300 << 0 << 4;
    }

    void unknownRequestsStall()
    {
        QFETCH(int, requestType);
        QFETCH(int, request);
        QFETCH(int, value);
        QFETCH(int, index);
        QFETCH(int, length);
        // The model is plugged and has no failure set, so the stall can come only from the request
        // itself.
        K7DeviceModel model;
        model.plug();
        uint8_t data[8] = {};
        const UsbControlSetup s{uint8_t(requestType), uint8_t(request), uint16_t(value),
                                uint16_t(index), uint16_t(length)};
        QCOMPARE(model.control(model.generation(), s, data), int(UsbErrorPipe));
    }

    void levelsAreInvertedOnTheWire()
    {
        K7DeviceModel model;
        model.plug();
        // The wire carries the complement of the level: 0xED is 237, and 255 - 237 = 18. Reading
        // goes the other way, so level 27 arrives as 255 - 27 = 228, or 0xE4.
        uint8_t b = 0xED;
        QCOMPARE(model.control(model.generation(), {0x40, 3, 0x0101, 0, 1}, &b), 1);
        QCOMPARE(model.gainStep(), uint8_t(18));
        model.setLevel(0, 2, 27);
        QCOMPARE(model.control(model.generation(), {0xC0, 0, 0x0002, 0, 1}, &b), 1);
        QCOMPARE(b, uint8_t(0xE4));
    }

    // A handle from before an unplug never reaches the device again, even after a replug.
    void staleGenerationsGetNoDevice()
    {
        K7DeviceModel model;
        uint8_t b = 0;
        QCOMPARE(model.control(model.generation(), {0xC0, 0, 1, 2, 1}, &b), int(UsbErrorNoDevice));
        model.plug();
        const unsigned first = model.generation();
        QCOMPARE(model.control(first, {0xC0, 0, 1, 2, 1}, &b), 1);
        model.unplug();
        QCOMPARE(model.control(first, {0xC0, 0, 1, 2, 1}, &b), int(UsbErrorNoDevice));
        model.plug();
        // The device is back, but under a new generation, so the number kept from the first
        // plugging in must still fail.
        QCOMPARE(model.control(first, {0xC0, 0, 1, 2, 1}, &b), int(UsbErrorNoDevice));
        QCOMPARE(model.control(model.generation(), {0xC0, 0, 1, 2, 1}, &b), 1);
        // Of the five requests above, only the two that returned 1 are recorded.
        QCOMPARE(int(model.transfers().size()), 2); // only what reached the device
    }

    void failureModes()
    {
        K7DeviceModel model;
        model.plug();
        uint8_t b = 0x01;
        model.setFailure(K7DeviceModel::Failure::Timeout);
        QCOMPARE(model.control(model.generation(), {0x40, 3, 1, 2, 1}, &b), int(UsbErrorTimeout));
        model.setFailure(K7DeviceModel::Failure::Stall);
        QCOMPARE(model.control(model.generation(), {0x40, 3, 1, 2, 1}, &b), int(UsbErrorPipe));
        // Both failed writes carried a 1, and neither may have changed the state.
        QCOMPARE(model.phantomPower(), uint8_t(0));
        model.setFailure(K7DeviceModel::Failure::None);
        QCOMPARE(model.control(model.generation(), {0x40, 3, 1, 2, 1}, &b), 1);
        QCOMPARE(model.phantomPower(), uint8_t(1));
    }

    void descriptorCarriesIdentity()
    {
        K7DeviceModel model;
        model.setBcdDevice(0x0012);
        model.plug();
        uint8_t d[18] = {};
        QCOMPARE(model.control(model.generation(), {0x80, 6, 0x0100, 0, 18}, d), 18);
        // Descriptor fields are little-endian: bytes 0x9C and 0x30 make 0x309C. Vendor, product
        // and device release start at offsets 8, 10 and 12.
        QCOMPARE(d[8] | d[9] << 8, 0x309C);
        QCOMPARE(d[10] | d[11] << 8, 0x0007);
        QCOMPARE(d[12] | d[13] << 8, 0x0012);
    }
};

QTEST_GUILESS_MAIN(K7DeviceModelTest)
#include "K7DeviceModelTest.moc"
