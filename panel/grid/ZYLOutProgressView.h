#pragma once

#include <QString>
#include <QWidget>

class KZLabel;
class KZTextField;
class ZYLLevelMeter;
struct Notification;

/** The strip of one pair of adjacent destinations (output mixers) in the grid layout: a
    title, the pair's user-editable name (kept under "channelName" + the pair's second
    destination) and two level meters whose tracks are outlined while the mouse is over a
    routing label or grid cell of their destination. The root container's tick feeds the
    meters. Main thread. */
class ZYLOutProgressView : public QWidget {
    Q_OBJECT
public:
    explicit ZYLOutProgressView(QWidget *parent = nullptr);

    QString nameText;

    int actTopChannelIndex() const { return m_actTopChannelIndex; }
    /** The pair's first destination (1-based); loads the pair's stored name. */
    void setActTopChannelIndex(int index);

    KZLabel *const topL;
    ZYLLevelMeter *const topView;
    KZTextField *const botL;
    ZYLLevelMeter *const botView;

    /** Shows the first or the second destination's level (0 to 1). */
    void setTopLevel(double level);
    void setBottomLevel(double level);

    /** Reloads the pair's name after a settings import. */
    void entranceFileSucces();
    /** Outlines (entered) or clears (exited) the meter of the notification's "col". */
    void mouseEnttedNoti(const Notification &notification);
    void mouseExitedNoti(const Notification &notification);

    /** The user-defaults key of the pair's name. */
    QString nameKey() const;

private:
    void highlight(const Notification &notification, const QColor &color);
    void place();

    int m_actTopChannelIndex = 0;
};
