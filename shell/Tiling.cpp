// SPDX-License-Identifier: MIT
#include "Tiling.h"

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QStyle>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

// Start of part `i` of `n` equal parts of [start, start + length).
int Cut(int start, int length, int i, int n) {
    // Part i ends where part i + 1 starts, since both ends come from the same formula, so rounding
    // leaves no gap or overlap: a length of 100 in 3 parts is cut at 0, 33, 66 and 100. The
    // product is taken in long long so that it cannot overflow int before the division.
    return start + static_cast<int>(static_cast<long long>(length) * i / n);
}

} // namespace

QList<QRect> TileRects(int count, const QRect& area, TileMode mode) {
    QList<QRect> rects;
    if (count <= 0) {
        return rects;
    }
    // At least 1 here, because count is positive, so the divisions by lines below are defined.
    const int lines = count <= 3 ? count : static_cast<int>(std::sqrt(static_cast<double>(count)));
    const int perLine = count / lines;
    const int longer = count % lines; // the last `longer` lines hold one more
    const bool vertical = mode == TileMode::Vertical;
    const int across = vertical ? area.width() : area.height();
    const int along = vertical ? area.height() : area.width();
    const int acrossStart = vertical ? area.left() : area.top();
    const int alongStart = vertical ? area.top() : area.left();
    rects.reserve(count);
    for (int line = 0; line < lines; ++line) {
        // With 11 windows there are 3 lines, perLine is 3 and longer is 2, so the lines hold 3, 4
        // and 4 windows. Each line is cut by its own inLine and therefore still fills the whole
        // length.
        const int inLine = perLine + (line >= lines - longer ? 1 : 0);
        const int a0 = Cut(acrossStart, across, line, lines);
        const int a1 = Cut(acrossStart, across, line + 1, lines);
        for (int k = 0; k < inLine; ++k) {
            const int b0 = Cut(alongStart, along, k, inLine);
            const int b1 = Cut(alongStart, along, k + 1, inLine);
            rects.append(vertical ? QRect(a0, b0, a1 - a0, b1 - b0)
                                  : QRect(b0, a0, b1 - b0, a1 - a0));
        }
    }
    return rects;
}

QList<QRect> IconRects(int count, const QRect& area, const QSize& icon) {
    QList<QRect> rects;
    const int width = std::max(icon.width(), 1);
    // An area narrower than one icon still gets one icon per row, which also keeps the divisor
    // below from being 0.
    const int perRow = std::max(area.width() / width, 1);
    rects.reserve(std::max(count, 0));
    for (int i = 0; i < count; ++i) {
        const int row = i / perRow;
        const int col = i % perRow;
        // Rows are measured up from the bottom edge, so with many icons the upper rows can lie
        // above the top of the area.
        rects.append(QRect(area.left() + col * width,
                           area.top() + area.height() - icon.height() * (row + 1), width,
                           icon.height()));
    }
    return rects;
}

QRect DefaultChildRect(int index, const QRect& area, int spacing) {
    spacing = std::max(spacing, 1);
    // A height of 600 with a spacing of 20 gives 10 steps: offsets run from 0 to 180, index 10
    // starts again at 0, and each window is 200 smaller than the area both ways.
    const int steps = std::max(area.height() / (3 * spacing), 1);
    const int offset = (std::max(index, 0) % steps) * spacing;
    return QRect(area.left() + offset, area.top() + offset,
                 std::max(area.width() - steps * spacing, 1),
                 std::max(area.height() - steps * spacing, 1));
}

QList<QRect> CascadeRects(int count, const QRect& area, int spacing, const QSize& minimum) {
    QList<QRect> rects;
    if (count <= 0) {
        return rects;
    }
    spacing = std::max(spacing, 1);
    int steps = area.height() / (3 * spacing);
    // A width of 560 with a minimum of 480 and a spacing of 20 allows 4 steps, even if the height
    // would allow 10. An area below the minimum can make this negative, hence the clamp to 0
    // afterwards.
    steps = std::min(steps, (area.width() - minimum.width()) / spacing);
    steps = std::min(steps, (area.height() - minimum.height()) / spacing);
    steps = std::max(steps, 0);
    const QSize size(std::max(area.width() - steps * spacing, 1),
                     std::max(area.height() - steps * spacing, 1));
    rects.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int offset = (i % (steps + 1)) * spacing;
        rects.append(QRect(area.topLeft() + QPoint(offset, offset), size));
    }
    return rects;
}

