// SPDX-License-Identifier: MIT
#pragma once

#include <QWidget>

// Where a gauge of the given outer size puts its bar and its percentage text.
// All coordinates count from the gauge's outer top-left corner.
struct TGaugeLayout {
    int barEnd = 0; // the bar covers x = 1 .. barEnd - 1; no bar when barEnd <= 1
    int textX = 0;  // top-left corner of the text's cell
    int textY = 0;
};

// The gauge's geometry without any painting: with W = width - 1 and
// H = height - 1, the bar ends at trunc(W * percentDone / 100) and the text
// cell starts at ((W - textWidth) / 2, (H - textHeight) / 2), every division
// truncating toward zero.
TGaugeLayout GaugeLayout(int width, int height, int percentDone, int textWidth,
                         int textHeight) noexcept;

// A horizontal bar gauge: a 1-pixel black frame, a white inside, a black bar
// from the left for the percent done and the percentage centred on top of it,
// drawn black over the white part and white over the bar.
class TGauge : public QWidget {
    Q_OBJECT

public:
    explicit TGauge(QWidget* parent = nullptr);

    static constexpr int MinValue = 0;
    static constexpr int MaxValue = 100;

    int Progress() const noexcept { return progress_; }
    // Clamps `value` to MinValue..MaxValue and stores it; repaints only when
    // the percent done changes.
    void SetProgress(int value);

    // (Progress - MinValue) * 100 / (MaxValue - MinValue), truncated; 0 for
    // an empty range.
    int PercentDone() const noexcept;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int progress_ = MinValue;
};
