#include "app/window_canvas.h"

#include <QResizeEvent>

QRect anchoredGeometry(QRect first, CanvasAnchor anchor, QSize extra)
{
    switch (anchor) {
    case CanvasAnchor::Grows:
        return QRect(first.topLeft(), first.size() + extra);
    case CanvasAnchor::Bottom:
        return first.translated(0, extra.height());
    }
    return first;
}

WindowCanvas::WindowCanvas(QSize firstSize, QWidget* parent)
    : QWidget(parent)
    , m_firstSize(firstSize)
{
    setMinimumSize(firstSize);
    resize(firstSize);
}

void WindowCanvas::place(QWidget* control, QRect first, CanvasAnchor anchor)
{
    m_placed.push_back({ control, first, anchor });
    control->setGeometry(anchoredGeometry(first, anchor, extra()));
}

void WindowCanvas::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeAll();
}

QSize WindowCanvas::extra() const
{
    // Never less than the first size: the scroll area shows the rest.
    return (size() - m_firstSize).expandedTo(QSize(0, 0));
}

void WindowCanvas::placeAll()
{
    for (const Placed& placed : m_placed)
        placed.control->setGeometry(anchoredGeometry(placed.first, placed.anchor, extra()));
}
