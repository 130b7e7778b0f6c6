#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

/** The application's image assets, looked up by asset name ("vctrlbg", "hardware", ...).
    Main thread (uses the GUI's pixmaps). */

/** The asset `name` drawn at `size` (its own size when empty), sharp on the screen's
    pixel ratio; a null pixmap when there is no such asset. */
QPixmap assetImage(const QString &name, QSize size = {});

/** The size the asset is drawn at by default; empty when there is no such asset. */
QSize assetSize(const QString &name);

/** Every asset name. */
QStringList assetNames();
