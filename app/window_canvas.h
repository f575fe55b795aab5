#pragma once

#include <QRect>
#include <QSize>
#include <QWidget>

#include <vector>

// How a control of the window follows the window's size.
enum class CanvasAnchor {
    // Grows by what the window has beyond its first size: the list.
    Grows,
    // Keeps its distance from the bottom edge and its place across: the
    // editor panel, the legend, the banner.
    Bottom,
};

// A control's place on a canvas that is `extra` larger than its first size.
QRect anchoredGeometry(QRect first, CanvasAnchor anchor, QSize extra);

// The window's content: every control at its given place on a canvas of the
// window's first size, never smaller; larger, the list takes the room and the
// controls under it move down with the bottom edge. Smaller windows scroll it.
class WindowCanvas final : public QWidget {
    Q_OBJECT
public:
    WindowCanvas(QSize firstSize, QWidget* parent);

    // Places `control` now at `first` and keeps it placed by `anchor`.
    void place(QWidget* control, QRect first, CanvasAnchor anchor);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Placed {
        QWidget* control;
        QRect first;
        CanvasAnchor anchor;
    };
    QSize extra() const;
    void placeAll();

    QSize m_firstSize;
    std::vector<Placed> m_placed;
};
