/*
 * Draws SVG resources into pixmaps and reports their default sizes. Each lookup first makes sure
 * the resources are registered, then checks the name before a renderer parses the file. Finished
 * pixmaps go into Qt's application-wide pixmap cache, so a repeated request for the same name,
 * size and pixel ratio skips the SVG work while the entry stays cached.
 */
#include "panel/controls/AssetImages.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace {

const QString kPrefix = QStringLiteral(":/images/");

} // namespace

// The resources live in a static library; registering them here keeps them linked in.
static void ensureAssetsRegistered()
{
    // The initialiser of a function-local static runs once, on the first call; later calls only
    // find it done.
    static const bool registered = [] {
        Q_INIT_RESOURCE(images);
        return true;
    }();
    Q_UNUSED(registered);
}

QSize assetSize(const QString &name)
{
    ensureAssetsRegistered();
    if (name.isEmpty() || !QFile::exists(kPrefix + name))
        return {};
    QSvgRenderer renderer(kPrefix + name);
    if (!renderer.isValid())
        return {};
    return renderer.defaultSize();
}

QPixmap assetImage(const QString &name, QSize size)
{
    ensureAssetsRegistered();
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // The key holds the size as requested, before an empty one is replaced, so a default-size
    // request has its own entry.
    const QString key = QStringLiteral("k7asset:%1:%2x%3@%4")
                            .arg(name)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(ratio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    if (name.isEmpty() || !QFile::exists(kPrefix + name))
        return {};
    QSvgRenderer renderer(kPrefix + name);
    if (!renderer.isValid())
        return {};
    if (size.isEmpty())
        size = renderer.defaultSize();
    // At ratio 2 a 20 by 10 request allocates 40 by 20 pixels, while the painter below still works
    // in 20 by 10 units.
    pixmap = QPixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined until filled, so without this the parts the SVG leaves
    // open could show garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

QStringList assetNames()
{
    ensureAssetsRegistered();
    return QDir(kPrefix).entryList(QDir::Files, QDir::Name);
}
