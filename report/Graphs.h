// SPDX-License-Identifier: MIT
#pragma once

#include "GraphsLayout.h"
#include "source/Memory.h"

#include <QAbstractScrollArea>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TGraph;

// The rows of a bar list in the order they were added: each row's text, kept
// as the bytes it was given (its value shown decoded by DisplayText), and its
// progress.
// A million rows cost their text bytes plus 12 bytes each, drawn from the
// memory budget (a list too large fails with std::bad_alloc).
//
// A list is plain data, no widget: it can be filled on any thread and then
// handed to a bar list whole (TGraphs::AddGraphs), which takes it over
// without a copy.
class TGraphList {
public:
    std::int64_t Count() const noexcept { return static_cast<std::int64_t>(progress_.size()); }
    // The bytes of row `index` (0 .. Count() - 1, unchecked).
    std::string_view Bytes(std::int64_t index) const noexcept;
    // The text of row `index` as the user reads and copies it (RowWholeText):
    // the value decoded by DisplayText, then the count.
    QString Text(std::int64_t index) const;
    int Progress(std::int64_t index) const noexcept { return progress_[index]; }

    // Adds a row after the others; a failing allocation leaves the list as
    // it was.
    void Append(std::string_view bytes, int progress);
    // Makes room for `rows` more rows with `bytes` more text bytes in all.
    void Reserve(std::int64_t rows, std::int64_t bytes);

private:
    friend class TGraphs;
    // Drawn from the analysis's memory budget, like the tally they come from.
    using ByteString =
        std::basic_string<char, std::char_traits<char>, varnoki::memory::BudgetAllocator<char>>;
    ByteString bytes_;                            // every row's text, one after the other
    varnoki::memory::Vector<std::uint64_t> ends_; // row i spans ends_[i - 1] .. ends_[i]
    varnoki::memory::Vector<int> progress_;
};

// The scrolling list of bar rows. Rows stack from the top edge, each new row
// on top of the earlier ones, so top to bottom the list shows them in the
// reverse of the order they were added; every row is 41 pixels high and as
// wide as the client area. The list scrolls vertically only, with the scroll
// bar shown exactly while the rows are taller than the client area.
//
// The list looks and behaves as if every row were a TGraph of its own, but it
// keeps real TGraph widgets only for the rows on screen (plus the row whose
// text box has the focus), rebinding them as the list scrolls, so any number
// of rows costs the same to show and to scroll. Row positions ("stacking
// index" k, 0 at the top) are 64-bit; the scroll bar works in pixels while the
// rows fit an int and in coarser steps beyond that. All of that geometry is
// TGraphsLayout's; the list applies it to its scroll bar and row widgets.
class TGraphs : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit TGraphs(QWidget* owner = nullptr);
    // Frees the row list, then the row widgets.
    ~TGraphs() override;

    // Adds a row with `text` ("value(count)" as bytes, the value shown
    // decoded by DisplayText) and `progress` on top of the stack.
    void AddGraph(std::string_view text, int progress);
    void AddGraph(const QString& text, int progress);
    void AddGraph(const char* text, int progress) { AddGraph(std::string_view(text), progress); }
    // Adds the rows of `rows` in their order, as AddGraph of each would. When
    // the list has no rows yet it takes `rows` over as they are (no copy, no
    // pass over the rows), so that rows made on another thread cost only the
    // layout of those on screen here. `rows` is left empty.
    void AddGraphs(TGraphList&& rows);

    // The rows in the order they were added.
    const TGraphList& GraphList() const noexcept { return rows_; }

    // Between BeginUpdate and the matching EndUpdate the list only records
    // rows; EndUpdate lays them out once. The result is the same as laying
    // out after every AddGraph. Reserve makes room for `rows` more rows with
    // `bytes` more text bytes in all.
    void BeginUpdate() noexcept { ++updateDepth_; }
    void EndUpdate();
    void Reserve(std::int64_t rows, std::int64_t bytes);

    // Rows by stacking index k (0 = top of the stack, RowCount() - 1 = bottom).
    std::int64_t RowCount() const noexcept { return rows_.Count(); }
    QString RowText(std::int64_t k) const { return rows_.Text(AddedIndex(k)); }
    int RowProgress(std::int64_t k) const noexcept { return rows_.Progress(AddedIndex(k)); }
    // The row's top edge in the client area (viewport) coordinates.
    std::int64_t RowTop(std::int64_t k) const noexcept;
    // The widget showing row k, or nullptr when the row is not on screen. The
    // row whose text box has the focus keeps its widget even out of sight.
    TGraph* RowWidget(std::int64_t k) const noexcept;

    // The height of all rows (41 per row) and the current scroll position,
    // in pixels.
    std::int64_t ScrollRange() const noexcept;
    std::int64_t ScrollPosition() const noexcept;
    // Scrolls so that the top of the client area shows pixel `position` of
    // the stack (clamped to the valid range).
    void SetScrollPosition(std::int64_t position);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Slot {
        TGraph* graph = nullptr;
        std::int64_t row = -1; // added index shown, or -1 when unused
    };

    std::int64_t AddedIndex(std::int64_t k) const noexcept { return rows_.Count() - 1 - k; }
    TGraphsLayout Layout() const noexcept;
    void UpdateScrollBar();
    void LayoutRows();
    Slot* SlotOf(std::int64_t row);
    Slot* NewSlot();

    TGraphList rows_;
    std::vector<Slot> slots_;
    TGraph* focusGraph_ = nullptr; // the row widget whose text box was focused last
    std::int64_t scrollUnit_ = 1;  // pixels per scroll bar step
    int updateDepth_ = 0;
};
