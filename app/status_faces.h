#pragma once

#include "store/mapping_status.h"

#include <QIcon>
#include <QPixmap>

// The three status faces, drawn in code: 16 x 15 with a transparent
// background, indexed by MappingStatus. The list and the legend show the same
// pixmaps.
inline constexpr int kFaceWidth = 16;
inline constexpr int kFaceHeight = 15;

const QPixmap& statusFace(MappingStatus status);

// The program's icon for the window manager: the smiling face, drawn at the
// sizes a desktop asks for.
const QIcon& programIcon();

// The legend's text for a face (UTF-8); a screen reader reads it for the
// list's pictures too. Empty for StatusNone.
const char* statusLegend(MappingStatus status);

// A face at the sizes a desktop asks for, for the tray icon.
const QIcon& statusIcon(MappingStatus status);
