#pragma once

#include "panel/controls/LayerView.h"

class KZLabel;

/** The base of the mixer window's panels: a rounded, outlined frame with a coloured title
    tab in its top-left corner, which subclasses retitle, recolour or hide. Main thread. */
class ZYLHomeBaseView : public LayerView {
    Q_OBJECT
public:
    explicit ZYLHomeBaseView(QWidget *parent = nullptr);

    /** The title tab, 130 by 20 in the top-left corner. */
    KZLabel *const titleLb;

    /** The gray of panel outlines, rules and cell borders. */
    static QColor platformGray() { return QColor(128, 128, 128); }
    /** The dark background of the middle panels and the grids. */
    static QColor panelBackground() { return QColor(18, 17, 24); }
};
