// SPDX-License-Identifier: MIT
#include "BackgroundWork.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLocale>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionTitleBar>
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
                          const std::function<void()>& work, QMdiSubWindow* owner) {
    progress_ = &progress;
    owner_ = owner;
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
    owner_ = nullptr;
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
    case QEvent::ShortcutOverride: {
        // Ctrl+F4 is a shortcut too (the report's system menu names it), so
        // it is taken before it becomes one.
        const auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        const bool esc = key->key() == Qt::Key_Escape && event->type() == QEvent::KeyPress;
        const bool closeOwner = key->key() == Qt::Key_F4 && modifiers == Qt::ControlModifier &&
                                owner_ && owner_->mdiArea() != nullptr &&
                                owner_->mdiArea()->currentSubWindow() == owner_;
        if (esc || closeOwner) {
            progress_->Cancel();
        }
        event->accept();
        return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
        // The owner's close box works (the window tells its buttons apart by
        // where the mouse moved last): its click closes the window, which
        // stops the work (below). Every other click and move waits.
        return !OnOwnersCloseButton(watched, event);
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TabletPress:
    case QEvent::TouchBegin:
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
        // Closing the owner stops the work; the flow then closes it as after
        // a failure. Closing another window (the main window included) waits
        // until the run has ended; Esc ends it sooner.
        if (owner_ && watched == owner_) {
            progress_->Cancel();
            event->ignore();
            return true;
        }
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

// Whether a mouse event (a move, or of the left button) goes to the owner's
// own title bar (not to a widget inside it) over its close button, as the
// window's style places it.
bool TBackgroundWork::OnOwnersCloseButton(const QObject* watched, const QEvent* event) const {
    if (!owner_ || watched != owner_ || owner_->isMinimized() || owner_->isMaximized()) {
        return false;
    }
    const QMdiSubWindow* window = owner_;
    QStyleOptionTitleBar option;
    option.initFrom(window);
    option.subControls = QStyle::SC_All;
    option.titleBarFlags = window->windowFlags();
    option.titleBarState = window->windowState();
    const bool border = !window->style()->styleHint(QStyle::SH_TitleBar_NoBorder, &option, window);
    const int inset = border ? 4 : 0;
    const int height =
        window->style()->pixelMetric(QStyle::PM_TitleBarHeight, &option) + (border ? 4 : 0) - inset;
    option.rect = QRect(inset, inset, window->width() - 2 * inset, height);
    const QRect close = window->style()->subControlRect(QStyle::CC_TitleBar, &option,
                                                        QStyle::SC_TitleBarCloseButton, window);
    const auto* mouse = static_cast<const QMouseEvent*>(event);
    const bool left = event->type() == QEvent::MouseMove || mouse->button() == Qt::LeftButton;
    return left && close.contains(mouse->position().toPoint());
}
