// SPDX-License-Identifier: MIT
#include "RadioGroup.h"

#include "DisplayText.h"

#include <QButtonGroup>
#include <QEvent>
#include <QKeyEvent>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include <algorithm>

namespace {

// A button shows its item as it is: "&" is no access-key marker here.
QString ButtonText(const std::string& item) {
    return DisplayText(item).replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace

void TRadioGroup::TItems::Clear() {
    if (texts_.empty()) {
        return;
    }
    texts_.clear();
    group_.itemIndex_ = -1;
    group_.RemoveButtons();
}

void TRadioGroup::TItems::Add(std::string_view text) {
    texts_.emplace_back(text);
    group_.AddButton(texts_.back());
}

TRadioGroup::TRadioGroup(QWidget* parent)
    : QGroupBox(parent), group_(new QButtonGroup(this)), scroll_(new QScrollArea(this)),
      column_(new QWidget) {
    group_->setExclusive(true);
    connect(group_, &QButtonGroup::buttonClicked, this, &TRadioGroup::OnButtonClicked);
    // The scroll area is no part of the look: no frame, no background of its
    // own (the group's shows through), no stop of the focus chain; only its
    // scroll bar shows, and only while the buttons do not fit.
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidgetResizable(false);
    scroll_->setWidget(column_);
    scroll_->viewport()->setAutoFillBackground(false);
    column_->setAutoFillBackground(false);
}

void TRadioGroup::SetItemIndex(int index) {
    if (index < -1 || index >= items_.Count()) {
        return;
    }
    itemIndex_ = index;
    if (index >= 0) {
        buttons_[static_cast<std::size_t>(index)]->setChecked(true);
    } else if (QAbstractButton* checked = group_->checkedButton()) {
        // An exclusive group refuses to uncheck its last checked button.
        group_->setExclusive(false);
        checked->setChecked(false);
        group_->setExclusive(true);
    }
}

QRadioButton* TRadioGroup::Button(int index) const {
    if (index < 0 || index >= static_cast<int>(buttons_.size())) {
        return nullptr;
    }
    return buttons_[static_cast<std::size_t>(index)];
}

void TRadioGroup::RemoveButtons() {
    for (QRadioButton* button : buttons_) {
        group_->removeButton(button);
        delete button;
    }
    buttons_.clear();
}

void TRadioGroup::AddButton(const std::string& text) {
    auto* button = new QRadioButton(ButtonText(text), column_);
    group_->addButton(button, static_cast<int>(buttons_.size()));
    button->installEventFilter(this);
    buttons_.push_back(button);
    ArrangeButtons();
    button->show();
}

int TRadioGroup::LineHeight() const {
    const int indicator = style()->pixelMetric(QStyle::PM_ExclusiveIndicatorHeight, nullptr, this);
    return std::max(fontMetrics().height(), indicator);
}

int TRadioGroup::FittingHeight() const {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    const QRect inner =
        style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, this);
    const int chrome = height() - std::max(inner.height(), 0);
    return chrome + static_cast<int>(buttons_.size()) * LineHeight();
}

// One column, left to right the full inner width, top to bottom in item
// order. While every button gets at least a line, the height inside the
// frame, below the caption, is split equally, and what the division leaves
// over is shared above and below the column; past that each button is a
// line high and the column scrolls.
void TRadioGroup::ArrangeButtons() {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    const QRect inner =
        style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, this);
    const int available = std::max(inner.height(), 0);
    scroll_->setGeometry(inner.left(), inner.top(), std::max(inner.width(), 0), available);
    const int n = static_cast<int>(buttons_.size());
    if (n == 0) {
        column_->resize(0, 0);
        return;
    }
    const int line = LineHeight();
    const bool fits = available / n >= line;
    const int buttonHeight = fits ? available / n : line;
    const int top = fits ? (available % n) / 2 : 0;
    const int columnHeight = fits ? available : n * line;
    // The buttons keep their place in the group: 8 pixels in from its left
    // edge, as wide as leaves 8 on the right, less the scroll bar's width
    // when it shows.
    const int left = 8 - inner.left();
    int room = scroll_->width();
    if (!fits) {
        room -= scroll_->verticalScrollBar()->sizeHint().width();
    }
    column_->resize(std::max(room, 0), columnHeight);
    const int width = std::max(std::min(this->width() - 16, room - left), 0);
    for (int i = 0; i < n; ++i) {
        buttons_[static_cast<std::size_t>(i)]->setGeometry(left, top + i * buttonHeight, width,
                                                           buttonHeight);
    }
}

void TRadioGroup::OnButtonClicked(QAbstractButton* button) {
    const int index = group_->id(button);
    if (index < 0) {
        return;
    }
    itemIndex_ = index;
    emit Click();
}

bool TRadioGroup::MoveCheck(int from, int step) {
    const int n = static_cast<int>(buttons_.size());
    if (from < 0 || from >= n) {
        return false;
    }
    QRadioButton* target = buttons_[static_cast<std::size_t>(((from + step) % n + n) % n)];
    target->setFocus(Qt::TabFocusReason);
    // A button that is checked already is not clicked again.
    if (!target->isChecked()) {
        target->click();
    }
    return true;
}

bool TRadioGroup::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn) {
        // The button with the focus is in view, however it got the focus.
        if (auto* button = qobject_cast<QWidget*>(watched)) {
            scroll_->ensureWidgetVisible(button, 0, 0);
        }
    }
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const int from = group_->id(qobject_cast<QAbstractButton*>(watched));
        int step = 0;
        switch (key->key()) {
        case Qt::Key_Down:
        case Qt::Key_Right:
            step = 1;
            break;
        case Qt::Key_Up:
        case Qt::Key_Left:
            step = -1;
            break;
        default:
            break;
        }
        // With Alt an arrow is no move within the group.
        if (step != 0 && !(key->modifiers() & Qt::AltModifier) && MoveCheck(from, step)) {
            return true;
        }
    }
    return QGroupBox::eventFilter(watched, event);
}

void TRadioGroup::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    ArrangeButtons();
}

void TRadioGroup::changeEvent(QEvent* event) {
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        ArrangeButtons();
    }
}
