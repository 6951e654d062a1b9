// SPDX-License-Identifier: MIT
// The main window as the platform's MDI frame behaves: scroll bars for
// reports beyond the workspace, the frame's keys (Ctrl+F4, Ctrl+F6,
// Ctrl+Shift+F6), a report's system menu, which report becomes active after
// a close, the window list's mark, the hint line while the mouse rests, and
// the menu bar's keyboard mode.
#include "ShellTestKit.h"

#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QWindow>

#include <memory>

namespace {

// Empty report windows titled "A", "B", ... (no such files exist), opened
// in that order: the last one is active and on top.
QList<TMDIChild*> OpenReports(const QTemporaryDir& dir, int count) {
    QList<TMDIChild*> reports;
    for (int i = 0; i < count; ++i) {
        reports.append(MainForm->OpenLogWindow(dir.filePath(QString(QChar('A' + i)))));
    }
    return reports;
}

// The active report's name ("A", "B", ...), or "-" when none is active.
QString Active() {
    TMDIChild* child = MainForm->ActiveMDIChild();
    return child ? QFileInfo(child->windowTitle()).fileName() : QString("-");
}

// The reports from the top of the stack down, by name.
QString Stack() {
    QString names;
    const QList<QMdiSubWindow*> stack = MainForm->MdiArea->subWindowList(QMdiArea::StackingOrder);
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (!(*it)->isHidden()) {
            names += QFileInfo((*it)->windowTitle()).fileName();
        }
    }
    return names;
}

// Where a key goes: the widget with the keyboard focus in the main window.
QWidget* KeyTarget() {
    QWidget* focus = QApplication::focusWidget();
    return focus != nullptr ? focus : static_cast<QWidget*>(MainForm);
}

// Presses the keys of a list like "Ctrl+F6 Ctrl+Shift+F6 Ctrl+F4" in turn.
void Press(const QString& keys) {
    for (const QString& key : keys.split(' ', Qt::SkipEmptyParts)) {
        const QKeyCombination combination = QKeySequence(key)[0];
        QTest::keyClick(KeyTarget(), combination.key(), combination.keyboardModifiers());
        QCoreApplication::processEvents();
    }
}

// Moves the mouse, without a button, to `point` of `widget`.
void RestAt(QWidget* widget, QPoint point) {
    QTest::mouseMove(widget->window()->windowHandle(), widget->mapTo(widget->window(), point));
    QCoreApplication::processEvents();
}

// How much of the menu bar title `title` is painted in the highlight colour.
double HighlightedShare(QAction* title) {
    QMenuBar* bar = MainForm->menuBar();
    const QImage image = bar->grab().toImage();
    const QRect rect = bar->actionGeometry(title);
    const QRgb highlight = bar->palette().color(QPalette::Highlight).rgb();
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            count += image.pixel(x, y) == highlight ? 1 : 0;
        }
    }
    return double(count) / (rect.width() * rect.height());
}

} // namespace

class MdiTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        forms_ = std::make_unique<Forms>();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }
    void cleanup() {
        forms_.reset();
        FlushDeferredDeletes();
        dir_.reset();
    }

    void scrollBars_data();
    void scrollBars();
    void frameKeys_data();
    void frameKeys();
    void frameKeysNeedAReport();
    void systemMenu();
    void windowListMarksTheActiveOne();
    void hintLineWhileTheMouseRests_data();
    void hintLineWhileTheMouseRests();
    void keyboardMenuMode_data();
    void keyboardMenuMode();

private:
    std::unique_ptr<Forms> forms_;
    std::unique_ptr<QTemporaryDir> dir_;
};

void MdiTest::scrollBars_data() {
    QTest::addColumn<QPoint>("place"); // of the report, as a share of the workspace in percent
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<bool>("horizontal");
    QTest::addColumn<bool>("vertical");
    QTest::newRow("inside") << QPoint(0, 0) << false << false << false;
    QTest::newRow("beyond the right edge") << QPoint(80, 0) << false << true << false;
    QTest::newRow("beyond the bottom edge") << QPoint(0, 80) << false << false << true;
    QTest::newRow("beyond both") << QPoint(80, 80) << false << true << true;
    QTest::newRow("maximized") << QPoint(80, 80) << true << false << false;
}

// A report that lies beyond the workspace brings the workspace's scroll bars,
// which reach it.
void MdiTest::scrollBars() {
    QFETCH(QPoint, place);
    QFETCH(bool, maximized);
    QFETCH(bool, horizontal);
    QFETCH(bool, vertical);
    TMDIChild* report = OpenReports(*dir_, 1).first();
    const QSize area = MainForm->MdiArea->viewport()->size();
    report->setGeometry(area.width() * place.x() / 100, area.height() * place.y() / 100,
                        area.width() / 2, area.height() / 2);
    if (maximized) {
        report->showMaximized();
    }
    QScrollBar* across = MainForm->MdiArea->horizontalScrollBar();
    QScrollBar* down = MainForm->MdiArea->verticalScrollBar();
    QTRY_COMPARE(across->isVisible(), horizontal);
    QTRY_COMPARE(down->isVisible(), vertical);
    if (horizontal) {
        across->setValue(across->maximum());
        QVERIFY(report->geometry().right() <= MainForm->MdiArea->viewport()->width());
    }
    if (vertical) {
        down->setValue(down->maximum());
        QVERIFY(report->geometry().bottom() <= MainForm->MdiArea->viewport()->height());
    }
}

