/*
 * Builds one 960 by 860 widget with the panel's controls in fixed states, saves it as a PNG and
 * checks the image's size and one background pixel. Everything sits at absolute coordinates and
 * belongs to the sheet, directly or through a child, so destroying the sheet frees it all. Two
 * pointers picked up while building, one grid cell and one toggle, are kept for later, because
 * their hover events must wait until the window is shown and active. Then focus is set, the event
 * loop runs briefly, and the image is taken and saved ahead of the comparisons.
 */
#include "panel/controls/AssetImages.h"
#include "panel/controls/GXDashBoardPostionView.h"
#include "panel/controls/GridTags.h"
#include "panel/controls/HoverButton.h"
#include "panel/controls/HoverView.h"
#include "panel/controls/KZCircularView.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/KZTextField.h"
#include "panel/controls/NSColor.h"
#include "panel/controls/ZYLButtonView.h"
#include "panel/controls/ZYLSlider.h"
#include "panel/controls/ZYLSubDragView.h"
#include "platform/ui/EventMapping.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Fills the sheet and is compared with a pixel near the bottom left corner at the end, so that
// spot must stay free of controls.
const QColor kWindow(30, 30, 36);
const QColor kPanel(18, 17, 24);

// The parent owns the label, so callers may drop the returned pointer. The height follows the font
// as size + 8: 19 pixels for a default caption, 17 for the size 9 names under the assets.
KZLabel *caption(QWidget *parent, const QString &text, int x, int y, int w = 140, int size = 11)
{
    auto *l = new KZLabel(parent);
    l->setStringValue(text);
    l->setTextColor(labelTextColor());
    l->setFont(ui::systemFont(size));
    l->setGeometry(x, y, w, size + 8);
    return l;
}

// Sends the enter event straight to the widget, so the real pointer need not move. Delivery is
// synchronous, which is why the event can live on the stack.
void hover(QWidget *w)
{
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
    QApplication::sendEvent(w, &e);
}

} // namespace

