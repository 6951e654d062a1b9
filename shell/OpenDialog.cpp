// SPDX-License-Identifier: MIT
#include "OpenDialog.h"

#include <QDir>
#include <QFileInfo>

TOpenDialog::TOpenDialog(QWidget* parent) : QFileDialog(parent) {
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
