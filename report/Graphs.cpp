// SPDX-License-Identifier: MIT
#include "Graphs.h"

#include "Graph.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QScrollBar>

static_assert(TGraphsLayout::RowHeight == TGraph::RowHeight);

std::string_view TGraphList::Bytes(std::int64_t index) const noexcept {
    const std::uint64_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
}

QString TGraphList::Text(std::int64_t index) const {
    return RowWholeText(Bytes(index));
}

void TGraphList::Append(std::string_view bytes, int progress) {
    // A failing allocation leaves the list as it was.
    const std::size_t size = bytes_.size();
    bytes_.append(bytes);
    try {
        ends_.push_back(bytes_.size());
        progress_.push_back(progress);
    } catch (...) {
        ends_.resize(progress_.size());
        bytes_.resize(size);
        throw;
    }
}

void TGraphList::Reserve(std::int64_t rows, std::int64_t bytes) {
    ends_.reserve(ends_.size() + static_cast<std::size_t>(rows));
    progress_.reserve(progress_.size() + static_cast<std::size_t>(rows));
    bytes_.reserve(bytes_.size() + static_cast<std::size_t>(bytes));
}

TGraphs::TGraphs(QWidget* owner) : QAbstractScrollArea(owner) {
    setFrameStyle(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The list itself takes no focus; its rows' text boxes do.
    setFocusPolicy(Qt::NoFocus);
    // The list has its owner's colour, the button face, not an input field's.
    viewport()->setBackgroundRole(QPalette::Button);
    viewport()->setAutoFillBackground(true);
    resize(185, 41);
    UpdateScrollBar();
}

TGraphs::~TGraphs() {
    // The row widgets outlive this part of the object (the scroll area frees
    // them), so stop watching their text boxes first.
    for (const Slot& slot : slots_) {
        slot.graph->Edit->removeEventFilter(this);
    }
}

void TGraphs::AddGraph(std::string_view text, int progress) {
    rows_.Append(text, progress);
    if (updateDepth_ == 0) {
        UpdateScrollBar();
        LayoutRows();
    }
}

void TGraphs::AddGraph(const QString& text, int progress) {
    const QByteArray bytes = text.toUtf8();
    AddGraph(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), progress);
}

void TGraphs::AddGraphs(TGraphList&& rows) {
    if (rows_.Count() == 0) {
        rows_ = std::move(rows);
        rows = TGraphList();
    } else {
        rows_.Reserve(rows.Count(), static_cast<std::int64_t>(rows.bytes_.size()));
        for (std::int64_t i = 0; i < rows.Count(); ++i) {
            rows_.Append(rows.Bytes(i), rows.Progress(i));
        }
        rows = TGraphList();
    }
    if (updateDepth_ == 0) {
        UpdateScrollBar();
        LayoutRows();
    }
}

void TGraphs::EndUpdate() {
    if (updateDepth_ > 0 && --updateDepth_ == 0) {
        UpdateScrollBar();
        LayoutRows();
    }
}

void TGraphs::Reserve(std::int64_t rows, std::int64_t bytes) {
    rows_.Reserve(rows, bytes);
}

TGraphsLayout TGraphs::Layout() const noexcept {
    return {RowCount(), viewport()->height()};
}

std::int64_t TGraphs::RowTop(std::int64_t k) const noexcept {
    return TGraphsLayout::RowTop(k, ScrollPosition());
}

TGraph* TGraphs::RowWidget(std::int64_t k) const noexcept {
    if (k < 0 || k >= RowCount()) {
        return nullptr;
    }
    const std::int64_t row = AddedIndex(k);
    const bool onScreen = Layout().OnScreen(k, ScrollPosition());
    for (const Slot& slot : slots_) {
        if (slot.row == row && (onScreen || slot.graph == focusGraph_)) {
            return slot.graph;
        }
    }
    return nullptr;
}

std::int64_t TGraphs::ScrollRange() const noexcept {
    return Layout().Range();
}

std::int64_t TGraphs::ScrollPosition() const noexcept {
    return Layout().PositionOf(verticalScrollBar()->value(), scrollUnit_);
}

void TGraphs::SetScrollPosition(std::int64_t position) {
    verticalScrollBar()->setValue(TGraphsLayout::StepOf(Layout().Clamp(position), scrollUnit_));
}

