// SPDX-License-Identifier: MIT
#pragma once

#include <QClipboard>
#include <QFrame>
#include <QLineEdit>
#include <string_view>

class TGauge;

// Where the count of a row text "value(count)" begins: at the last "(" when
// the text ends in "(", one or more decimal digits and ")"; else at the end of
// the text, which is then all value. A value may hold parentheses itself:
// a(b)(3) is the value a(b) with the count (3).
std::size_t RowCountStart(std::string_view text) noexcept;
qsizetype RowCountStart(QStringView text) noexcept;

// A row text as the user reads and copies it: the value decoded for display
// (DisplayText), then the count.
QString RowWholeText(std::string_view text);

// The read-only text box of a bar row. It shows a row text "value(count)".
// A value that holds characters which could reorder what follows it (a
// right-to-left letter, a bidi control: MayReorder) is shown bidi-isolated
// from its count (Isolate), so that a U+202E inside a value cannot turn the
// count round; any other value lays out the same with or without isolation
// and is shown as it is.
//
// text() is what the box shows, isolation marks included; WholeText() is the
// row's text without them. Copying (Ctrl+C, the context menu, QLineEdit::copy
// from anywhere, the mouse selection) puts the selected part of WholeText()
// on the clipboard, never a mark.
//
// While the box has the focus it is a plain read-only line edit showing the
// whole of text() from its beginning; the caret reaches every character and
// the selection shows. Without the focus (focus elsewhere, or the window
// inactive) it draws no selection, as a platform edit box does, though the
// selection stays for when the focus comes back; and a text too long for the
// box is drawn with the middle of its value elided, so that the count always
// shows. Eliding changes only the painting: text(), the selection and every
// copy keep the whole text.
class TRowEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit TRowEdit(QWidget* parent = nullptr);

    // Shows `value` followed by `count` ("(n)", or empty for a text without
    // a count) from the beginning.
    void SetRowText(const QString& value, const QString& count);

    QString WholeText() const { return value_ + count_; }
    // The selection as a part of WholeText(): marks inside it are left out.
    QString SelectedWholeText() const;

    // What the box draws now: text() while it has the focus; without it,
    // text() with the value elided in the middle when the whole does not fit.
    QString ShownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    qsizetype WholeIndex(qsizetype shownIndex) const noexcept;
    void TakeOverCopy(QClipboard::Mode mode);
    // QLineEdit's contents rectangle, whose line of text lies between two
    // fixed margins, and the room on that line for a text that is to fit
    // without scrolling.
    QRect TextContents() const;
    int TextRoom() const;
    QString ElidedText(int room) const;

    QString value_;
    QString count_;
    qsizetype marksBefore_ = 0; // isolation marks in text() before the value
    qsizetype marksAfter_ = 0;  // and between the value and the count
    QMetaObject::Connection clipboardWatch_;
    // What painting without the focus worked out last: the contents for a
    // box size, the text for a room.
    mutable QSize contentsSize_;
    mutable QRect contents_;
    mutable int elidedRoom_ = -1;
    mutable QString elided_;
};

// One bar row: a raised panel 41 pixels high in the button-face colour with a
// borderless, read-only text box on its left (Edit) and a 241 x 20 gauge on
// its right (Gauge). The text box stretches with the row; the gauge keeps its
// width and a 4-pixel right margin.
class TGraph : public QFrame {
    Q_OBJECT

public:
    static constexpr int RowHeight = 41;

    // Builds the row as a child of `owner`, 417 pixels wide.
    explicit TGraph(QWidget* owner);
    // Frees Gauge, then Edit, then the panel.
    ~TGraph() override;

    TRowEdit* Edit = nullptr; // owned by the row
    TGauge* Gauge = nullptr;  // owned by the row

    // Shows `text` ("value(count)") from its beginning, with the whole text
    // as the row's tooltip (plain text), then sets the gauge's progress. The
    // bytes form decodes the value with DisplayText.
    void SetData(const QString& text, int progress);
    void SetData(std::string_view text, int progress);
    void SetData(const char* text, int progress) { SetData(std::string_view(text), progress); }

    // Lays the children out for the current width: Gauge Left = width - 245,
    // Edit Width = width - 253 (no visible text box at zero or less).
    // Runs on every size change; callers that size a hidden row call it too,
    // since Qt delivers a hidden widget's resize event only when it is shown.
    void Resize();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void TakeParentColor();
    void TakeToolTip();
};
