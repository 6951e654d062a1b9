// SPDX-License-Identifier: MIT
#pragma once

#include <QFileDialog>

// The main window's open dialog ("開く(&O)..."): one name, which need not
// exist (it is then opened as an empty report window), under the one filter
// labelled "すべてのファイル(*.*)". Always Qt's own dialog, never a desktop's
// native one, so that it looks the same everywhere and tests can reach it;
// its texts come in Japanese through the application's Qt translations.
//
// It keeps nothing beyond the run: it neither reads nor writes Qt's stored
// file-dialog state (history, last folder, column layout).
//
// One instance is kept for the whole run, a child of the main window.
class TOpenDialog : public QFileDialog {
    Q_OBJECT

public:
    explicit TOpenDialog(QWidget* parent = nullptr);

    // Shows the dialog modally. Returns the name the user confirmed, or an
    // empty string when the dialog was cancelled. Like the desktop's open
    // dialog, confirming a name makes its folder the process's current
    // directory (where "New" looks for its NONAME files).
    QString Execute();
};
