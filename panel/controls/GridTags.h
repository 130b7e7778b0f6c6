#pragma once

#include <QString>

#include <optional>

class QWidget;

/** Tags of a routing-grid cell, kept on the view itself: `gridRow` the source number
    (1 to 14), `gridCol` the destination number (1 to 12), `gridTag` a "row/col" text used
    by the strip layout's grid. Main thread. */
namespace GridTags {

/** The source number, or nothing when never set or not an integer. */
std::optional<int> gridRow(const QWidget *view);
void setGridRow(QWidget *view, int row);

/** The destination number, or nothing when never set or not an integer. */
std::optional<int> gridCol(const QWidget *view);
void setGridCol(QWidget *view, int col);

/** The text tag, or nothing when never set. */
std::optional<QString> gridTag(const QWidget *view);
void setGridTag(QWidget *view, const QString &tag);

} // namespace GridTags
