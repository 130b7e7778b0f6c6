#pragma once

#include <QString>

class KZLabel;
class QLabel;
class QWidget;

/** Pieces both hardware panels are built from. Main thread. */
namespace HardwarePanelParts {

/** The panel's background image "bg", filling `panel` from 15 below its 20-point title tab
    down, behind the panel's other children. */
QLabel *backgroundImage(QWidget *panel);

/** A caption of the panel in the system font of size 12 and the labels' text colour. */
KZLabel *caption(QWidget *parent, const QString &text);

} // namespace HardwarePanelParts
