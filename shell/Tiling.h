// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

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

// Where the client area of a window goes so that its frame is centred over
// `over`: `client` is the client area's size, `frame` the widths of the frame
// around it (title bar on top). Unless `keepIn` is empty the frame is then
// moved inside it, its top left edge winning when it does not fit. Halves
// that do not divide leave the extra pixel right of and below the centre.
QRect CentredClientRect(const QRect& over, const QSize& client, const QMargins& frame,
                        const QRect& keepIn);

// The widths of the frame around a top-level window, zero while the window
// system has not framed it (before its first showing, or with no window
// manager).
QMargins FrameMargins(const QWidget* window);

// Centres the frame of `window` over `over` (kept inside `keepIn` unless that
// is empty) by moving its client area. Before its first showing a window's
// own frame is not known yet; it will get the same frame as the shown window
// `framedLike` (when given), whose margins stand in for its own.
void CentreFrame(QWidget* window, const QRect& over, const QRect& keepIn,
                 const QWidget* framedLike);
