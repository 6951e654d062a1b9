// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QRect>
#include <QSize>

// The frame's two tiling modes.
//  Horizontal: the windows are stacked one above the other, each as wide as
//              the area (more than three windows: rows of windows).
//  Vertical:   the windows stand side by side, each as high as the area
//              (more than three windows: columns of windows).
enum class TileMode { Horizontal, Vertical };

// The places of `count` tiled windows in `area`, in the order the windows are
// taken (the first goes top left). Up to three windows get one line each;
// beyond that there are floor(sqrt(count)) lines and the windows left over by
// the division go to the last lines. The rectangles cover the area exactly.
QList<QRect> TileRects(int count, const QRect& area, TileMode mode);

// The places of `count` minimized windows of size `icon`, from the bottom left
// of `area` rightwards, further rows above.
QList<QRect> IconRects(int count, const QRect& area, const QSize& icon);

// Where a new MDI child goes by default, given the `index`-th window of the
// area (0 for the first): each one a step of `spacing` (a title bar's height)
// further down and right, back to the top left after a third of the area's
// height, and as large as leaves that third free.
QRect DefaultChildRect(int index, const QRect& area, int spacing);
