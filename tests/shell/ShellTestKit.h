// SPDX-License-Identifier: MIT
// Shared pieces of the shell tests: the three forms as start-up makes them,
// a driver for modal dialogs, log fixtures and small probes.
#pragma once

#include "About.h"
#include "Childwin.h"
#include "Graph.h"
#include "Graphs.h"
#include "Looks.h"
#include "MainForm.h"
#include "RadioGroup.h"
#include "Startup.h"
#include "Unit2.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The forms as start-up makes them, the main window shown and active.
class Forms {
public:
    Forms() {
        InstallFormFont();
        startup_ = std::make_unique<TStartup>();
        MainForm->show();
        MainForm->activateWindow();
        if (!QTest::qWaitForWindowExposed(MainForm)) {
            qWarning("the main window was not exposed");
        }
    }

private:
    std::unique_ptr<TStartup> startup_;
};

// Answers modal dialogs from a timer: each dialog that comes up is handed to
// the next queued action; whatever is still open afterwards is closed, and a
// dialog with no action left is closed and counted as unexpected. The
// driver lives for one test function.
class ModalDriver : public QObject {
public:
    using Action = std::function<void(QWidget*)>;

    ModalDriver() {
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, &ModalDriver::Poll);
        timer_.start();
    }
    ~ModalDriver() override { timer_.stop(); }

    ModalDriver& Then(Action action) {
        actions_.push_back(std::move(action));
        return *this;
    }
    int Handled() const { return handled_; }
    // Actions queued that no dialog has taken yet.
    int Pending() const { return static_cast<int>(actions_.size()); }
    int Unexpected() const { return unexpected_; }
    // The object names of the dialogs in the order they came up.
    const QStringList& Seen() const { return seen_; }

    static void Close(QWidget* dialog) {
        if (auto* d = qobject_cast<QDialog*>(dialog)) {
            d->reject();
        } else {
            dialog->close();
        }
    }

private:
    void Poll() {
        QPointer<QWidget> modal = QApplication::activeModalWidget();
        if (running_ || modal == nullptr || !modal->isVisible()) {
            waiting_ = nullptr;
            return;
        }
        // Act once the dialog is the active window (its focus is set then),
        // or after a generous wait on a slow machine.
        if (waiting_ != modal) {
            waiting_ = modal;
            since_.start();
        }
        if (QApplication::activeWindow() != modal && !since_.hasExpired(5000)) {
            return;
        }
        waiting_ = nullptr;
        running_ = true;
        seen_.append(modal->objectName());
        if (actions_.empty()) {
            ++unexpected_;
        } else {
            Action action = std::move(actions_.front());
            actions_.pop_front();
            ++handled_;
            action(modal);
        }
        if (modal && modal->isVisible()) {
            Close(modal);
        }
        running_ = false;
    }

    QTimer timer_;
    QPointer<QWidget> waiting_;
    QElapsedTimer since_;
    std::deque<Action> actions_;
    QStringList seen_;
    int handled_ = 0;
    int unexpected_ = 0;
    bool running_ = false;
};

// A log with the fields date time c-ip cs-method cs-uri-stem sc-status:
// by cs-uri-stem it counts /a twice and /b once (one POST is not counted).
inline QByteArray SmallLog() {
    return "#Software: test\r\n"
           "#Fields: date time c-ip cs-method cs-uri-stem sc-status\r\n"
           "2024-01-01 00:00:00 10.0.0.1 GET /a 200\r\n"
           "2024-01-01 00:00:01 10.0.0.2 GET /a 200\r\n"
           "2024-01-01 00:00:02 10.0.0.1 POST /b 200\r\n"
           "2024-01-01 00:00:03 10.0.0.3 GET /b 404\r\n";
}
inline constexpr int kSmallLogUriStem = 4; // position of cs-uri-stem in the chooser

inline QString WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write fixture %s", qPrintable(path));
    }
    return path;
}

// The bytes of file names, as a drop hands them over.
inline std::vector<std::string> NameBytes(const QStringList& names) {
    std::vector<std::string> bytes;
    for (const QString& name : names) {
        bytes.push_back(QFile::encodeName(name).toStdString());
    }
    return bytes;
}

// Checks item `index` as the user does: a click on the radio indicator.
inline void ClickItem(TRadioGroup* group, int index) {
    QRadioButton* button = group->Button(index);
    QStyleOptionButton option;
    option.initFrom(button);
    const QRect indicator =
        button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button);
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

// A chooser action: check item `index` and press OK.
inline ModalDriver::Action PickField(int index) {
    return [index](QWidget*) {
        ClickItem(Form2->RadioGroup1, index);
        Form2->Button1->click();
    };
}

inline ModalDriver::Action Cancel() {
    return [](QWidget* dialog) { ModalDriver::Close(dialog); };
}

// Frees the windows whose deferred delete is pending.
inline void FlushDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// The row texts of a report window from the top of the stack down.
inline QStringList RowTexts(TMDIChild* child) {
    QStringList rows;
    for (std::int64_t k = 0; k < child->Graphs->RowCount(); ++k) {
        rows.append(child->Graphs->RowText(k));
    }
    return rows;
}

// Closes every report window and frees it.
inline void CloseAllReports() {
    for (QMdiSubWindow* window : MainForm->MdiArea->subWindowList()) {
        window->close();
    }
    FlushDeferredDeletes();
}
