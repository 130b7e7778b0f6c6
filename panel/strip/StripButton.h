#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>

#include <optional>

/** A borderless button of the strip layout's output strips: it shows its image, or its
    alternate image while on (a toggle) or pressed (a push button), fitted into its bounds
    without stretching, over an optional cell background, with an optional title centred on
    top. Main thread. */
class StripButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit StripButton(QWidget *parent = nullptr);

    void setImage(const QPixmap &image);
    void setAlternateImage(const QPixmap &image);
    /** The fill behind the image; none draws nothing. */
    void setCellBackgroundColor(std::optional<QColor> color);
    std::optional<QColor> cellBackgroundColor() const { return m_background; }

    /** Whether the alternate image is the one shown now. */
    bool showsAlternate() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_image;
    QPixmap m_alternateImage;
    std::optional<QColor> m_background;
};
