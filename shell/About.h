// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

// The About box: product name, version and the authors' notice. exec()
// returns 1 for OK (Enter or Space, as OKButton is the default button and
// starts with the focus) and 2 for the close box or Alt+F4. Esc does nothing:
// the box has no cancel button.
class TAboutBox : public QDialog {
    Q_OBJECT

public:
    explicit TAboutBox(QWidget* parent = nullptr);

    QFrame* Panel1;
    QLabel* ProgramIcon; // no picture: the area stays blank
    QLabel* ProductName;
    QLabel* Version;
    QLabel* Copyright;
    QLabel* Comments;
    QPushButton* OKButton;

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

extern TAboutBox* AboutBox;
