#pragma once

#include <QWidget>

class HoverView;

/** One destination column: two stacked drop cells for a stereo pair of destinations, each
    holding the routing labels of its destination and reporting the pointer entering and
    leaving it ("mouseEnteredColChannelLabel", "mouseExitedColChannelLabel", with the cell's
    destination number). The host sets the cells' `actColIndex`. Main thread. */
class ZYLDestinationView : public QWidget {
    Q_OBJECT
public:
    explicit ZYLDestinationView(QWidget *parent = nullptr);

    /** Drop cell of the pair's first destination, above. */
    HoverView *const channelTop;
    /** Drop cell of the pair's second destination, below. */
    HoverView *const channelBot;

    /** Sets the destination numbers: `first` above, `first` + 1 below. */
    void setDestinations(int first);

    /** Height of a drop cell; the cells sit 4 apart, centred in the column. */
    static constexpr int kCellHeight = 20;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeCells();
};
