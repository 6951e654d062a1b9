// SPDX-License-Identifier: MIT
#include "About.h"

#include "Tiling.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

// Builds a small fixed-size dialog from hand-placed widgets, a sunken panel of labels above one
// button, and controls how it can end. The button and reject() both finish through done(), but
// with different codes, so the caller of exec() can tell them apart. Each showing centres the box
// and gives the button the focus again.
TAboutBox* AboutBox = nullptr;

namespace {

// No layout manages these labels, so adjustSize() fits each one to its text; the parent owns and
// frees it.
QLabel* MakeLabel(const QString& text, const char* name, QWidget* parent, int left, int top) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->move(left, top);
    label->adjustSize();
    return label;
}

} // namespace

TAboutBox::TAboutBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("バージョン情報"));
    setFixedSize(298, 218);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setGeometry(8, 8, 281, 161);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
    ProgramIcon->setGeometry(8, 8, 65, 57);

    ProductName = MakeLabel(QStringLiteral("VARNOKI"), "ProductName", Panel1, 88, 16);
    Version = MakeLabel(QStringLiteral("Version 1.0"), "Version", Panel1, 88, 40);
    Copyright = MakeLabel(QStringLiteral("Copyright (C) 2026 The VARNOKI authors"), "Copyright",
                          Panel1, 8, 80);

    Comments = new QLabel(QStringLiteral("Comments"), Panel1);
    Comments->setObjectName(QStringLiteral("Comments"));
    Comments->setWordWrap(true);
    // The panel is 281 wide, so the text gets 265, leaving 8 on each side. Word wrap is set first
    // so that the height is measured for wrapped text.
    const int commentsWidth = Panel1->width() - 16;
    Comments->setGeometry(8, 104, commentsWidth, Comments->heightForWidth(commentsWidth));

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(120, 178, 65, 33);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, [this] { done(1); });
}

// Only the close box and Alt+F4 get here; Esc is kept away (keyPressEvent).
void TAboutBox::reject() {
    // QDialog's own reject() would end with 0; closing a visible dialog comes through here, so
    // exec() returns 2 instead.
    done(2);
}

void TAboutBox::showEvent(QShowEvent* event) {
    // Its frame centred on the screen; before the first showing its frame
    // is taken to be like the main window's.
    const QWidget* framedLike = parentWidget() ? parentWidget()->window() : nullptr;
    CentreFrame(this, screen()->geometry(), QRect(), framedLike);
    OKButton->setFocus(Qt::OtherFocusReason);
    QDialog::showEvent(event);
}

void TAboutBox::keyPressEvent(QKeyEvent* event) {
    // Handled before QDialog sees the key, because its handler would call reject() and end the box
    // with 2.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
