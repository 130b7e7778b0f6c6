#pragma once

#include <QPainterPath>
#include <QWidget>

class KZLabel;

/** The corner cell of a routing grid where the input headers along the top meet the
    output headers down the right: a diagonal from the bottom-left to the top-right corner,
    "I" above it and "O" below it. Main thread. */
class ZYLIOView : public QWidget {
    Q_OBJECT
public:
    explicit ZYLIOView(QWidget *parent = nullptr);

    KZLabel *const iLabel;
    KZLabel *const oLabel;

    /** The diagonal as last drawn, rebuilt on every paint for the current size. */
    QPainterPath path() const { return m_path; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeLabels();
    QPainterPath m_path;
};
