// SPDX-License-Identifier: MIT
#include "BackgroundWork.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLocale>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <thread>

namespace {

// Shown only for work that lasts longer than this, so that short loads do
// not flicker the status line.
constexpr int kQuietMs = 500;
constexpr int kRefreshMs = 100;

QString Megabytes(std::uint64_t bytes) {
    return QLocale().toString(static_cast<qulonglong>((bytes + (1 << 19)) >> 20)) +
           QStringLiteral(" MB");
}

} // namespace

TBackgroundWork::TBackgroundWork(QStatusBar* statusBar, QObject* parent)
    : QObject(parent), statusBar_(statusBar) {}

QString TBackgroundWork::ProgressText(const QString& what, const varnoki::TProgress& progress) {
    QString text = what + QStringLiteral(": ") + Megabytes(progress.Done());
    if (const std::uint64_t total = progress.Total(); total > 0) {
        const std::uint64_t done = std::min(progress.Done(), total);
        text += QStringLiteral(" / ") + Megabytes(total) +
                QStringLiteral(" (%1%)").arg(static_cast<int>(done * 100 / total));
    }
    return text + QStringLiteral("  Esc で中止");
}

void TBackgroundWork::Run(const QString& what, varnoki::TProgress& progress,
                          const std::function<void()>& work) {
    progress_ = &progress;
    qApp->installEventFilter(this);

    QEventLoop loop;
    std::exception_ptr failure;
    QElapsedTimer clock;
    clock.start();
    QTimer refresh;
    refresh.setInterval(kRefreshMs);
    connect(&refresh, &QTimer::timeout, this, [&] {
        if (clock.elapsed() >= kQuietMs && statusBar_ != nullptr) {
            statusBar_->showMessage(ProgressText(what, progress));
        }
    });
    refresh.start();

    emit Started(&progress);
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued: it is handled once the loop runs, even if the work ended
        // before the loop started.
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();

    refresh.stop();
    if (statusBar_ != nullptr && clock.elapsed() >= kQuietMs) {
        statusBar_->clearMessage();
    }
    qApp->removeEventFilter(this);
    progress_ = nullptr;
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Esc was pressed: the user wants the window gone even if the work
    // managed to end first.
    progress.ThrowIfCancelled();
}

bool TBackgroundWork::eventFilter(QObject* watched, QEvent* event) {
    if (progress_ == nullptr) {
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            progress_->Cancel();
        }
        return true;
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TabletPress:
    case QEvent::TouchBegin:
    case QEvent::MouseMove:
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::HoverLeave:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::ToolTip:
    case QEvent::StatusTip:
        // Hints, tooltips and hover looks wait too: the status line shows
        // the progress meanwhile.
        return true;
    case QEvent::Close:
        // Closing a window (the main window included) waits until the run
        // has ended; Esc ends it sooner.
        if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
            event->ignore();
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
