// SPDX-License-Identifier: MIT
#include "OpenDialog.h"

#include <QCompleter>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPointer>
#include <QSettings>
#include <QTreeView>

namespace {

// The columns of Qt's file model.
constexpr int kNameColumn = 0;
constexpr int kDateColumn = 3;

// Qt's file dialog keeps its history, its last folder and the layout of its
// columns in the user's "QtProject" settings: it reads them when it is made
// and writes them, creating ~/.config/QtProject.conf, whenever one is
// destroyed (~QFileDialog saves unconditionally; there is no option against
// it). This program keeps no state and writes nothing, so before the first
// dialog is made, the settings' folders are moved into the program's
// resources (":"), which are read-only and hold no settings: the dialog
// starts from nothing, and its saving fails (QSettings::AccessError) without
// a single call to the file system. Nothing else here uses QSettings.
QWidget* WithoutStoredState(QWidget* parent) {
    static const bool moved = [] {
        const QString nowhere = QStringLiteral(":");
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, nowhere);
            QSettings::setPath(format, QSettings::SystemScope, nowhere);
        }
        return true;
    }();
    static_cast<void>(moved);
    return parent;
}

// The name box's completion list, which shows only while its dialog is on
// screen and something is typed. The completer pops its list up by itself
// when a folder it was waiting for has been read; that can come after the
// dialog closed, and the list then stayed on screen holding the keyboard and
// the mouse (Ctrl+O did nothing), or after the dialog changed its folder,
// over an empty name box.
class TCompletionList : public QListView {
public:
    TCompletionList(QWidget* dialog, QLineEdit* box) : dialog_(dialog), box_(box) {
        // As the completer's own list is set up.
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSelectionBehavior(QAbstractItemView::SelectRows);
        setSelectionMode(QAbstractItemView::SingleSelection);
    }

    void setVisible(bool visible) override {
        if (visible && !(dialog_ && dialog_->isVisible() && box_ && !box_->text().isEmpty())) {
            return;
        }
        QListView::setVisible(visible);
    }

private:
    QPointer<QWidget> dialog_;
    QPointer<QLineEdit> box_;
};

} // namespace

TOpenDialog::TOpenDialog(QWidget* parent) : QFileDialog(WithoutStoredState(parent)) {
    setObjectName(QStringLiteral("OpenDialog"));
    // Before anything else: the other settings must be made on Qt's dialog.
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(QFileDialog::AcceptOpen);
    // One name; one that does not exist is taken as typed.
    setFileMode(QFileDialog::AnyFile);
    // The label reads "すべてのファイル(*.*)", but "*.*" would hide every name
    // without a dot (access_log, NONAME1) here: the pattern in the last
    // parentheses is "*", and the details are not shown.
    setOption(QFileDialog::HideNameFilterDetails);
    setNameFilter(QStringLiteral("すべてのファイル(*.*) (*)"));

    // Qt's dialog names its parts; without them it still works, only
    // without the changes below.
    nameBox_ = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (nameBox_ != nullptr && nameBox_->completer() != nullptr) {
        nameBox_->completer()->setPopup(new TCompletionList(this, nameBox_));
    }
    detailView_ = findChild<QTreeView*>(QStringLiteral("treeView"));
    if (detailView_ != nullptr) {
        detailView_->setItemDelegateForColumn(kDateColumn, new TFileDateDelegate(detailView_));
        // The details never cut: the name takes the width they leave.
        QHeaderView* header = detailView_->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
    }
}

QString TOpenDialog::Execute() {
    // A current directory that has been removed meanwhile has no path: the
    // dialog then stays where it was.
    if (const QString here = QDir::currentPath(); QFileInfo(here).isDir()) {
        setDirectory(here);
    }
    if (nameBox_ != nullptr) {
        nameBox_->clear();
    }
    if (exec() != QDialog::Accepted) {
        return {};
    }
    const QStringList files = selectedFiles();
    if (files.isEmpty()) {
        return {};
    }
    const QString name = files.first();
    QDir::setCurrent(QFileInfo(name).absolutePath());
    return name;
}

void TOpenDialog::accept() {
    QFileDialog::accept();
    // Still open: a folder was confirmed, and the dialog went into it.
    if (isVisible() && nameBox_ != nullptr) {
        nameBox_->selectAll();
    }
}

void TOpenDialog::done(int result) {
    if (nameBox_ != nullptr && nameBox_->completer() != nullptr) {
        nameBox_->completer()->popup()->hide();
    }
    QFileDialog::done(result);
}

QString TFileDateDelegate::Text(const QModelIndex& index) const {
    QStyleOptionViewItem option;
    initStyleOption(&option, index);
    return option.text;
}

void TFileDateDelegate::initStyleOption(QStyleOptionViewItem* option,
                                        const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (const auto* files = qobject_cast<const QFileSystemModel*>(index.model())) {
        option->text = QLocale().toString(files->lastModified(index), QLocale::ShortFormat);
    }
}
