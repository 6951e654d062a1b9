// SPDX-License-Identifier: MIT
#pragma once

#include <QGroupBox>

#include <string>
#include <string_view>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QRadioButton;
class QScrollArea;

// A captioned group of radio buttons, one per item, in one column. The
// buttons share the group's height equally below its caption while each of
// them is at least one line of text high (LineHeight); a longer list gives
// every button that one line and scrolls, so every name stays readable and
// can be reached by mouse, wheel and keys (the button with the focus is
// scrolled into view). FittingHeight is the group height that shows every
// button without scrolling.
//
// Items are byte strings kept exactly as given; the buttons show them decoded
// as UTF-8. ItemIndex is the position of the checked item, or -1.
// Rules the field chooser relies on:
//  - emptying a non-empty item list sets ItemIndex to -1;
//  - appending an item leaves ItemIndex unchanged;
//  - when the user checks a button, ItemIndex becomes its position and then
//    Click is emitted (not when ItemIndex is set from code).
// The arrow keys move among the buttons as on the desktop's radio group:
// Down and Right go to the next button, Up and Left to the previous one,
// round from the last to the first and back, and the button moved to is
// checked as if clicked (ItemIndex changes, then Click), whether or not one
// was checked before. With one button the arrows check it. Tab stops at one
// button of the group only (Qt's rule for exclusive groups).
class TRadioGroup : public QGroupBox {
    Q_OBJECT

public:
    // The item list; each item has its button.
    class TItems {
    public:
        void Clear();
        void Add(std::string_view text);
        int Count() const { return static_cast<int>(texts_.size()); }
        // The item at `index`, 0 <= index < Count().
        const std::string& operator[](int index) const { return texts_.at(index); }

    private:
        friend class TRadioGroup;
        explicit TItems(TRadioGroup& group) : group_(group) {}
        TRadioGroup& group_;
        std::vector<std::string> texts_;
    };

    explicit TRadioGroup(QWidget* parent = nullptr);

    TItems& Items() { return items_; }
    const TItems& Items() const { return items_; }

    int ItemIndex() const { return itemIndex_; }
    // Checks item `index`, or no item for -1; other values are ignored.
    void SetItemIndex(int index);

    // The button of item `index` (for tests and focus handling).
    QRadioButton* Button(int index) const;

    // The least height of a button: a line of the group's text, or the
    // radio indicator where that is higher.
    int LineHeight() const;
    // The group height at which every button is LineHeight high (the
    // caption and frame included); no less than the caption and frame.
    int FittingHeight() const;

signals:
    void Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void RemoveButtons();
    void AddButton(const std::string& text);
    void ArrangeButtons();
    void OnButtonClicked(QAbstractButton* button);
    // Moves to the button `step` places from `from`, round the ends, and
    // checks it as the user does. Returns false when there is no such button.
    bool MoveCheck(int from, int step);

    TItems items_{*this};
    int itemIndex_ = -1;
    QButtonGroup* group_;
    QScrollArea* scroll_; // the client area below the caption
    QWidget* column_;     // the buttons, in the scroll area
    std::vector<QRadioButton*> buttons_;
};
