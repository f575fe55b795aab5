#include "app/window_placement.h"

#include <algorithm>

QPoint centredFrameTopLeft(QSize frame, QRect available)
{
    QRect placed(QPoint(0, 0), frame);
    placed.moveCenter(available.center());
    // An area 800 wide from 0 puts a 1000-wide frame's left near -100; it becomes 0.
    return QPoint(std::max(placed.left(), available.left()), std::max(placed.top(), available.top()));
}

QSize fittedClientSize(QSize client, QMargins frame, QRect available)
{
    const QSize room = available.size().shrunkBy(frame);
    return client.boundedTo(room).expandedTo(QSize(0, 0));
}
