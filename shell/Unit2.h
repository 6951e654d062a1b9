// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>
#include <QMargins>

class QPushButton;
class TRadioGroup;

// The field chooser: one radio button per field name of the log being
// opened; OK stores the checked name in MainForm->SelectedField. A long list
// of names makes it taller, up to the screen's height (see FitNames).
// exec() returns 1 (OK) or 2 (CANCEL, Esc, the close box, Alt+F4).
// One instance, Form2, lives for the whole run; between uses it is hidden
// and keeps its items and its check.
class TForm2 : public QDialog {
    Q_OBJECT

public:
    explicit TForm2(QWidget* parent = nullptr);

    TRadioGroup* RadioGroup1;
    QPushButton* Button1; // "OK", modal result 1
    QPushButton* Button2; // "CANCEL", modal result 2

    void reject() override;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Place();
    void PlaceOnceFramed(int tries);
    static constexpr int kFrameTries = 200; // 50 ms apart: 10 s
    void FitNames(const QRect& screenArea, const QMargins& frame);
    void FormShow();
    void RadioGroup1Click();
    void Button1Click();

    QMargins placedWithFrame_;  // the frame the last placing counted with
    bool framePending_ = false; // placed with a stand-in frame, own one not known yet
};

extern TForm2* Form2;
