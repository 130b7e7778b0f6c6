/*
 * Builds the background and caption widgets of the hardware panels; the background works out its
 * frame and artwork again from each size that Anchor::follow hands it.
 */
#include "panel/grid/HardwarePanelParts.h"

#include "panel/controls/AssetImages.h"
#include "panel/controls/KZLabel.h"
#include "panel/controls/NSColor.h"
#include "platform/ui/Anchor.h"
#include "platform/ui/EventMapping.h"

#include <QLabel>

namespace HardwarePanelParts {

namespace {

constexpr int kImageTop = 35; // 15 below the 20-point title

} // namespace

QLabel *backgroundImage(QWidget *panel)
{
    auto *image = new QLabel(panel);
    image->setScaledContents(true);
    Anchor::follow(image, [image](const QSize &s) {
        // The clamp gives a panel shorter than 35 an empty frame, for which no pixmap is drawn; a
        // panel 200 high gives a height of 165.
        const QRect r(0, kImageTop, s.width(), std::max(0, s.height() - kImageTop));
        // Drawn at the size it is shown at, so the artwork stays sharp.
        if (r.size() != image->size() && !r.isEmpty())
            image->setPixmap(assetImage(QStringLiteral("bg"), r.size()));
        return r;
    });
    image->lower();
    return image;
}

KZLabel *caption(QWidget *parent, const QString &text)
{
    auto *label = new KZLabel(parent);
    label->setStringValue(text);
    label->setFont(ui::systemFont(12));
    label->setTextColor(labelTextColor());
    return label;
}

} // namespace HardwarePanelParts
