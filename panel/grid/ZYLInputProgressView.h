#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

class KZLabel;
class KZTextField;
class QAbstractButton;
class ZYLBluetoothPoll;
class ZYLDragView;
class ZYLLevelMeter;
struct Notification;

/** Corner placement of an input strip; only TL changes its look. */
enum class layoutType : uint8_t { TL = 0, TR = 1, BL = 2, BR = 3 };

/** The strip of one pair of adjacent sources (capture channels) in the grid
   layout: a title, the pair's user-editable name (kept under "channelRowName" +
   the pair's second source), two level meters, two drag labels that carry the
   sources into the routing, a link toggle that makes a drag carry both, and, on
   the Bluetooth pair, the Bluetooth button with its poll (ZYLBluetoothPoll,
   installed by the hardware input panel).

    A meter shows levels from its first paint on; the root container's tick
   feeds them. The meter of a source is outlined while the mouse is over one of
   its routing labels or grid cells, and a drag label while its source is routed
   somewhere. Main thread. */
class ZYLInputProgressView : public QWidget {
    Q_OBJECT
public:
    explicit ZYLInputProgressView(QWidget *parent = nullptr);

    QString nameText;

    int indexTitle() const { return m_indexTitle; }
    /** The number on the first drag label; the second shows the next one. */
    void setIndexTitle(int index);

    int actTopChannelIndex() const { return m_actTopChannelIndex; }
    /** The pair's first source (1-based): the drag labels carry it and the next
       one, and the pair's stored name is loaded. */
    void setActTopChannelIndex(int index);

    std::optional<layoutType> type() const { return m_type; }
    /** TL gives both drag labels the maroon of the interface's inputs. */
    void setType(std::optional<layoutType> type);

    /** The Bluetooth button; hidden unless the strip polls the Bluetooth state.
     */
    QAbstractButton *const BTMute;
    /** The Bluetooth poll, when the hardware input panel installed one. */
    ZYLBluetoothPoll *timer = nullptr;
    std::optional<bool> isShow;

    KZLabel *const topL;
    ZYLLevelMeter *const topView;
    ZYLDragView *const topBtn;
    KZTextField *const botL;
    ZYLLevelMeter *const botView;
    ZYLDragView *const botBtn;
    QAbstractButton *const linkBtn;

    /** Shows the first or the second source's level (0 to 1). */
    void setTopLevel(double level);
    void setBottomLevel(double level);

    /** Reloads the pair's name after a settings import. */
    void entranceFileSucces();
    /** Outlines (entered) or clears (exited) the meter of the notification's
     * "row". */
    void mouseEnttedNoti(const Notification &notification);
    void mouseExitedNoti(const Notification &notification);
    /** Outlines the drag label of the posted source, or clears the outline. */
    void indexQuoteAddition(const Notification &notification);
    void indexQuoteSubtraction(const Notification &notification);

    /** The user-defaults key of the pair's name. */
    QString nameKey() const;

    /** The maroon of the interface's inputs. */
    static QColor hardwareColor() { return QColor(98, 55, 68); }

private:
    void setupUI();
    void loadName();
    void highlightMeter(const Notification &notification, const QColor &color);
    void outlineDragLabel(const Notification &notification, const QColor &color);

    int m_indexTitle = 0;
    int m_actTopChannelIndex = 0;
    std::optional<layoutType> m_type;
};
