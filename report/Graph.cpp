// SPDX-License-Identifier: MIT
#include "Graph.h"

#include "DisplayText.h"
#include "Gauge.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextLayout>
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

// QLineEdit's fixed margins around its line of text.
constexpr int kLineEditHorizontalMargin = 2;

// The text as QLineEdit lays it out: control characters, line and paragraph
// separators and the object replacement character as spaces.
QString AsLaidOut(QString text) {
    for (QChar& c : text) {
        if ((c.unicode() < 0x20 && c != u'\t') || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator || c == QChar::ObjectReplacementCharacter) {
            c = u' ';
        }
    }
    return text;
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
    elidedRoom_ = -1;
    contentsSize_ = QSize();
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

QString TRowEdit::ShownText() const {
    return hasFocus() ? text() : ElidedText(TextRoom());
}

QRect TRowEdit::TextContents() const {
    if (contentsSize_ != size()) {
        QStyleOptionFrame panel;
        initStyleOption(&panel);
        contents_ = style()
                        ->subElementRect(QStyle::SE_LineEditContents, &panel, this)
                        .marginsRemoved(textMargins());
        contentsSize_ = size();
    }
    return contents_;
}

int TRowEdit::TextRoom() const {
    // QLineEdit scrolls a text unless its width and one pixel for the caret
    // fit the line between its margins.
    return TextContents().width() - 2 * kLineEditHorizontalMargin - 1;
}

QString TRowEdit::ElidedText(int room) const {
    if (room == elidedRoom_) {
        return elided_;
    }
    elidedRoom_ = room;
    elided_ = text();
    // A text without a count keeps QLineEdit's own look: its beginning.
    if (count_.isEmpty()) {
        return elided_;
    }
    // elidedText returns a value that fits unchanged, so one pass both tells
    // whether the whole text fits and elides it when not.
    const QFontMetrics fm = fontMetrics();
    const QString laidOut = AsLaidOut(value_);
    const QString value =
        fm.elidedText(laidOut, Qt::ElideMiddle, std::max(0, room - fm.horizontalAdvance(count_)));
    if (value != laidOut) {
        elided_ = (marksBefore_ > 0 ? Isolate(value) : value) + count_;
    }
    return elided_;
}

void TRowEdit::paintEvent(QPaintEvent* event) {
    if (hasFocus()) {
        QLineEdit::paintEvent(event);
        return;
    }
    const QString shown = ElidedText(TextRoom());
    if (!hasSelectedText() && shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    // What QLineEdit draws for `shown` from its beginning without a caret
    // or a selection: the panel, then the line of text.
    QPainter painter(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
    const QRect contents = TextContents();
    painter.setClipRect(contents);

    QTextLayout layout(AsLaidOut(shown), font());
    QTextOption option;
    option.setTextDirection(layoutDirection());
    option.setFlags(QTextOption::IncludeTrailingSpaces);
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();

    // The line is centred by the text's height, at least the font's, and
    // the baseline kept where the font puts it.
    const QFontMetrics fm = fontMetrics();
    const int height = std::max(fm.boundingRect(shown).height(), fm.height());
    const QPoint topLeft(contents.x() + kLineEditHorizontalMargin,
                         contents.y() + (contents.height() - height + 1) / 2 -
                             (qRound(line.ascent()) - fm.ascent()));
    painter.setPen(palette().text().color());
    layout.draw(&painter, topLeft);
}

void TRowEdit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        elidedRoom_ = -1;
        contentsSize_ = QSize();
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
    TakeToolTip();
    Gauge->SetProgress(progress);
}

void TGraph::SetData(std::string_view text, int progress) {
    const std::size_t count = RowCountStart(text);
    const std::string_view digits = text.substr(count);
    Edit->SetRowText(DisplayText(text.substr(0, count)),
                     QString::fromLatin1(digits.data(), static_cast<qsizetype>(digits.size())));
    TakeToolTip();
    Gauge->SetProgress(progress);
}

// The whole row text, as the text box has it, shows as a tooltip over the
// whole row: the text box and the gauge pass the request on to the row.
void TGraph::TakeToolTip() {
    setToolTip(PlainToolTip(Edit->text()));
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
