#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

// Where a window whose frame is `frame` big opens on a screen whose free
// area is `available`: centred, but never with the frame's top-left corner
// off that area, where the caption and the close button would be out of
// reach. A window larger than the screen hangs off its right and bottom.
QPoint centredFrameTopLeft(QSize frame, QRect available);

// The size of a window that wants `client` inside a frame of `frame` on a
// screen whose free area is `available`: as wanted, less what would not fit.
QSize fittedClientSize(QSize client, QMargins frame, QRect available);