void CascadeSubWindows(QMdiArea* mdi, int iconsTop) {
    QMdiSubWindow* current = mdi->currentSubWindow();
    QList<QMdiSubWindow*> windows;
    for (QMdiSubWindow* window : mdi->subWindowList(QMdiArea::StackingOrder)) {
        if (!window->isHidden() && !window->isMinimized() && window != current) {
            windows.append(window);
        }
    }
    // The stacking order runs from bottom to top; the current window was held back in the loop so
    // that it takes the last place whatever its position in the stack.
    if (current != nullptr && !current->isHidden() && !current->isMinimized()) {
        windows.append(current);
    }
    if (windows.isEmpty()) {
        return;
    }
    const int spacing =
        windows.first()->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, windows.first());
    QRect area = mdi->viewport()->rect();
    if (iconsTop - area.top() >= spacing) {
        // QRect's bottom is the last row inside the rectangle, hence the - 1; the minimum keeps
        // the area from growing past the viewport.
        area.setBottom(std::min(area.bottom(), iconsTop - 1));
    }
    const QList<QRect> places =
        CascadeRects(static_cast<int>(windows.size()), area, spacing, kCascadeMinimum);
    for (qsizetype i = 0; i < windows.size(); ++i) {
        // Restoring comes before setGeometry, since it brings back the window's earlier normal
        // geometry and would otherwise undo the new place.
        if (windows[i]->isMaximized() || windows[i]->isShaded()) {
            windows[i]->showNormal();
        }
        windows[i]->setGeometry(places[i]);
    }
    windows.last()->raise();
}

QRect CentredClientRect(const QRect& over, const QSize& client, const QMargins& frame,
                        const QRect& keepIn) {
    const QSize outer = client.grownBy(frame);
    QPoint topLeft(over.left() + (over.width() - outer.width()) / 2,
                   over.top() + (over.height() - outer.height()) / 2);
    if (!keepIn.isEmpty()) {
        // The right limit is applied first and the left one last, so the left edge wins for a
        // frame wider than keepIn. left() + width() is used because right() is one pixel less.
        topLeft.setX(std::max(std::min(topLeft.x(), keepIn.left() + keepIn.width() - outer.width()),
                              keepIn.left()));
        topLeft.setY(std::max(
            std::min(topLeft.y(), keepIn.top() + keepIn.height() - outer.height()), keepIn.top()));
    }
    // topLeft is the frame's corner up to here; the client area starts inside it by the left and
    // top margins.
    return QRect(topLeft + QPoint(frame.left(), frame.top()), client);
}

// Asked of the window itself each time: a widget keeps the first margins it
// was told, and a window manager may be still laying out its frame (a frame
// smaller than the client, margins below zero) when they are first asked.
QMargins FrameMargins(const QWidget* window) {
    QMargins margins;
    // A widget has no window handle until its native window is created; the widget's own
    // geometries serve until then.
    if (const QWindow* handle = window->windowHandle(); handle != nullptr) {
        margins = handle->frameMargins();
    } else {
        const QRect outer = window->frameGeometry();
        const QRect inner = window->geometry();
        margins = QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                           outer.right() - inner.right(), outer.bottom() - inner.bottom());
    }
    // One negative margin discards all four, so callers can test isNull() to recognise a frame
    // that is not known yet.
    if (margins.left() < 0 || margins.top() < 0 || margins.right() < 0 || margins.bottom() < 0) {
        return {};
    }
    return margins;
}

QRect FrameRect(const QWidget* window) {
    return window->geometry().marginsAdded(FrameMargins(window));
}

void CentreFrame(QWidget* window, const QRect& over, const QRect& keepIn,
                 const QWidget* framedLike) {
    QMargins frame = FrameMargins(window);
    if (frame.isNull() && framedLike != nullptr) {
        frame = FrameMargins(framedLike);
    }
    // setGeometry places the client area without the frame, which is why the margins are worked in
    // beforehand; the size stays as it was.
    window->setGeometry(CentredClientRect(over, window->size(), frame, keepIn));
}
