#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <optional>

class KZLabel;

/** The floating copy of one channel label (single) or of a channel pair (double) that
    follows the mouse during a drag. A picture only: it takes no mouse events; whoever
    made it moves it, tests where it was dropped and removes it. Main thread. */
class ZYLSubDragView : public QWidget {
    Q_OBJECT
public:
    explicit ZYLSubDragView(QWidget *parent = nullptr);
    ~ZYLSubDragView() override;

    /** The label of a single ghost, the upper label of a double one. */
    KZLabel *const toplabel;
    /** The lower label of a double ghost; not shown in a single ghost. */
    KZLabel *const botlabel;

    /** Keeps the ghost's top-left corner and makes it one 17-point square label. */
    void setupSingle();
    /** Keeps the ghost's top-left corner and makes it two labels, 7 points apart. */
    void setupDouble();

    std::optional<QColor> labelColor() const { return m_labelColor; }
    /** Tints both labels that have been set up: fill at alpha 0.5, border at full alpha;
        none clears both. */
    void setLabelColor(std::optional<QColor> color);

    /** The green of a ghost until a colour is assigned. */
    static QColor ghostGreen() { return QColor(31, 101, 47); }

private:
    void setupLabel(KZLabel *label, const QRectF &upwardFrame);
    std::optional<QColor> m_labelColor;
    // The labels as long as they live: one dropped into a cell is no longer the ghost's.
    QPointer<KZLabel> m_top;
    QPointer<KZLabel> m_bottom;
};
