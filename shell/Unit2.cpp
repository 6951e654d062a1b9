// SPDX-License-Identifier: MIT
#include "Unit2.h"

#include "MainForm.h"
#include "RadioGroup.h"
#include "Tiling.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>

TForm2* Form2 = nullptr;

namespace {
// The form's design: 309 x 367, the group 321 high, OK and CANCEL below it.
constexpr int kWidth = 309;
constexpr int kGroupHeight = 321;
constexpr int kBelowGroup = 46;
} // namespace

TForm2::TForm2(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Form2"));
    setFixedSize(kWidth, kGroupHeight + kBelowGroup);

    RadioGroup1 = new TRadioGroup(this);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioGroup1->setTitle(QStringLiteral("RadioGroup1"));
    RadioGroup1->setGeometry(0, 0, kWidth, kGroupHeight);

    // Neither button is a default button: Enter presses only the button that
    // has the focus (keyPressEvent).
    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(136, 336, 75, 25);
    Button1->setAutoDefault(false);
    Button1->setEnabled(false);

    Button2 = new QPushButton(QStringLiteral("CANCEL"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(224, 336, 75, 25);
    Button2->setAutoDefault(false);

    connect(RadioGroup1, &TRadioGroup::Click, this, &TForm2::RadioGroup1Click);
    connect(Button1, &QPushButton::clicked, this, [this] {
        setResult(1);
        Button1Click();
        done(1);
    });
    connect(Button2, &QPushButton::clicked, this, [this] { done(2); });
}

// Esc, the close box and Alt+F4 all end here.
void TForm2::reject() {
    done(2);
}

void TForm2::showEvent(QShowEvent* event) {
    Place();

    // Buttons made after the dialog come last in the focus chain; the group
    // goes before OK and CANCEL.
    const int n = RadioGroup1->Items().Count();
    if (n > 0) {
        setTabOrder(RadioGroup1->Button(n - 1), Button1);
        setTabOrder(Button1, Button2);
    }

    FormShow();

    // Focus starts on the checked field, else on the first one.
    const int index = RadioGroup1->ItemIndex();
    if (QRadioButton* button = RadioGroup1->Button(index >= 0 ? index : 0)) {
        button->setFocus(Qt::OtherFocusReason);
    } else {
        Button2->setFocus(Qt::OtherFocusReason);
    }
    QDialog::showEvent(event);
}

// Its frame centred over the main window's, kept on that window's screen.
// Before the window system has framed the form, the main window's frame
// stands in for its own; once the form is framed (by the time it is
// active) it is placed again if its frame differs, so the first showing ends
// where every later one is put.
void TForm2::Place() {
    const QWidget* anchor = MainForm ? static_cast<const QWidget*>(MainForm) : parentWidget();
    QScreen* screen = anchor ? anchor->screen() : this->screen();
    const QRect area = screen->availableGeometry();
    const QMargins own = FrameMargins(this);
    placedWithFrame_ = own.isNull() && anchor != nullptr ? FrameMargins(anchor) : own;
    framePending_ = own.isNull() && !placedWithFrame_.isNull();
    FitNames(area, placedWithFrame_);
    CentreFrame(this, anchor ? FrameRect(anchor) : area, area, anchor);
}

bool TForm2::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate && framePending_) {
        PlaceOnceFramed(0);
    }
    return QDialog::event(event);
}

// The window manager may activate the form before it has told its frame
// (a busy machine); the frame is then looked for again a few times, and the
// form placed with it once it is known.
void TForm2::PlaceOnceFramed(int tries) {
    if (!framePending_ || !isVisible()) {
        return;
    }
    const QMargins own = FrameMargins(this);
    if (own.isNull()) {
        if (tries < kFrameTries) {
            QTimer::singleShot(50, this, [this, tries] { PlaceOnceFramed(tries + 1); });
        } else {
            framePending_ = false;
        }
        return;
    }
    framePending_ = false;
    if (own != placedWithFrame_) {
        Place();
    }
}

// The form's own size holds its names while each gets a line of text; a
// longer list makes the form taller, as far as the screen allows (the group
// scrolls beyond that), with OK and CANCEL below the group as before.
void TForm2::FitNames(const QRect& screenArea, const QMargins& frame) {
    const int most = screenArea.height() - frame.top() - frame.bottom() - kBelowGroup;
    const int group = std::max(kGroupHeight, std::min(RadioGroup1->FittingHeight(), most));
    setFixedSize(kWidth, group + kBelowGroup);
    RadioGroup1->setGeometry(0, 0, kWidth, group);
    Button1->move(136, group + 15);
    Button2->move(224, group + 15);
}

void TForm2::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget());
            button && button->isEnabled()) {
            button->click();
        }
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TForm2::FormShow() {
    Button1->setEnabled(RadioGroup1->ItemIndex() >= 0);
}

void TForm2::RadioGroup1Click() {
    Button1->setEnabled(RadioGroup1->ItemIndex() >= 0);
}

void TForm2::Button1Click() {
    const int index = RadioGroup1->ItemIndex();
    if (MainForm && index >= 0) {
        MainForm->SelectedField = RadioGroup1->Items()[index];
    }
}