void MdiTest::frameKeys_data() {
    // Reports A B C are opened (C active, on top), then `before` is done,
    // then the keys are pressed.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("active");
    QTest::addColumn<QString>("stack"); // top first
    QTest::newRow("Ctrl+F4 closes the active one") << ""
                                                   << "Ctrl+F4"
                                                   << "B"
                                                   << "BA";
    QTest::newRow("after a close, the one directly behind") << "activate A"
                                                            << "Ctrl+F4"
                                                            << "C"
                                                            << "CB";
    QTest::newRow("Ctrl+F6 goes to the one behind, sends the active one back") << ""
                                                                               << "Ctrl+F6"
                                                                               << "B"
                                                                               << "BAC";
    QTest::newRow("Ctrl+F6 visits every report in turn") << ""
                                                         << "Ctrl+F6 Ctrl+F6 Ctrl+F6"
                                                         << "C"
                                                         << "CBA";
    QTest::newRow("Ctrl+Shift+F6 brings the back one forward") << ""
                                                               << "Ctrl+Shift+F6"
                                                               << "A"
                                                               << "ACB";
    QTest::newRow("Ctrl+Shift+F6 undoes Ctrl+F6") << ""
                                                  << "Ctrl+F6 Ctrl+Shift+F6"
                                                  << "C"
                                                  << "CBA";
    QTest::newRow("closing after Ctrl+F6 activates the one behind") << ""
                                                                    << "Ctrl+F6 Ctrl+F4"
                                                                    << "A"
                                                                    << "AC";
    QTest::newRow("closing after Ctrl+Shift+F6") << ""
                                                 << "Ctrl+Shift+F6 Ctrl+F4"
                                                 << "C"
                                                 << "CB";
    QTest::newRow("the close command acts the same") << "activate A, close command"
                                                     << ""
                                                     << "C"
                                                     << "CB";
    QTest::newRow("the close box acts the same") << "activate B, close box"
                                                 << ""
                                                 << "C"
                                                 << "CA";
}

// The frame's keys reach it through the main window's key dispatch from
// wherever the focus is, and the report that becomes active after a close is
// the one directly behind it.
void MdiTest::frameKeys() {
    QFETCH(QString, before);
    QFETCH(QString, keys);
    QFETCH(QString, active);
    QFETCH(QString, stack);
    const QList<TMDIChild*> reports = OpenReports(*dir_, 3);
    MainForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(MainForm));
    QCOMPARE(Active(), QString("C"));
    if (before.startsWith("activate ")) {
        MainForm->MdiArea->setActiveSubWindow(reports[before[9].unicode() - 'A']);
    }
    if (before.endsWith("close command")) {
        MainForm->FileClose1->trigger();
    } else if (before.endsWith("close box")) {
        MainForm->ActiveMDIChild()->close();
    }
    Press(keys);
    QCOMPARE(Active(), active);
    QCOMPARE(Stack(), stack);
    FlushDeferredDeletes();
    QCOMPARE(MainForm->MDIChildCount(), stack.size());
}

// Without a report window the frame's keys do nothing; in a dialog neither.
void MdiTest::frameKeysNeedAReport() {
    MainForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(MainForm));
    Press("Ctrl+F4 Ctrl+F6 Ctrl+Shift+F6");
    QCOMPARE(MainForm->MDIChildCount(), 0);
    QVERIFY(MainForm->isVisible());

    OpenReports(*dir_, 2);
    ModalDriver driver;
    driver.Then([](QWidget* dialog) {
        QTest::keyClick(dialog, Qt::Key_F4, Qt::ControlModifier);
        QTest::keyClick(dialog, Qt::Key_F6, Qt::ControlModifier);
        QCOMPARE(QApplication::activeModalWidget(), dialog);
    });
    MainForm->HelpAbout1->trigger();
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(MainForm->MDIChildCount(), 2);
    QCOMPARE(Active(), QString("B"));
}

// A report's system menu holds the platform's entries, with the frame's keys
// beside close and next, and no "stay on top".
void MdiTest::systemMenu() {
    const QList<TMDIChild*> reports = OpenReports(*dir_, 2);
    QMenu* menu = reports[1]->systemMenu();
    QVERIFY(menu);
    QStringList entries;
    QStringList keys;
    for (QAction* entry : menu->actions()) {
        QVERIFY(!entry->isCheckable());
        if (!entry->isSeparator()) {
            entries.append(entry->text());
            keys.append(entry->shortcut().toString());
        }
    }
    QCOMPARE(entries, (QStringList{QMdiSubWindow::tr("&Restore"), QMdiSubWindow::tr("&Move"),
                                   QMdiSubWindow::tr("&Size"), QMdiSubWindow::tr("Mi&nimize"),
                                   QMdiSubWindow::tr("Ma&ximize"), QMdiSubWindow::tr("&Close"),
                                   "次のウィンドウ(&T)"}));
    QCOMPARE(keys, (QStringList{"", "", "", "", "", "Ctrl+F4", "Ctrl+F6"}));
    menu->actions().last()->trigger();
    QCOMPARE(Active(), QString("A"));
}

