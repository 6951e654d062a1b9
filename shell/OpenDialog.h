// SPDX-License-Identifier: MIT
#pragma once

#include <QFileDialog>
#include <QStyledItemDelegate>

class QLineEdit;
class QTreeView;

// The main window's open dialog ("開く(&O)..."): one name, which need not
// exist (it is then opened as an empty report window), under the one filter
// labelled "すべてのファイル(*.*)". Always Qt's own dialog, never a desktop's
// native one, so that it looks the same everywhere and tests can reach it;
// its texts come in Japanese through the application's Qt translations.
//
// Each showing starts in the process's current directory, which confirming
// a name makes that name's folder, so the dialog comes back where the last
// file was, also when it was typed as a full path; and with an empty name
// box. A folder confirmed in it is browsed into, its name left wholly
// selected, so that what is typed next replaces it. Nothing of the dialog
// stays on screen once it has closed: its completion list shows only while
// the dialog does and something is typed.
//
// The detail view sizes its size, type and date columns to their contents
// and shows the dates in the application's locale (Japanese when the
// translations are installed, else the system's).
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

    QLineEdit* NameBox() const { return nameBox_; }
    QTreeView* DetailView() const { return detailView_; }

    void accept() override;

protected:
    void done(int result) override;

private:
    QLineEdit* nameBox_ = nullptr;
    QTreeView* detailView_ = nullptr;
};

// Draws the detail view's date column: the file's modification time in the
// short date and time format of the application's locale. Qt's file model
// formats it in the system's locale, which is English in a Japanese dialog
// here; the column keeps its own data, only its display changes.
class TFileDateDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The text the cell at `index` shows.
    QString Text(const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
