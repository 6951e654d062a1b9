// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>

class QMdiArea;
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

// The places of `count` cascaded windows in `area`, as the desktop's MDI
// frame cascades them: the windows are taken from the bottom of the stack to
// its top (the active one last); each is `spacing` (a title bar's height)
// further right and down than the one before, back at the top left after
// `steps` + 1 windows, where `steps` is what a third of the area's height
// holds; and all are as large as the area less `steps` spacings, so the last
// place ends at the area's bottom right. `steps` is lowered as far as needed
// to keep the windows at least `minimum` large; in an area smaller than that
// every window takes the whole area.
QList<QRect> CascadeRects(int count, const QRect& area, int spacing, const QSize& minimum);

// The smallest size cascading leaves a report window: a bar row at its
// design width (417 px) with the list's scroll bar and the window's frame
// beside it, and a few rows above its status bar.
inline constexpr QSize kCascadeMinimum{480, 240};

// Cascades the report windows of `mdi` that are shown and not minimized, in
// the part of its viewport above `iconsTop` (the top of the row of icons, or
// the viewport's height when there are none) when that leaves room for a
// title bar, else in the whole viewport. Maximized and shaded windows are
// restored first; the stacking order stays, and the current window ends on
// top, in the last place.
void CascadeSubWindows(QMdiArea* mdi, int iconsTop);

// Where the client area of a window goes so that its frame is centred over
// `over`: `client` is the client area's size, `frame` the widths of the frame
// around it (title bar on top). Unless `keepIn` is empty the frame is then
// moved inside it, its top left edge winning when it does not fit. Halves
// that do not divide leave the extra pixel right of and below the centre.
QRect CentredClientRect(const QRect& over, const QSize& client, const QMargins& frame,
                        const QRect& keepIn);

// The widths of the frame around a top-level window, zero while the window
// system has not framed it (before its first showing, while the window
// manager is still laying the frame out, or with no window manager).
QMargins FrameMargins(const QWidget* window);

// The outer edge of a top-level window's frame (its client area while the
// frame is not known).
QRect FrameRect(const QWidget* window);

// Centres the frame of `window` over `over` (kept inside `keepIn` unless that
// is empty) by moving its client area. Before its first showing a window's
// own frame is not known yet; it will get the same frame as the shown window
// `framedLike` (when given), whose margins stand in for its own.
void CentreFrame(QWidget* window, const QRect& over, const QRect& keepIn,
                 const QWidget* framedLike);
