/*
 * Shows four destinations either as two drop columns or as a routing grid, and switches between
 * the two. The widgets of both modes are built once and stay alive; a mode button swaps the two
 * icons, shows one set, hides the other and posts a notification. The constructor also publishes
 * the columns and their cells in ZYLShareHelper, so it has to run before those lists are of use.
 * All geometry is set by hand in placeChildren, at construction and on each resize.
 */
#include "panel/grid/ZYLTMidView.h"

#include "panel/controls/AssetImages.h"
#include "panel/controls/HoverView.h"
#include "panel/controls/KZLabel.h"
#include "panel/device/K7Notifications.h"
#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/ZYLDestinationView.h"
#include "panel/grid/ZYLGridView.h"
#include "platform/foundation/NotificationCenter.h"

#include <QLabel>
#include <QPushButton>

namespace {

constexpr int kIconSide = 15;

QPushButton *makeModeButton(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    // The checked state does not choose the picture; the click handlers set both buttons' icons
    // themselves.
    button->setCheckable(true);
    button->setFlat(true);
    button->setIconSize(ZYLTMidView::buttonImageSize());
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

void setImage(QPushButton *button, const QString &name)
{
    button->setIcon(QIcon(assetImage(name, ZYLTMidView::buttonImageSize())));
}

QLabel *makeIcon(QWidget *parent, const QString &name)
{
    auto *icon = new QLabel(parent);
    icon->setPixmap(assetImage(name, QSize(kIconSide, kIconSide)));
    return icon;
}

} // namespace

ZYLTMidView::ZYLTMidView(QWidget *parent)
    : ZYLHomeBaseView(parent), HPImageView(makeIcon(this, QStringLiteral("headphones"))),
      phoneImageView(makeIcon(this, QStringLiteral("phone"))),
      micInView(new ZYLDestinationView(this)), otgInView(new ZYLDestinationView(this)),
      leftBtn(makeModeButton(this)), rightBtn(makeModeButton(this)),
      gridView(new ZYLGridView({"M1", "M2", "O3", "O4", "B5", "B6"}, this))
{
    setLayerBackgroundColor(panelBackground());
    titleLb->hide();
    // The panel starts in stack mode: the hidden grid and the icons set below match what
    // leftBtnClick leaves behind, but no notification is posted here.
    gridView->hide();

    setImage(rightBtn, QStringLiteral("matrix_b"));
    connect(rightBtn, &QPushButton::clicked, this, &ZYLTMidView::rightBtnClick);
    setImage(leftBtn, QStringLiteral("stack_a"));
    connect(leftBtn, &QPushButton::clicked, this, &ZYLTMidView::leftBtnClick);
    micInView->setDestinations(1);
    otgInView->setDestinations(3);
    placeChildren();

    ZYLShareHelper &share = ZYLShareHelper::shared();
    // Both assignments replace the whole list, so a second panel would displace the first one's
    // entries. A QPointer turns null when its widget is destroyed, so readers have to check each
    // entry.
    share.detiNationViewArray = QList<QPointer<ZYLDestinationView>>{micInView, otgInView};
    share.channelViewArray = QList<QPointer<QWidget>>{micInView->channelTop, micInView->channelBot,
                                                      otgInView->channelTop, otgInView->channelBot};
}

void ZYLTMidView::resizeEvent(QResizeEvent *)
{
    placeChildren();
}

void ZYLTMidView::placeChildren()
{
    const QSize button = buttonImageSize();
    const int w = width();
    const int h = height();
    rightBtn->setGeometry(w - 10 - button.width(), 10, button.width(), button.height());
    leftBtn->setGeometry(rightBtn->x() - 10 - button.width(), 10, button.width(), button.height());
    const int columnHeight = h / 4 - 30;
    micInView->setGeometry(40, 148, w - 15 - 40, columnHeight);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1 before the gap of 3.
    // With h = 600 a column is 120 high, the first covers rows 148 to 267 and the second starts at
    // 271. The icons and the grid below read geometry set earlier in this method, so the order
    // matters.
    otgInView->setGeometry(40, micInView->geometry().bottom() + 1 + 3, w - 15 - 40, columnHeight);
    HPImageView->setGeometry(15, micInView->geometry().center().y() - kIconSide / 2, kIconSide,
                             kIconSide);
    phoneImageView->setGeometry(15, otgInView->geometry().center().y() - kIconSide / 2, kIconSide,
                                kIconSide);
    gridView->setGeometry(w - 9 - 175, leftBtn->geometry().bottom() + 1 + 10, 175, 260);
}

void ZYLTMidView::rightBtnClick()
{
    // Clicking the mode that is already active just repeats these settings and posts again.
    setImage(rightBtn, QStringLiteral("matrix_a"));
    setImage(leftBtn, QStringLiteral("stack_b"));
    gridView->show();
    for (QWidget *w : stackViews())
        w->hide();
    NotificationCenter::defaultCenter().post(K7Notification::rightBtnClickName);
}

void ZYLTMidView::leftBtnClick()
{
    NotificationCenter::defaultCenter().post(K7Notification::leftBtnClickName);
    setImage(leftBtn, QStringLiteral("stack_a"));
    setImage(rightBtn, QStringLiteral("matrix_b"));
    gridView->hide();
    for (QWidget *w : stackViews())
        w->show();
}

QList<QWidget *> ZYLTMidView::stackViews() const
{
    // Both click handlers loop over this list, so a widget added to stack mode has to be listed
    // here to be hidden and shown with the rest.
    return {HPImageView, phoneImageView, micInView, otgInView};
}
