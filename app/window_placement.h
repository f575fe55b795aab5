#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Where a window whose frame is `frame` big opens on a screen whose free
// area is `available`: centred, but never with the frame's top-left corner
// off that area, where the caption and the close button would be out of
// reach. A window larger than the screen hangs off its right and bottom.
QPoint centredFrameTopLeft(QSize frame, QRect available);