// The window list marks the active report only; the others have no check box.
void MdiTest::windowListMarksTheActiveOne() {
    const QList<TMDIChild*> reports = OpenReports(*dir_, 3);
    MainForm->MdiArea->setActiveSubWindow(reports[1]);
    emit MainForm->Window1->aboutToShow();
    QStringList marks;
    for (QAction* entry : MainForm->Window1->actions()) {
        if (entry->objectName().isEmpty() && !entry->isSeparator()) {
            marks.append(!entry->isCheckable() ? "none" : entry->isChecked() ? "checked" : "box");
        }
    }
    QCOMPARE(marks, (QStringList{"none", "checked", "none"}));
}

void MdiTest::hintLineWhileTheMouseRests_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("a menu-bar title, only hovered") << "title";
    QTest::newRow("the workspace") << "workspace";
    QTest::newRow("a report") << "report";
    QTest::newRow("the status bar") << "status bar";
    QTest::newRow("off the window") << "outside";
}

// A hint shows only for a highlighted menu entry: the mouse resting anywhere
// else leaves the hint line empty, whatever it showed before.
void MdiTest::hintLineWhileTheMouseRests() {
    QFETCH(QString, where);
    TMDIChild* report = OpenReports(*dir_, 1).first();
    QWidget elsewhere;
    elsewhere.setGeometry(MainForm->frameGeometry().right() + 40, MainForm->y(), 120, 120);
    elsewhere.show();
    QVERIFY(QTest::qWaitForWindowExposed(&elsewhere));
    MainForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(MainForm));
    QMenuBar* bar = MainForm->menuBar();
    const QPoint title = bar->actionGeometry(MainForm->File1->menuAction()).center();
    // Start from the workspace, with a hint on the line as a menu leaves it.
    RestAt(MainForm->MdiArea->viewport(), QPoint(5, MainForm->MdiArea->viewport()->height() - 5));
    MainForm->statusBar()->showMessage(MainForm->File1->menuAction()->statusTip());

    if (where == "title") {
        RestAt(bar, title);
        QCOMPARE(bar->activeAction(), MainForm->File1->menuAction()); // hovered, not opened
    } else if (where == "workspace") {
        RestAt(MainForm->MdiArea->viewport(), MainForm->MdiArea->viewport()->rect().center());
    } else if (where == "report") {
        RestAt(report, report->rect().center());
    } else if (where == "status bar") {
        RestAt(MainForm->statusBar(), MainForm->statusBar()->rect().center());
    } else {
        RestAt(bar, title);
        RestAt(&elsewhere, elsewhere.rect().center());
    }
    QCOMPARE(MainForm->statusBar()->currentMessage(), QString());

    // Opening the menu still shows its hint, as does highlighting an entry.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, title);
    QTRY_VERIFY(MainForm->File1->isVisible());
    QCOMPARE(MainForm->statusBar()->currentMessage(), QString("ファイル関連の機能"));
    QTest::mouseMove(MainForm->File1->windowHandle(),
                     MainForm->File1->actionGeometry(MainForm->FileOpen1).center());
    QTRY_COMPARE(MainForm->statusBar()->currentMessage(), QString("ファイルを開く"));
    QTest::keyClick(MainForm->File1, Qt::Key_Escape);
    QTRY_VERIFY(!MainForm->File1->isVisible());
}

void MdiTest::keyboardMenuMode_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Alt") << int(Qt::Key_Alt) << int(Qt::AltModifier);
    QTest::newRow("F10") << int(Qt::Key_F10) << int(Qt::NoModifier);
}

// Alt or F10 enters the menu bar's keyboard mode: the first title is drawn
// highlighted and its hint shows; the key again leaves the mode, and the
// focus goes back where it was.
void MdiTest::keyboardMenuMode() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    OpenReports(*dir_, 1);
    MainForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(MainForm));
    QWidget* focus = QApplication::focusWidget();
    QVERIFY(focus);
    QMenuBar* bar = MainForm->menuBar();
    QAction* file = MainForm->File1->menuAction();
    QCOMPARE(HighlightedShare(file), 0.0);

    QTest::keyClick(focus, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(bar->hasFocus());
    QCOMPARE(bar->activeAction(), file);
    QVERIFY(!MainForm->File1->isVisible());
    QCOMPARE(MainForm->statusBar()->currentMessage(), QString("ファイル関連の機能"));
    QVERIFY2(HighlightedShare(file) > 0.3, "the highlighted title is not drawn");

    QTest::keyClick(bar, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(!bar->hasFocus());
    QCOMPARE(QApplication::focusWidget(), focus);
    QCOMPARE(HighlightedShare(file), 0.0);
    QCOMPARE(MainForm->statusBar()->currentMessage(), QString());
}

QTEST_MAIN(MdiTest)
#include "mdi_test.moc"
