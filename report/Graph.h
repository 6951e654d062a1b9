// SPDX-License-Identifier: MIT
#pragma once

#include <QFrame>

class QLineEdit;
class TGauge;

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

    QLineEdit* Edit = nullptr; // owned by the row
    TGauge* Gauge = nullptr;   // owned by the row

    // Shows `text` from its beginning, then sets the gauge's progress.
    void SetData(const QString& text, int progress);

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
};
