// SPDX-License-Identifier: MIT
// The bar list's geometry as plain arithmetic, with no widget involved: which
// rows are on screen for a scroll position, where each row sits, the scroll
// range and the scroll bar's steps, and where Tab goes. TGraphs only applies
// these results to its scroll bar and row widgets, so every figure here can be
// checked by a table test for any number of rows.
#pragma once

#include <algorithm>
#include <cstdint>

// Rows by stacking index k: 0 at the top of the stack (the row added last),
// rows - 1 at the bottom (the row added first). Positions count pixels from
// the top of the stack; they are 64-bit, so any number of rows fits.
struct TGraphsRowSpan {
    std::int64_t first = 0; // stacking indexes first .. last;
    std::int64_t last = -1; // none when first > last

    constexpr bool Empty() const noexcept { return first > last; }
};

// The scroll bar's settings. A QScrollBar counts in int; while the largest
// scroll position fits 2^30 a step is one pixel, beyond that each step is
// `unit` pixels, the smallest power of two that brings the largest position
// to at most 2^30 steps.
struct TGraphsScrollSteps {
    std::int64_t unit = 1; // pixels per step
    int maximum = 0;       // the largest position in steps, rounded up
    int pageStep = 1;      // one client height
    int singleStep = 1;    // the arrow step, 8 pixels
    int value = 0;         // a given position in steps, rounded down
};

struct TGraphsLayout {
    static constexpr std::int64_t RowHeight = 41;
    // The scroll bar's arrow step, in pixels.
    static constexpr std::int64_t LineStep = 8;
    // The largest scroll bar maximum before the steps grow coarser; well
    // inside int.
    static constexpr std::int64_t MaxSteps = std::int64_t{1} << 30;

    std::int64_t rows = 0; // the number of rows
    int clientHeight = 0;  // the height of the client area (viewport)

    // Stacking index and the order of adding, both ways: the last row added
    // is at the top.
    constexpr std::int64_t AddedIndex(std::int64_t k) const noexcept { return rows - 1 - k; }
    constexpr std::int64_t StackIndex(std::int64_t added) const noexcept {
        return rows - 1 - added;
    }

    // The height of all rows.
    constexpr std::int64_t Range() const noexcept { return rows * RowHeight; }
    // The largest scroll position: the bottom row's bottom edge at the
    // client area's bottom edge; 0 while the rows fit.
    constexpr std::int64_t MaxPosition() const noexcept {
        return std::max<std::int64_t>(0, Range() - clientHeight);
    }
    constexpr std::int64_t Clamp(std::int64_t position) const noexcept {
        return std::clamp<std::int64_t>(position, 0, MaxPosition());
    }

    // Row k's top edge in client coordinates.
    static constexpr std::int64_t RowTop(std::int64_t k, std::int64_t position) noexcept {
        return k * RowHeight - position;
    }
    // Whether any pixel of row k shows in the client area.
    constexpr bool OnScreen(std::int64_t k, std::int64_t position) const noexcept {
        const std::int64_t top = RowTop(k, position);
        return top < clientHeight && top + RowHeight > 0;
    }
    // The rows with a pixel in the client area.
    constexpr TGraphsRowSpan Visible(std::int64_t position) const noexcept {
        if (rows <= 0 || clientHeight <= 0) {
            return {};
        }
        return {position / RowHeight,
                std::min(rows - 1, (position + clientHeight - 1) / RowHeight)};
    }
    // Where row k's widget stands: at its place in the stack, or, for the
    // focused row scrolled out of sight, just above or just below the client
    // area rather than at a coordinate beyond what a widget can hold.
    constexpr int WidgetY(std::int64_t k, std::int64_t position) const noexcept {
        return static_cast<int>(
            std::clamp<std::int64_t>(RowTop(k, position), -RowHeight, clientHeight));
    }

    // The scroll position that brings row k into view from `position`: the
    // same position when the row shows whole, else the nearest one that
    // shows its top edge and as much of it as the client area holds. Not yet
    // clamped to the scroll range.
    constexpr std::int64_t PositionShowing(std::int64_t k, std::int64_t position) const noexcept {
        const std::int64_t top = k * RowHeight;
        if (top < position) {
            return top;
        }
        if (top + RowHeight > position + clientHeight) {
            return std::min(top, top + RowHeight - clientHeight);
        }
        return position;
    }

    // The row that Tab (next) or Shift+Tab reaches from row k: the row below
    // or the row above as the list shows them, round the list.
    constexpr std::int64_t TabTarget(std::int64_t k, bool next) const noexcept {
        return next ? (k + 1) % rows : (k + rows - 1) % rows;
    }

    // The scroll bar for these rows, with `position` as its value.
    constexpr TGraphsScrollSteps ScrollSteps(std::int64_t position) const noexcept {
        const std::int64_t maxPosition = MaxPosition();
        std::int64_t unit = 1;
        while (maxPosition / unit > MaxSteps) {
            unit *= 2;
        }
        TGraphsScrollSteps steps;
        steps.unit = unit;
        steps.maximum = static_cast<int>((maxPosition + unit - 1) / unit);
        steps.pageStep = static_cast<int>(std::max<std::int64_t>(1, clientHeight / unit));
        steps.singleStep = static_cast<int>(std::max<std::int64_t>(1, LineStep / unit));
        steps.value = StepOf(position, unit);
        return steps;
    }
    // The scroll position a scroll bar value stands for: the maximum, which
    // is rounded up, still means the largest position.
    constexpr std::int64_t PositionOf(int value, std::int64_t unit) const noexcept {
        return std::min(value * unit, MaxPosition());
    }
    // The scroll bar value for a position, rounded down.
    static constexpr int StepOf(std::int64_t position, std::int64_t unit) noexcept {
        return static_cast<int>(position / unit);
    }
};