// Sets the scroll bar's range to the rows' height less the client height.
// QAbstractScrollArea shows the bar exactly while that is above 0, and
// showing or hiding it resizes the viewport, which lays the rows out again at
// the new width.
void TGraphs::UpdateScrollBar() {
    const TGraphsScrollSteps steps = Layout().ScrollSteps(ScrollPosition());
    scrollUnit_ = steps.unit;
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, steps.maximum);
    bar->setPageStep(steps.pageStep);
    bar->setSingleStep(steps.singleStep);
    bar->setValue(steps.value);
    // QAbstractScrollArea shows or hides the bar for a new range only from a
    // queued call; lay it out now so that the rows take the new client width
    // at once. (Re-setting the policy lays the scroll area out.)
    if ((bar->maximum() > 0) != bar->isVisibleTo(this)) {
        setVerticalScrollBarPolicy(verticalScrollBarPolicy());
    }
}

TGraphs::Slot* TGraphs::SlotOf(std::int64_t row) {
    for (Slot& slot : slots_) {
        if (slot.row == row) {
            return &slot;
        }
    }
    return nullptr;
}

TGraphs::Slot* TGraphs::NewSlot() {
    for (Slot& slot : slots_) {
        if (slot.row < 0) {
            return &slot;
        }
    }
    Slot slot;
    slot.graph = new TGraph(viewport());
    slot.graph->Edit->installEventFilter(this);
    slots_.push_back(slot);
    return &slots_.back();
}

// Binds a row widget to every row that shows in the client area and puts each
// at its place in the stack. Widgets already showing a row keep it, so a row
// that stays on screen is neither rebuilt nor repainted needlessly. The widget
// whose text box has the focus keeps its row even when that row scrolls out
// of sight: it waits just outside the client area, keeping focus, caret and
// selection, until the row comes back.
void TGraphs::LayoutRows() {
    if (updateDepth_ > 0) {
        return;
    }
    const TGraphsLayout layout = Layout();
    const int clientWidth = viewport()->width();
    const std::int64_t position = ScrollPosition();

    // Added indexes lo..hi are on screen (none when lo > hi).
    const TGraphsRowSpan visible = layout.Visible(position);
    const std::int64_t lo = visible.Empty() ? 0 : layout.AddedIndex(visible.last);
    const std::int64_t hi = visible.Empty() ? -1 : layout.AddedIndex(visible.first);

    for (Slot& slot : slots_) {
        if (slot.row >= 0 && (slot.row < lo || slot.row > hi) && slot.graph != focusGraph_) {
            slot.row = -1;
        }
    }
    for (std::int64_t row = hi; row >= lo; --row) {
        if (SlotOf(row) == nullptr) {
            Slot* slot = NewSlot();
            slot->row = row;
            slot->graph->SetData(rows_.Bytes(row), rows_.Progress(row));
        }
    }
    for (Slot& slot : slots_) {
        if (slot.row < 0) {
            slot.graph->hide();
            continue;
        }
        const int y = layout.WidgetY(layout.StackIndex(slot.row), position);
        slot.graph->setGeometry(0, y, clientWidth, TGraph::RowHeight);
        slot.graph->Resize();
        slot.graph->show();
    }
}

void TGraphs::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollBar();
    LayoutRows();
}

void TGraphs::scrollContentsBy(int, int) {
    // The rows are moved one by one; nothing is scrolled as pixels.
    LayoutRows();
}

// Tab and Shift+Tab move from a row's text box down or up to the next row's
// as the list shows them, round the list (TabTarget), and scroll that row
// into view.
bool TGraphs::focusNextPrevChild(bool next) {
    QWidget* focus = QApplication::focusWidget();
    const Slot* from = nullptr;
    for (const Slot& slot : slots_) {
        if (slot.row >= 0 && slot.graph->Edit == focus) {
            from = &slot;
        }
    }
    if (from == nullptr) {
        return QAbstractScrollArea::focusNextPrevChild(next);
    }
    const TGraphsLayout layout = Layout();
    const std::int64_t target = layout.TabTarget(layout.StackIndex(from->row), next);
    const std::int64_t position = ScrollPosition();
    const std::int64_t showing = layout.PositionShowing(target, position);
    if (showing != position) {
        SetScrollPosition(showing);
    }
    LayoutRows();
    if (Slot* slot = SlotOf(layout.AddedIndex(target))) {
        slot->graph->Edit->setFocus(Qt::TabFocusReason);
    }
    return true;
}

bool TGraphs::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        for (const Slot& slot : slots_) {
            if (slot.graph->Edit == watched) {
                focusGraph_ = slot.graph;
            }
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}
