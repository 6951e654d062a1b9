// SPDX-License-Identifier: MIT
#include "Graph.h"

#include "DisplayText.h"
#include "Gauge.h"

#include <QEvent>
#include <QGuiApplication>
#include <algorithm>

namespace {

constexpr int kEditLeft = 4;
constexpr int kEditTop = 10;
constexpr int kGaugeTop = 8;
constexpr int kGaugeWidth = 241;
constexpr int kGaugeHeight = 20;
constexpr int kMargin = 4;

// The shared rule of both RowCountStart forms: `unit(i)` is the code unit at
// index i of a text of `size` units.
template <typename Size, typename Unit> Size CountStart(Size size, Unit unit) noexcept {
    if (size < 3 || unit(size - 1) != u')') {
        return size;
    }
    Size open = size - 1;
    while (open > 0 && unit(open - 1) >= u'0' && unit(open - 1) <= u'9') {
        --open;
    }
    if (open == size - 1 || open == 0 || unit(open - 1) != u'(') {
        return size;
    }
    return open - 1;
}

} // namespace

std::size_t RowCountStart(std::string_view text) noexcept {
    return CountStart(text.size(), [text](std::size_t i) { return char16_t(text[i]); });
}

qsizetype RowCountStart(QStringView text) noexcept {
    return CountStart(text.size(), [text](qsizetype i) { return text[i].unicode(); });
}

QString RowWholeText(std::string_view text) {
    const std::size_t count = RowCountStart(text);
    const std::string_view digits = text.substr(count);
    return DisplayText(text.substr(0, count)) +
           QString::fromLatin1(digits.data(), static_cast<qsizetype>(digits.size()));
}

TRowEdit::TRowEdit(QWidget* parent) : QLineEdit(parent) {}

void TRowEdit::SetRowText(const QString& value, const QString& count) {
    value_ = value;
    count_ = count;
    QObject::disconnect(clipboardWatch_);
    if (count.isEmpty() || !MayReorder(value)) {
        // Nothing after the value, or nothing in it that could reorder.
        marksBefore_ = 0;
        marksAfter_ = 0;
        setText(value + count);
    } else {
        const TIsolationMarks marks = IsolationMarks(value);
        marksBefore_ = marks.before;
        marksAfter_ = marks.after;
        setText(Isolate(value) + count);
        // QLineEdit::copy is not virtual and copies what the box shows; a
        // copy of a selection holding marks is replaced by the whole text's
        // part as soon as it lands on the clipboard.
        clipboardWatch_ = connect(QGuiApplication::clipboard(), &QClipboard::changed, this,
                                  &TRowEdit::TakeOverCopy);
    }
    // QLineEdit leaves the caret after the text, which would scroll a long
    // text to its end; a text box shows a new text from its beginning.
    setCursorPosition(0);
}

qsizetype TRowEdit::WholeIndex(qsizetype shownIndex) const noexcept {
    const qsizetype valueSize = value_.size();
    qsizetype i = std::max<qsizetype>(0, shownIndex - marksBefore_);
    if (i <= valueSize) {
        return i;
    }
    i = std::max<qsizetype>(0, i - valueSize - marksAfter_);
    return valueSize + i;
}

QString TRowEdit::SelectedWholeText() const {
    if (!hasSelectedText()) {
        return QString();
    }
    const qsizetype start = WholeIndex(selectionStart());
    const qsizetype end = WholeIndex(selectionEnd());
    return WholeText().mid(start, end - start);
}

void TRowEdit::TakeOverCopy(QClipboard::Mode mode) {
    if (!hasSelectedText()) {
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString shown = selectedText();
    const QString whole = SelectedWholeText();
    if (shown != whole && clipboard->text(mode) == shown) {
        clipboard->setText(whole, mode);
    }
}

TGraph::TGraph(QWidget* owner) : QFrame(owner) {
    // A plain panel: raised outer bevel 1 pixel wide, button-face colour,
    // no caption, 185 x 41 until it is sized.
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(1);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    resize(185, RowHeight);

    Edit = new TRowEdit(this);
    Edit->setFrame(false);
    Edit->setReadOnly(true);
    Edit->setGeometry(kEditLeft, kEditTop, 164, Edit->sizeHint().height());
    TakeParentColor();

    Gauge = new TGauge(this);
    Gauge->setGeometry(168, kGaugeTop, kGaugeWidth, kGaugeHeight);

    resize(417, RowHeight);
    Resize();
}

TGraph::~TGraph() {
    delete Gauge;
    Gauge = nullptr;
    delete Edit;
    Edit = nullptr;
}

void TGraph::SetData(const QString& text, int progress) {
    const qsizetype count = RowCountStart(text);
    Edit->SetRowText(text.first(count), text.sliced(count));
    Gauge->SetProgress(progress);
}

void TGraph::SetData(std::string_view text, int progress) {
    const std::size_t count = RowCountStart(text);
    const std::string_view digits = text.substr(count);
    Edit->SetRowText(DisplayText(text.substr(0, count)),
                     QString::fromLatin1(digits.data(), static_cast<qsizetype>(digits.size())));
    Gauge->SetProgress(progress);
}

void TGraph::Resize() {
    if (Edit == nullptr || Gauge == nullptr) {
        return;
    }
    const int gaugeLeft = width() - Gauge->width() - kMargin;
    Gauge->move(gaugeLeft, Gauge->y());
    // Qt clamps a negative width to 0, which shows no text box.
    Edit->resize(gaugeLeft - Edit->x() - kMargin, Edit->height());
}

void TGraph::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    Resize();
}

void TGraph::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        TakeParentColor();
    }
}

// The text box is painted in the row's colour rather than the usual white
// of an input field.
void TGraph::TakeParentColor() {
    if (Edit == nullptr) {
        return;
    }
    QPalette pal = Edit->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setBrush(group, QPalette::Base, palette().brush(group, QPalette::Button));
    }
    Edit->setPalette(pal);
}
