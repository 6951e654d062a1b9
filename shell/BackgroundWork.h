// SPDX-License-Identifier: MIT
#pragma once

#include "Progress.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QMdiSubWindow;
class QStatusBar;

// Runs the long steps of the open flow (loading a log, counting it) on a
// worker thread, so that the windows go on repainting, resizing and moving
// while a multi-gigabyte log is read. To the open flow a run is one ordinary
// call: it returns when the work has ended and throws what the work threw,
// and the flow's order and outcomes stay as they are.
//
// While a run lasts, input to the application is held back — no command,
// click or key reaches a window, as during a modal dialog — except Esc,
// which asks the work to stop (it then throws varnoki::ECancelled, and the
// flow closes the window as for any failure). Closing the window the work is
// for (`owner`: its close box, Ctrl+F4 while it is the active report, or
// any close() of it) asks the same; the window closes once the work has
// stopped, as after a failure. A run that takes longer than
// about half a second shows what it does and how far it is in the status
// bar, and clears it when done.
class TBackgroundWork : public QObject {
    Q_OBJECT

public:
    explicit TBackgroundWork(QStatusBar* statusBar, QObject* parent = nullptr);

    // Runs `work` on a worker thread; `what` names it in the status bar
    // ("読み込み中", "集計中"), `progress` is where the work reports, `owner`
    // (when given) the report window it is for.
    void Run(const QString& what, varnoki::TProgress& progress, const std::function<void()>& work,
             QMdiSubWindow* owner = nullptr);

    // True while a run lasts.
    bool Running() const { return progress_ != nullptr; }

    // The status text for `what` at `progress`.
    static QString ProgressText(const QString& what, const varnoki::TProgress& progress);

signals:
    // A run has started its worker (tests watch for it).
    void Started(varnoki::TProgress* progress);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool OnOwnersCloseButton(const QObject* watched, const QEvent* event) const;

    QStatusBar* statusBar_;
    varnoki::TProgress* progress_ = nullptr;
    QPointer<QMdiSubWindow> owner_;
};
