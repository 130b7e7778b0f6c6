/*
 * Checks the small helpers that the panel's controls draw and respond with: hex colours, path
 * copies, grid tags, wheel and coordinate mapping, geometry that follows a parent, and the images.
 * Table-driven tests come in pairs, where the slot ending in _data fills the rows and its namesake
 * runs once per row. The class keeps no members, so each test builds what it needs.
 */
#include "panel/controls/AssetImages.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/NSBezierPath.h"
#include "panel/controls/NSColor.h"
#include "panel/controls/WheelAcceleration.h"
#include "platform/ui/Anchor.h"
#include "platform/ui/EventMapping.h"

#include <QImage>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

class ControlHelpersTest : public QObject {
    Q_OBJECT

private slots:
    // Valid text is a # and exactly six characters, which are read as one hexadecimal number until
    // the first character that does not fit. The number is then split into red, green and blue.
    void hexColour_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QColor>("color");
        QTest::newRow("red") << "#d81e06" << true << QColor(216, 30, 6);
        QTest::newRow("green") << "#4e9352" << true << QColor(78, 147, 82);
        QTest::newRow("black") << "#000000" << true << QColor(0, 0, 0);
        QTest::newRow("white") << "#FFFFFF" << true << QColor(255, 255, 255);
        QTest::newRow("lower and upper agree") << "#D81E06" << true << QColor(216, 30, 6);
        // The prefix uses up two of the six characters, leaving 0x1234, or 00 12 34: red 0, green
        // 18, blue 52.
        QTest::newRow("0x prefix") << "#0x1234" << true << QColor(0, 18, 52);
        // Reading stops at g with 0x12345, which is padded on the left to 01 23 45, giving 1, 35,
        // 69. The leading space in the next row gives the same number.
        QTest::newRow("stops at non-digit") << "#12345g" << true << QColor(1, 35, 69);
        QTest::newRow("leading space") << "# 12345" << true << QColor(1, 35, 69);
        // The length is right but no digit can be read, so the result is empty rather than black.
        QTest::newRow("no digit") << "#zzzzzz" << false << QColor();
        QTest::newRow("four digits") << "#1234" << false << QColor();
        QTest::newRow("seven digits") << "#1234567" << false << QColor();
        QTest::newRow("no hash") << "d81e06" << false << QColor();
        QTest::newRow("empty") << "" << false << QColor();
    }
    void hexColour()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QColor, color);
        const std::optional<QColor> c = NSColor::initWithHex(text);
        QCOMPARE(c.has_value(), valid);
        // In the invalid rows the optional is empty and must not be dereferenced; their colour
        // column goes unused.
        if (valid) {
            QCOMPARE(c->rgb(), color.rgb());
            QCOMPARE(c->alpha(), 255);
        }
    }

    void sharedColours()
    {
        QCOMPARE(labelTextColor(), QColor(224, 223, 223));
        QCOMPARE(buttonBorderColor(), QColor(117, 117, 117));
    }

    void layerPathDrawsTheSameArc()
    {
        QPainterPath arc;
        const QRectF box(4, 4, 47, 47);
        // Qt measures angles counter-clockwise from three o'clock, so this runs clockwise from
        // -120 through 300 degrees to -420, the same as -60. The 60 degree gap at the bottom is
        // closed by a straight line.
        arc.arcMoveTo(box, -120);
        arc.arcTo(box, -120, -300);
        arc.closeSubpath();
        const QPainterPath copy = NSBezierPath::cgPath(arc);
        QCOMPARE(copy.elementCount(), arc.elementCount());
        for (int i = 0; i < arc.elementCount(); ++i) {
            QCOMPARE(copy.elementAt(i).type, arc.elementAt(i).type);
            QCOMPARE(QPointF(copy.elementAt(i)), QPointF(arc.elementAt(i)));
        }
        // The 8-wide pen reaches 4 beyond the path, so the 47-wide box placed at 4 just fits the
        // 55-pixel image.
        auto stroke = [](const QPainterPath &p) {
            QImage img(55, 55, QImage::Format_ARGB32);
            img.fill(Qt::transparent);
            QPainter painter(&img);
            painter.setPen(QPen(Qt::white, 8));
            painter.drawPath(p);
            return img;
        };
        QCOMPARE(stroke(copy), stroke(arc));
        QVERIFY(NSBezierPath::cgPath(QPainterPath()).isEmpty());
    }

    // A tag that was never set reads as empty, not as 0, so a cell without a position cannot be
    // taken for row 0.
    void gridTags()
    {
        QWidget cell;
        QVERIFY(!GridTags::gridRow(&cell) && !GridTags::gridCol(&cell) &&
                !GridTags::gridTag(&cell));
        GridTags::setGridRow(&cell, 3);
        GridTags::setGridCol(&cell, 12);
        GridTags::setGridTag(&cell, "3/12");
        QCOMPARE(GridTags::gridRow(&cell), std::optional<int>(3));
        QCOMPARE(GridTags::gridCol(&cell), std::optional<int>(12));
        QCOMPARE(GridTags::gridTag(&cell), std::optional<QString>("3/12"));
        // Writes text straight to the property behind the row tag; a value that is no number must
        // read as no tag.
        cell.setProperty("gridRow", "three");
        QVERIFY(!GridTags::gridRow(&cell));
    }

    void wheelMapping_data()
    {
        QTest::addColumn<int>("angle");
        QTest::addColumn<double>("delta");
        QTest::newRow("notch up") << 120 << 1.0;
        QTest::newRow("notch down") << -120 << -1.0;
        QTest::newRow("smooth fraction") << 12 << 0.1;
        QTest::newRow("two notches") << 240 << 2.0;
        QTest::newRow("horizontal only") << 0 << 0.0;
    }
    void wheelMapping()
    {
        QFETCH(int, angle);
        QFETCH(double, delta);
        // The row with angle 0 sends 120 on the horizontal axis instead, which proves that
        // sideways scrolling yields no vertical delta.
        QWheelEvent e(QPointF(), QPointF(), QPoint(), QPoint(angle == 0 ? 120 : 0, angle),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCOMPARE(ui::wheelDeltaY(&e), delta);
    }

    void upwardGeometry()
    {
        // A 17-high ghost whose corner is 9 below a pointer at y 100 in a 400-high window.
        const QRectF r = ui::fromBottomLeft(QRectF(41, 400 - 100 - 9, 17, 17), 400);
        // The ghost's bottom edge is 291 above the window's bottom, so its top in Qt's downward
        // coordinates is 400 - 291 - 17 = 92.
        QCOMPARE(r, QRectF(41, 92, 17, 17));
        QCOMPARE(ui::fromBottomLeft(QPointF(3, 0), 50), QPointF(3, 50));
        QCOMPARE(ui::dragDeltaY(QPointF(0, 10), QPointF(0, 4)), -6.0);
        QCOMPARE(ui::systemFont(10).pixelSize(), 10);
    }

    // The geometry is applied as soon as follow is called and again whenever the parent is
    // resized: a width of 100 gives 80, and 200 gives 180. A widget without a parent has nothing
    // to follow, so the call returns false.
    void anchorFollowsParent()
    {
        QWidget parent;
        parent.resize(100, 50);
        auto *child = new QWidget(&parent);
        QVERIFY(
            Anchor::follow(child, [](const QSize &s) { return QRect(10, 5, s.width() - 20, 10); }));
        QCOMPARE(child->geometry(), QRect(10, 5, 80, 10));
        parent.show(); // a hidden widget gets its resize event when shown
        parent.resize(200, 50);
        QCOMPARE(child->geometry(), QRect(10, 5, 180, 10));
        QVERIFY(!Anchor::follow(new QWidget, [](const QSize &) { return QRect(); }));
    }

    // The step does not simply grow with the delta: 8 gives 4, 12 gives 2 and 30 gives 3. A tiny
    // 0.1 still moves one step, whereas 0.5 is cut to 0. Negative rows mirror the positive ones,
    // so -0.5 gives 0 and not -1.
    void wheelAcceleration_data()
    {
        QTest::addColumn<double>("dy");
        QTest::addColumn<int>("step");
        QTest::newRow("0.1 magnified") << 0.1 << 1;
        QTest::newRow("0.11 magnified") << 0.11 << 1;
        QTest::newRow("0.5 truncates to 0") << 0.5 << 0;
        QTest::newRow("3 passes") << 3.0 << 3;
        QTest::newRow("8 halved") << 8.0 << 4;
        QTest::newRow("12 divided") << 12.0 << 2;
        QTest::newRow("30 divided and halved") << 30.0 << 3;
        QTest::newRow("0 stays") << 0.0 << 0;
        QTest::newRow("-0.1") << -0.1 << -1;
        QTest::newRow("-0.5") << -0.5 << 0;
        QTest::newRow("-8") << -8.0 << -4;
        QTest::newRow("-30") << -30.0 << -3;
    }
    void wheelAcceleration()
    {
        QFETCH(double, dy);
        QFETCH(int, step);
        QCOMPARE(acceleratedWheelStep(dy), step);
    }

    void everyAssetRendersAtItsSize_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::newRow("vctrlbg") << "vctrlbg" << QSize(47, 47);
        QTest::newRow("hardware") << "hardware" << QSize(25, 20);
        QTest::newRow("software") << "software" << QSize(25, 20);
        for (const char *n : {"stack_a", "stack_b", "matrix_a", "matrix_b"})
            QTest::newRow(n) << n << QSize(21, 18);
        for (const char *n : {"headphones", "phone", "selected"})
            QTest::newRow(n) << n << QSize(15, 15);
        QTest::newRow("group_on") << "group_on" << QSize(15, 35);
        QTest::newRow("group_off") << "group_off" << QSize(15, 35);
        QTest::newRow("bluetoothgray") << "bluetoothgray" << QSize(25, 25);
        QTest::newRow("bluetoothlight") << "bluetoothlight" << QSize(25, 25);
        QTest::newRow("bg") << "bg" << QSize(290, 180);
        QTest::newRow("shebeiweilianjie") << "shebeiweilianjie" << QSize(200, 200);
        QTest::newRow("voice") << "voice" << QSize(6, 16);
        for (const char *n : {"zero", "zero_act", "mute", "mute_act"})
            QTest::newRow(n) << n << QSize(40, 25);
        QTest::newRow("link") << "link" << QSize(24, 24);
        QTest::newRow("link_act") << "link_act" << QSize(24, 24);
    }
    void everyAssetRendersAtItsSize()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QCOMPARE(assetSize(name), size);
        const QPixmap p = assetImage(name);
        // The size is compared in device-independent units, as a pixmap for a high-density screen
        // holds more pixels than its nominal size.
        QCOMPARE(p.deviceIndependentSize().toSize(), size);
        const QImage img = p.toImage();
        // An image that failed to draw could still have the right size, so at least one pixel must
        // not be fully transparent. The scan ends at the first one found.
        bool drawn = false;
        for (int y = 0; y < img.height() && !drawn; ++y)
            for (int x = 0; x < img.width() && !drawn; ++x)
                drawn = qAlpha(img.pixel(x, y)) > 0;
        QVERIFY2(drawn, qPrintable(name));
        // A requested size is met exactly, even where its proportions differ from the asset's own.
        QCOMPARE(assetImage(name, QSize(50, 40)).deviceIndependentSize().toSize(), QSize(50, 40));
    }

    void missingAssetIsEmpty()
    {
        QVERIFY(assetImage("no-such-asset").isNull());
        QVERIFY(assetSize("no-such-asset").isEmpty());
        // Equals the number of rows in everyAssetRendersAtItsSize_data, so a new asset needs a row
        // there and a higher count here.
        QCOMPARE(assetNames().size(), 23);
    }
};

// Supplies main with the application object that the widgets and pixmaps here need. The moc file
// is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(ControlHelpersTest)
#include "ControlHelpersTest.moc"
