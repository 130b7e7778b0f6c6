/*
 * Exercises a toggle button and a text field through real clicks, key presses and paints,
 * separating what code sets from what the user does. For the button, a state assigned by the owner
 * changes colour and check mark silently, while a click flips the check mark, recolours and calls
 * the handler but leaves the owner's state alone. For the field, only typing reaches
 * textDidChange.
 */
#include "ControlEvents.h"
#include "panel/controls/KZTextField.h"
#include "panel/controls/NSColor.h"
#include "panel/controls/ZYLButtonView.h"

#include <QAbstractButton>
#include <QTest>

using namespace ControlEvents;

// The background helper dereferences the layer's colour, so it needs a view that has set one
// already. A new ZYLButtonView does so by itself, as the first test relies on.
class ToggleAndFieldTest : public QObject {
    Q_OBJECT

    static QColor background(const ZYLButtonView &v) { return *v.layer()->backgroundColor; }

private slots:
    void startsDarkAndOff()
    {
        ZYLButtonView v;
        QCOMPARE(background(v), QColor(64, 64, 64));
        QVERIFY(!v.button->isChecked());
        QVERIFY(!v.state());
        QCOMPARE(v.button->font().pixelSize(), 10);
    }

    void assignedStateColoursWithoutCallback_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<QColor>("color");
        QColor red(Qt::red);
        // QColor compares alpha as well, so opaque red would not equal the colour of the on state.
        red.setAlphaF(0.6);
        QTest::newRow("on is red") << true << red;
        QTest::newRow("off is dark grey") << false << QColor(64, 64, 64);
    }
    void assignedStateColoursWithoutCallback()
    {
        QFETCH(bool, on);
        QFETCH(QColor, color);
        ZYLButtonView v;
        bool called = false;
        // Installed before the state is assigned; a report caused by setState would otherwise go
        // unseen.
        v.selectHandler = [&](bool) { called = true; };
        v.setState(on ? ZYLButtonView::ButtonState::on : ZYLButtonView::ButtonState::off);
        QCOMPARE(background(v), color);
        QCOMPARE(v.button->isChecked(), on);
        QVERIFY(!called);
    }

    // The colour depends on both the check mark and the hover. On is red whether hovered or not;
    // off shows the hover colour while the pointer is inside and dark grey after it leaves.
    void clicksFlipAndReport()
    {
        ZYLButtonView v;
        v.resize(30, 20);
        QVERIFY(activate(&v));
        QList<bool> told;
        v.selectHandler = [&](bool on) { told.append(on); };
        enter(&v);
        QCOMPARE(background(v), ZYLButtonView::hoverColor());
        QTest::mouseClick(v.button, Qt::LeftButton);
        QCOMPARE(background(v), ZYLButtonView::onColor());
        enter(&v);
        leave(&v); // hovering over a button that is on leaves it red
        QCOMPARE(background(v), ZYLButtonView::onColor());
        // The leave above ended the hover. Without entering again, the click that switches off
        // would not be expected to end in the hover colour.
        enter(&v);
        QTest::mouseClick(v.button, Qt::LeftButton);
        QCOMPARE(background(v), ZYLButtonView::hoverColor());
        leave(&v);
        QCOMPARE(background(v), QColor(64, 64, 64));
        QCOMPARE(told, (QList<bool>{true, false}));
        // The button's own check mark went on and off again, while state() still holds the initial
        // off, so the two must not be taken for the same thing.
        QVERIFY(!v.state()); // clicks do not change what the owner assigned
    }

    void titleInLabelColour()
    {
        ZYLButtonView v;
        v.resize(40, 20);
        v.setTitleText("48v");
        QCOMPARE(v.titleText(), QString("48v"));
        QCOMPARE(v.button->text(), QString("48v"));
        // Grabbing renders the view into an image, which lets the text colour be checked as drawn
        // and not merely as configured.
        const QImage img = v.grab().toImage();
        bool found = false;
        // One matching pixel is enough, and found stops both loops. The two outermost columns on
        // each side are left out, so the view's edge cannot pass for text.
        for (int y = 0; y < img.height() && !found; ++y)
            for (int x = 2; x < img.width() - 2 && !found; ++x) {
                const QColor c(img.pixel(x, y));
                const QColor t = labelTextColor();
                // Text edges are blended with the background, so the sum of the three channel
                // differences may reach 39 instead of having to be zero.
                found = qAbs(c.red() - t.red()) + qAbs(c.green() - t.green()) +
                            qAbs(c.blue() - t.blue()) <
                        40;
            }
        QVERIFY(found);
    }

    void clickSelectsTheWholeName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "Mic In";
        // The emoji takes two UTF-16 units in a QString, so a selection based on counted
        // characters would stop one short. The space after the last escape also ends it; a hex
        // digit there would be read as part of the escape.
        QTest::newRow("with an emoji") << QString::fromUtf8("Vox \xF0\x9F\x8E\xA4 1");
    }
    void clickSelectsTheWholeName()
    {
        QFETCH(QString, name);
        KZTextField field;
        field.resize(120, 20);
        field.setText(name);
        field.show();
        QTest::mouseClick(&field, Qt::LeftButton, {}, QPoint(20, 10));
        QCOMPARE(field.selectedText(), name);
        QStringList told;
        field.textDidChange = [&](const QString &t) { told.append(t); };
        // Typing over the full selection replaces the name in one edit, so exactly one report with
        // the new text is expected, not an empty text first.
        QTest::keyClick(&field, Qt::Key_X);
        QCOMPARE(field.text(), QString("x"));
        QCOMPARE(told, QStringList{"x"});
    }

    void onlyUserEditsAreReported()
    {
        KZTextField field;
        field.show();
        QStringList told;
        field.textDidChange = [&](const QString &t) { told.append(t); };
        field.setText("from code");
        QVERIFY(told.isEmpty());
        // Also a change from code: the final list holds only the two typed texts, so clearing must
        // not report either.
        field.clear();
        QTest::mouseClick(&field, Qt::LeftButton);
        QTest::keyClicks(&field, "ab");
        QCOMPARE(told, (QStringList{"a", "ab"}));
    }

    // Painting switches read-only off, so a caller cannot rely on the flag lasting beyond the next
    // paint.
    void drawingMakesItEditableAgain()
    {
        KZTextField field;
        field.setReadOnly(true);
        field.grab();
        QVERIFY(!field.isReadOnly());
    }
};

// The grabs, clicks and key presses above need a widget application, hence not the guiless
// variant.
QTEST_MAIN(ToggleAndFieldTest)
#include "ToggleAndFieldTest.moc"