/** Renders one sheet with every control in its states, for a person to look at. */
class ControlsSheetTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    // Set before any control exists. The path lies in a temporary directory that is removed along
    // with the test object.
    void initTestCase() { qputenv("K7_DEFAULTS_FILE", m_dir.filePath("defaults.json").toUtf8()); }

    void rendersTheSheet()
    {
        QWidget sheet;
        sheet.setFixedSize(960, 860);
        sheet.setAutoFillBackground(true);
        QPalette pal = sheet.palette();
        pal.setColor(QPalette::Window, kWindow);
        sheet.setPalette(pal);

        caption(&sheet, QString::fromUtf8("控件一览 Controls"), 20, 10, 300, 16);

        // Knobs: gain knob (18 steps, dB) and level knobs (100 steps) on the panel background.
        auto *knobPanel = new QLabel(&sheet);
        knobPanel->setGeometry(20, 40, 440, 150);
        knobPanel->setPixmap(assetImage("bg", knobPanel->size()));
        caption(&sheet, "KZCircularView", 30, 44);
        // Out of 18 steps these show the knob empty, at a single step, half way and full.
        const double gains[] = {0, 1, 9, 18};
        for (int i = 0; i < 4; ++i) {
            auto *k = new KZCircularView(QRect(30 + i * 70, 75, 55, 55), {}, {}, 18, &sheet);
            k->setProgressValue(gains[i]);
            caption(&sheet, QString("gain %1").arg(gains[i]), 36 + i * 70, 140, 60, 10);
        }
        const double levels[] = {35, 100};
        for (int i = 0; i < 2; ++i) {
            // The level knobs start at x 320, clear of the last gain knob, which ends at 240 + 55
            // = 295.
            auto *k = new KZCircularView(QRect(320 + i * 70, 75, 55, 55), {}, QColor(78, 147, 82),
                                         100, &sheet);
            k->setProgressValue(levels[i]);
            caption(&sheet, QString("level %1").arg(levels[i]), 322 + i * 70, 140, 60, 10);
        }

        // Dashboard dial.
        caption(&sheet, "GXDashBoardPostionView", 480, 44, 200);
        // Both ends of the dial and a fractional value between them.
        const double dials[] = {0, 37.6, 100};
        for (int i = 0; i < 3; ++i) {
            auto *d = new GXDashBoardPostionView(&sheet);
            d->setGeometry(480 + i * 150, 65, 140, 140);
            d->progress(dials[i]);
        }

        // Labels and drag ghosts.
        caption(&sheet, "KZLabel / ZYLSubDragView", 20, 215, 220);
        auto *title = new KZLabel(&sheet);
        title->setGeometry(20, 240, 120, 24);
        // A label has no layer until this call, so it comes before the layer's colours are set.
        title->setWantsLayer(true);
        title->setLayerBackgroundColor(QColor(230, 150, 162, 200));
        title->setStringValue(QString::fromUtf8("硬件输出"));
        title->setTextColor(Qt::white);
        title->setAlignment(Qt::AlignHCenter);
        title->setFont(ui::systemFont(13));
        for (int i = 0; i < 4; ++i) {
            auto *routing = new KZLabel(&sheet);
            routing->setGeometry(150 + i * 22, 243, 18, 18);
            routing->setWantsLayer(true);
            routing->setLayerBorderColor(QColor(117, 117, 117));
            routing->setLayerBorderWidth(1);
            routing->setLayerBackgroundColor(i == 2 ? QColor(31, 101, 47) : QColor(40, 41, 49));
            routing->setStringValue(QString::number(i + 1));
            routing->setTextColor(Qt::white);
            routing->setAlignment(Qt::AlignHCenter);
            routing->setFont(ui::systemFont(10));
        }
        auto *single = new ZYLSubDragView(&sheet);
        // The heights differ, 17 for a single ghost and 41 for a double one, so the y values do
        // too: 244 + 8.5 and 232 + 20.5 both put the centre at 252.5.
        single->move(250, 244);
        single->setupSingle();
        single->toplabel->setStringValue("5");
        auto *pair = new ZYLSubDragView(&sheet);
        pair->move(280, 232);
        pair->setupDouble();
        pair->toplabel->setStringValue("5");
        pair->botlabel->setStringValue("6");
        auto *tinted = new ZYLSubDragView(&sheet);
        tinted->move(310, 232);
        tinted->setupDouble();
        // Must follow setupDouble(): before a set-up the labels have no layer to take the colour.
        tinted->setLabelColor(QColor(216, 30, 6));
        tinted->toplabel->setStringValue("7");
        tinted->botlabel->setStringValue("8");

        // Hover views.
        caption(&sheet, "HoverView", 360, 215);
        for (int i = 0; i < 2; ++i) {
            auto *v = new HoverView(&sheet);
            v->setGeometry(360 + i * 60, 240, 50, 40);
            v->setWantsLayer(true);
            v->setLayerCornerRadius(4);
            v->setLayerBackgroundColor(i ? QColor(230, 150, 162, 90) : QColor(40, 41, 49));
            v->setLayerBorderColor(QColor(255, 255, 255, 30));
            v->setLayerBorderWidth(0.5);
        }

        // Crosspoint cells: a small grid of hardware and software cells, one hovered.
        caption(&sheet, "HoverButton", 20, 300);
        auto *grid = new QWidget(&sheet);
        // Width is an empty 25 pixel strip on the left plus 8 columns of 25; height is 4 rows of
        // 20.
        grid->setGeometry(20, 325, 225, 80);
        // A plain child widget does not paint its palette's window colour unless this is on.
        grid->setAutoFillBackground(true);
        QPalette gp = grid->palette();
        gp.setColor(QPalette::Window, kPanel);
        grid->setPalette(gp);
        HoverButton *hovered = nullptr;
        for (int row = 0; row < 4; ++row) {
            for (int col = 0; col < 8; ++col) {
                auto *b = new HoverButton(grid);
                b->setGeometry(col * 25 + 25, row * 20, 25, 20);
                // The axes are swapped: the row tag holds the source, which runs across the
                // screen, and the column tag the destination, which runs down. Columns 0 to 3
                // become sources 1 to 4 and columns 4 to 7 become 7 to 10, so 5 and 6 are skipped.
                GridTags::setGridRow(b, col < 4 ? col + 1 : col + 3);
                GridTags::setGridCol(b, row + 1);
                b->setAlternateImage(assetImage(col < 4 ? "hardware" : "software", {25, 20}));
                b->setChecked((row + col) % 3 == 0);
                if (row == 1 && col == 5) {
                    // The pattern already turns this cell on, as (1 + 5) % 3 is 0. Saying so again
                    // keeps it on if the pattern changes, and a cell shows its volume on hover
                    // only while on.
                    b->setChecked(true);
                    hovered = b;
                }
            }
        }
        // The loops pass row 1, column 5 exactly once, so the pointer is set. Volume and text are
        // written directly because applyVolume() would also address a mixer and store the value.
        hovered->volume = 72;
        hovered->label->setStringValue("72");
        for (int i = 0; i <= 8; ++i) {
            // Created after the cells, so the lines stack above them.
            auto *rule = new QWidget(grid);
            rule->setGeometry(25 + i * 25, 0, 1, 80);
            rule->setStyleSheet("background: rgba(128,128,128,90)");
        }

        // Titled toggles: off, on, hovered while off.
        caption(&sheet, "ZYLButtonView", 270, 300);
        const char *titles[] = {"48v", "M", "Hi"};
        ZYLButtonView *hoveredToggle = nullptr;
        for (int i = 0; i < 3; ++i) {
            auto *t = new ZYLButtonView(&sheet);
            t->setGeometry(270 + i * 50, 330, 40, 22);
            t->setTitleText(titles[i]);
            if (i == 1)
                t->setState(ZYLButtonView::ButtonState::on);
            if (i == 2)
                hoveredToggle = t;
        }

        // Text fields.
        caption(&sheet, "KZTextField", 440, 300);
        auto *field = new KZTextField(&sheet);
        field->setGeometry(440, 330, 120, 22);
        field->setText(QString::fromUtf8("麦克风 1-2"));
        field->setFrame(false);
        field->setAlignment(Qt::AlignCenter);
        QPalette fp = field->palette();
        fp.setColor(QPalette::Base, kPanel);
        fp.setColor(QPalette::Text, labelTextColor());
        field->setPalette(fp);
        auto *editing = new KZTextField(&sheet);
        editing->setGeometry(570, 330, 120, 22);
        editing->setText("Loopback 1/2");
        editing->setFrame(false);
        editing->setAlignment(Qt::AlignCenter);
        editing->setPalette(fp);
        editing->selectAll();

        // Sliders: with the knob image at three values, and the style's own knob.
        caption(&sheet, "ZYLSlider", 720, 215);
        const int values[] = {-90, -30, 6};
        for (int i = 0; i < 4; ++i) {
            auto *s = new ZYLSlider(&sheet);
            // The range is set first so that the values are taken against -90 to 6; the first and
            // third sliders then sit at its two ends.
            s->setRange(-90, 6);
            s->setGeometry(720 + i * 40, 240, 15, 170);
            if (i < 3) {
                s->setKnobImage(assetImage("voice"));
                s->setValue(values[i]);
            } else {
                s->setValue(-20);
            }
        }

        // Colours from hexadecimal text.
        caption(&sheet, "NSColor::initWithHex", 20, 425, 200);
        // The third and fourth strings have the right length but contain x and g, which are not
        // hexadecimal digits. The swatches show what comes of them; nothing here asserts it.
        const char *hex[] = {"#d81e06", "#4e9352", "#0x1234", "#12345g", "#f4cb36", "#e696a2"};
        for (int i = 0; i < 6; ++i) {
            auto *swatch = new KZLabel(&sheet);
            swatch->setGeometry(20 + i * 75, 450, 68, 22);
            swatch->setWantsLayer(true);
            swatch->setLayerCornerRadius(3);
            swatch->setLayerBackgroundColor(NSColor::initWithHex(hex[i]));
            swatch->setStringValue(hex[i]);
            swatch->setTextColor(Qt::white);
            swatch->setAlignment(Qt::AlignHCenter);
            swatch->setFont(ui::systemFont(10));
        }

        // Every image asset, at the size it is used.
        caption(&sheet, "assets", 20, 490);
        int x = 20;
        int y = 515;
        for (const QString &name : assetNames()) {
            QSize size = assetSize(name);
            // This image and the next exception are drawn at a reduced or fixed size instead of
            // the one assetSize() reports.
            if (name == "bg")
                size = QSize(120, 75);
            if (name == "shebeiweilianjie")
                size = QSize(100, 100);
            // Wraps when the image, counted as at least 70 wide, would pass x = 940. A 100 wide
            // image still fits at 840 but at 850 moves to the next row. The row step of 120 holds
            // an image 100 high, a gap of 2 and a caption of 17.
            if (x + qMax(size.width(), 70) > 940) {
                x = 20;
                y += 120;
            }
            auto *img = new QLabel(&sheet);
            img->setPixmap(assetImage(name, size));
            img->setGeometry(x, y, size.width(), size.height());
            caption(&sheet, name, x, y + size.height() + 2, 110, 9);
            // Narrow images still advance by 80 + 14 = 94, which leaves room for the name; one 100
            // wide advances by 114.
            x += qMax(size.width(), 80) + 14;
        }

        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        // Hover states show only while the application is active.
        sheet.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&sheet));
        hover(hovered);
        hover(hoveredToggle);
        editing->setFocus();
        // Lets the event loop handle repaints caused by the hover and focus changes before the
        // image is taken.
        QTest::qWait(100);
        const QImage shot = sheet.grab().toImage();

        const QString dir = qEnvironmentVariable("K7_SCREENSHOT_DIR", QDir::tempPath());
        // mkpath() also succeeds when the directory already exists, so repeated runs pass and
        // overwrite the same file.
        QVERIFY(QDir().mkpath(dir));
        const QString path = QDir(dir).filePath("controls-sheet.png");
        QVERIFY(shot.save(path));
        qInfo("sheet written to %s", qPrintable(path));
        // A grabbed image is measured in device pixels, so this equality needs a device pixel
        // ratio of 1. The file is already saved here, and a mismatch still leaves it to look at.
        QCOMPARE(shot.size(), QSize(960, 860));
        QCOMPARE(QColor(shot.pixel(5, 850)).rgb(), kWindow.rgb());
    }
};

QTEST_MAIN(ControlsSheetTest)
#include "ControlsSheetTest.moc"
