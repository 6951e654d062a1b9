// SPDX-License-Identifier: MIT
#include "OpenDialog.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {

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
}

QString TOpenDialog::Execute() {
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
