// SPDX-License-Identifier: MIT
#include "Gauge.h"

#include <QPainter>
#include <algorithm>
#include <cstdint>

TGaugeLayout GaugeLayout(int width, int height, int percentDone, int textWidth,
                         int textHeight) noexcept {
    const int w = width - 1;
    const int h = height - 1;
    TGaugeLayout layout;
    // trunc(W * percent * 0.01): for whole W and percent the product lies at
    // least 0.01 away from the next integer unless it is one, so integer
    // division gives the same value as the floating-point formula.
    layout.barEnd = static_cast<int>(static_cast<std::int64_t>(w) * percentDone / 100);
    layout.textX = (w - textWidth) / 2;
    layout.textY = (h - textHeight) / 2;
    return layout;
}

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
    // paintEvent covers every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TGauge::SetProgress(int value) {
    const int clamped = std::clamp(value, MinValue, MaxValue);
    if (clamped == progress_) {
        return;
    }
    const int before = PercentDone();
    progress_ = clamped;
    if (PercentDone() != before) {
        update();
    }
}

int TGauge::PercentDone() const noexcept {
    if (MaxValue == MinValue) {
        return 0;
    }
    return static_cast<int>(static_cast<std::int64_t>(progress_ - MinValue) * 100 /
                            (MaxValue - MinValue));
}

QSize TGauge::sizeHint() const {
    // The size a bar row gives its gauge.
    return {241, 20};
}

void TGauge::paintEvent(QPaintEvent*) {
    const int percent = PercentDone();
    const QString text = QString::asprintf("%d%%", percent);
    const QFontMetrics metrics(font());
    const TGaugeLayout layout =
        GaugeLayout(width(), height(), percent, metrics.horizontalAdvance(text), metrics.height());

    QPainter painter(this);
    painter.fillRect(rect(), Qt::black); // the frame; the inside is painted over it
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    if (inner.isEmpty()) {
        return;
    }
    const QRect bar = QRect(1, 1, layout.barEnd - 1, inner.height()).intersected(inner);
    const QRect back =
        QRect(std::max(1, layout.barEnd), 1, inner.width(), inner.height()).intersected(inner);
    painter.fillRect(back, Qt::white);
    // With no bar, bar is empty and nothing more is filled.
    if (!bar.isEmpty()) {
        painter.fillRect(bar, Qt::black);
    }

    // The text, inverted: black where it lies over the background, white
    // where it lies over the bar, clipped to the inside of the frame.
    const QPoint baseline(layout.textX, layout.textY + metrics.ascent());
    painter.setFont(font());
    if (!back.isEmpty()) {
        painter.save();
        painter.setClipRect(back);
        painter.setPen(Qt::black);
        painter.drawText(baseline, text);
        painter.restore();
    }
    if (!bar.isEmpty()) {
        painter.save();
        painter.setClipRect(bar);
        painter.setPen(Qt::white);
        painter.drawText(baseline, text);
        painter.restore();
    }
}
