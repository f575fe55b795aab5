#pragma once

#include "store/mapping_status.h"

#include <QPixmap>

// The three status faces, drawn in code: 16 x 15 with a transparent
// background, indexed by MappingStatus. The list and the legend show the same
// pixmaps.
inline constexpr int kFaceWidth = 16;
inline constexpr int kFaceHeight = 15;

const QPixmap& statusFace(MappingStatus status);
