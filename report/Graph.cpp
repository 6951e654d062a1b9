// SPDX-License-Identifier: MIT
#include "Graph.h"

#include "Gauge.h"

#include <QEvent>
#include <QLineEdit>

namespace {

constexpr int kEditLeft = 4;
constexpr int kEditTop = 10;
constexpr int kGaugeTop = 8;
constexpr int kGaugeWidth = 241;
constexpr int kGaugeHeight = 20;
constexpr int kMargin = 4;

} // namespace

TGraph::TGraph(QWidget* owner) : QFrame(owner) {
    // A plain panel: raised outer bevel 1 pixel wide, button-face colour,
    // no caption, 185 x 41 until it is sized.
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(1);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    resize(185, RowHeight);

    Edit = new QLineEdit(this);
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
    Edit->setText(text);
    // QLineEdit leaves the caret after the text, which would scroll a long
    // text to its end; a text box shows a new text from its beginning.
    Edit->setCursorPosition(0);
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
