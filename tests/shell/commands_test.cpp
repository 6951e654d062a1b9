// SPDX-License-Identifier: MIT
// The main window's commands: what lies behind the menus, the shortcuts,
// enabled states, the edit and window commands, the window list and the hints
// in the status bar.
#include "ShellTestKit.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMenuBar>
#include <QMimeData>
#include <QStatusBar>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace {

// Looks a command up by its object name in the whole child tree of MainForm. A misspelt name ends
// the run through qFatal, which prints the name, so callers may use the result without a null
// check.
QAction* Command(const char* name) {
    auto* action = MainForm->findChild<QAction*>(name);
    if (action == nullptr) {
        qFatal("no command %s", name);
    }
    return action;
}

// A report window with the rows /a(2) and /b(1), active.
TMDIChild* OpenSmallLog(const QTemporaryDir& dir, const QString& file = "small.log") {
    // The log has to be on disk before the window is opened on it, and dir must outlive the
    // window's use of the file. Callers pass the fixture's dir_.
    const QString name = WriteFile(dir.filePath(file), SmallLog());
    ModalDriver driver;
    // The answer is queued before the call below because the field chooser is shown and dealt with
    // while OpenLogWindow is still running. Queued afterwards, it would come too late.
    driver.Then(PickField(kSmallLogUriStem));
    TMDIChild* child = MainForm->OpenLogWindow(name);
    // Anything but exactly one handled dialog gives null, even when a window was opened, so
    // callers check the result with QVERIFY before they go on.
    return driver.Handled() == 1 ? child : nullptr;
}

// Gives the keyboard focus to the edit box of the topmost row and returns it, or null if the
// window does not become active or the focus does not arrive in time. The window comes first
// because QApplication::focusWidget() refers to the active window, so the second wait depends on
// the first.
QLineEdit* FocusTopRow(TMDIChild* child) {
    MainForm->activateWindow();
    if (!QTest::qWaitForWindowActive(MainForm)) {
        return nullptr;
    }
    QLineEdit* box = child->Graphs->RowWidget(0)->Edit;
    box->setFocus();
    return QTest::qWaitFor([box] { return QApplication::focusWidget() == box; }) ? box : nullptr;
}

// The object names of the commands that are enabled as soon as one report window exists. They are
// looked up through Command(), so a renamed action stops the run rather than being skipped.
const char* const kWindowCommands[] = {"WindowCascade1", "WindowTileHorizontal1",
                                       "WindowTileVertical1", "WindowMinimizeAll1",
                                       "WindowArrangeAll1"};

} // namespace

// Qt Test runs init and cleanup around each test function, and for data-driven ones around each
// row, so a row starts with new forms, an empty directory and an empty clipboard. Tests may leave
// windows open; cleanup disposes of them.
class CommandsTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        forms_ = std::make_unique<Forms>();
        dir_ = std::make_unique<QTemporaryDir>();
        // The clipboard belongs to the application and outlives the forms. Text left by an earlier
        // row would enable the paste command where a test expects it disabled.
        QGuiApplication::clipboard()->clear();
    }
    void cleanup() {
        // The order matters: the forms go first, then objects still waiting for deferred deletion,
        // and only then the directory that holds the logs they were opened on.
        forms_.reset();
        FlushDeferredDeletes();
        dir_.reset();
    }

    void commandsBehindTheMenus();
    void shortcuts_data();
    void shortcuts();
    void menus();
    void looks();
    void windowCommandsEnabled_data();
    void windowCommandsEnabled();
    void editCommands_data();
    void editCommands();
    void editShortcutsOnReadOnlyRow();
    void editCommandsFromTheKeyboardMenu_data();
    void editCommandsFromTheKeyboardMenu();
    void hints_data();
    void hints();
    void keyboardHints_data();
    void keyboardHints();
    void windowList();
    void tileRects_data();
    void tileRects();
    void arrangeWindows();
    void defaultPlacement();
    void exitEndsWithoutAsking();

private:
    // Held only for its lifetime; the tests themselves reach the forms through MainForm and Form2.
    std::unique_ptr<Forms> forms_;
    // Removes the directory and the logs in it when reset.
    std::unique_ptr<QTemporaryDir> dir_;
};

// The commands behind the menus: every entry under a top-level menu is a
// command of the action list and shows its picture, and the commands of one
// menu share one category, named after the menu. "New" is on no menu.
void CommandsTest::commandsBehindTheMenus() {
    QList<QAction*> onMenus;
    QList<int> pictures;
    for (QAction* top : MainForm->menuBar()->actions()) {
        QVERIFY(!MainForm->ActionList1.contains(top));
        // Cuts the access key off the caption: "ファイル(&F)" becomes "ファイル", which is the category
        // its entries must carry.
        const QString category = top->text().section('(', 0, 0);
        for (QAction* entry : top->menu()->actions()) {
            if (entry->isSeparator()) {
                continue;
            }
            QVERIFY2(MainForm->ActionList1.contains(entry), qPrintable(entry->text()));
            QCOMPARE(entry->property("Category").toString(), category);
            // A negative index means no picture, and the entry must then have a null icon. An
            // action without the property would read as 0, since toInt() on an invalid QVariant
            // gives 0, and would be held to the first picture.
            const int image = entry->property("ImageIndex").toInt();
            QCOMPARE(entry->icon().isNull(), image < 0);
            if (image >= 0) {
                // QIcon has no equality operator. Copies of one icon share the cache key, so equal
                // keys show that the entry uses the very icon of the list and not a lookalike.
                QCOMPARE(entry->icon().cacheKey(), MainForm->ImageList1.at(image).cacheKey());
                pictures.append(image);
            }
            onMenus.append(entry);
        }
    }
    // The indexes were gathered in menu order, so they are sorted to make the comparison
    // independent of it. A picture used twice would still show up as an additional element.
    std::sort(pictures.begin(), pictures.end());
    QCOMPARE(pictures, (QList<int>{0, 1, 2, 7, 15, 16, 17}));

    QAction* fileNew = Command("FileNew1");
    QVERIFY(!onMenus.contains(fileNew));
    QCOMPARE(fileNew->property("Category").toString(), QString("ファイル"));
    // The menu entries were all found in the list above and FileNew1 is on no menu, so a size of
    // one more leaves no room for a further command that is missing from the menus.
    QCOMPARE(MainForm->ActionList1.size(), onMenus.size() + 1);
    QCOMPARE(MainForm->ActionList1.last(), fileNew);
}

// One row for each shortcut. An empty third column means that the command must show no dialog at
// all.
void CommandsTest::shortcuts_data() {
    QTest::addColumn<QKeySequence>("key");
    QTest::addColumn<QString>("caption"); // of the command it runs
    QTest::addColumn<QString>("dialog");  // the dialog that command shows, if any
    QTest::newRow("Ctrl+O") << QKeySequence("Ctrl+O") << "開く(&O)..."
                            << "OpenDialog";
    QTest::newRow("Ctrl+N") << QKeySequence("Ctrl+N") << "新規作成(&N)"
                            << "Form2";
    QTest::newRow("Ctrl+X") << QKeySequence("Ctrl+X") << "切り取り(&T)"
                            << "";
    QTest::newRow("Ctrl+C") << QKeySequence("Ctrl+C") << "コピー(&C)..."
                            << "";
    QTest::newRow("Ctrl+V") << QKeySequence("Ctrl+V") << "貼り付け(&P)"
                            << "";
}

// Each shortcut, pressed in a report's row with every command enabled, runs
// its command once and no other; the menu shows it beside that command. No
// other command has a shortcut.
void CommandsTest::shortcuts() {
    QFETCH(QKeySequence, key);
    QFETCH(QString, caption);
    QFETCH(QString, dialog);
    TMDIChild* child = OpenSmallLog(*dir_);
    QVERIFY(child);
    QLineEdit* box = FocusTopRow(child);
    QVERIFY(box);
    // The selection enables cut and copy and the clipboard text enables paste. Together with the
    // open report window this gives the state that the loop below demands, every command enabled;
    // processEvents lets the enabled states catch up first.
    box->selectAll();
    QGuiApplication::clipboard()->setText("pasted");
    QCoreApplication::processEvents();

    QList<QAction*> withShortcut;
    QAction* command = nullptr;
    for (QAction* action : MainForm->ActionList1) {
        QVERIFY(action->isEnabled());
        if (!action->shortcut().isEmpty()) {
            withShortcut.append(action);
        }
        // The command is found by the caption the user reads, and its shortcut is compared
        // afterwards, so a key assigned to the wrong command fails here before any key is pressed.
        if (action->text() == caption) {
            command = action;
        }
    }
    QVERIFY(command);
    QCOMPARE(command->shortcut(), key);
    // One per row of shortcuts_data; a command that gains a shortcut needs a new row there and a
    // new count here.
    QCOMPARE(withShortcut.size(), 5);

    // QSignalSpy cannot be copied, so the list holds shared pointers. The spies are in the order
    // of ActionList1, which the loop at the end relies on to pair spy and action by index.
    QList<std::shared_ptr<QSignalSpy>> spies;
    for (QAction* action : MainForm->ActionList1) {
        spies.append(std::make_shared<QSignalSpy>(action, &QAction::triggered));
    }
    ModalDriver driver;
    // A dialog opened by the key runs inside keyClick, so its cancel has to be queued beforehand;
    // otherwise the call would not return.
    if (!dialog.isEmpty()) {
        driver.Then(Cancel());
    }
    // key[0] is the first key combination of the sequence, for example O with Control for Ctrl+O.
    // The sequences here have just that one.
    QTest::keyClick(box, key[0].key(), key[0].keyboardModifiers());
    QCOMPARE(driver.Seen(), dialog.isEmpty() ? QStringList() : QStringList{dialog});
    QCOMPARE(driver.Unexpected(), 0);
    // Checks the other commands too: one trigger for the expected command and none for the rest,
    // so a key that sets off two commands fails.
    for (qsizetype i = 0; i < spies.size(); ++i) {
        QCOMPARE(spies[i]->count(), MainForm->ActionList1[i] == command ? 1 : 0);
    }
}

// Checks the fixed content of the main window with no report window open. The lists are compared
// whole, so a change in order, an additional entry or a lost separator fails as well.
void CommandsTest::menus() {
    QCOMPARE(MainForm->windowTitle(), QString("MDI アプリケーション"));
    // Compared with the palette's own Dark colour rather than a fixed value, so the test holds
    // under any colour scheme.
    QCOMPARE(MainForm->MdiArea->background().color(), MainForm->palette().color(QPalette::Dark));
    QCOMPARE(MainForm->ImageList1.size(), 18);
    for (const QIcon& image : MainForm->ImageList1) {
        QVERIFY(!image.pixmap(16, 16).isNull());
    }
    QStringList top;
    for (QAction* entry : MainForm->menuBar()->actions()) {
        top.append(entry->text());
    }
    QCOMPARE(top, (QStringList{"ファイル(&F)", "編集(&E)", "ウィンドウ(&W)", "ヘルプ(&H)"}));
    // Turns a menu into a list of object names, with "-" for a separator, so that the structure is
    // checked independently of the captions.
    auto names = [](QMenu* menu) {
        QStringList list;
        for (QAction* entry : menu->actions()) {
            list.append(entry->isSeparator() ? "-" : entry->objectName());
        }
        return list;
    };
    QCOMPARE(names(MainForm->File1), (QStringList{"FileOpen1", "FileClose1", "-", "FileExit1"}));
    QCOMPARE(names(MainForm->Edit1), (QStringList{"EditCut1", "EditCopy1", "EditPaste1"}));
    // Holds only while no report window is open: windowList() shows that the menu gains entries
    // for open ones.
    QCOMPARE(names(MainForm->Window1),
             (QStringList{"WindowCascade1", "WindowTileHorizontal1", "WindowTileVertical1",
                          "WindowMinimizeAll1", "WindowArrangeAll1"}));
    QCOMPARE(names(MainForm->Help1), QStringList{"HelpAbout1"});
}

// The forms' font, with every glyph from the Japanese Gothic when it is
// installed; the program's own icon.
void CommandsTest::looks() {
    const QFont font = QApplication::font();
    QCOMPARE(font.family(), QString("ＭＳ Ｐゴシック"));
    QCOMPARE(font.pixelSize(), 12);
    // The substitution is an entry in Qt's own table and can be checked whether or not the font is
    // installed. What the font really resolves to is checked below only where the family exists.
    QVERIFY(QFont::substitutes("ＭＳ Ｐゴシック").contains("IPAPGothic", Qt::CaseInsensitive));
    QCOMPARE(Form2->font(), font);
    if (QFontDatabase::hasFamily("IPAPGothic")) {
        // Fontconfig names the family in the locale's language (IPA Pゴシック
        // under Japanese), so compare with what the family itself resolves to.
        QCOMPARE(QFontInfo(font).family(), QFontInfo(QFont("IPAPGothic")).family());
    }
    const QIcon icon = ApplicationIcon();
    QVERIFY(!icon.pixmap(48, 48).isNull());
    QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
}

// closed says how many of the opened windows are closed again before the commands are looked at.
void CommandsTest::windowCommandsEnabled_data() {
    QTest::addColumn<int>("open");
    QTest::addColumn<int>("closed");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no report window") << 0 << 0 << false;
    QTest::newRow("one report window") << 1 << 0 << true;
    QTest::newRow("two opened, both closed") << 2 << 2 << false;
    QTest::newRow("two opened, one closed") << 2 << 1 << true;
}

// "閉じる(&C)" follows the active report window, the five arrangement
// commands the existence of one.
void CommandsTest::windowCommandsEnabled() {
    QFETCH(int, open);
    QFETCH(int, closed);
    QFETCH(bool, enabled);
    for (int i = 0; i < open; ++i) {
        // No file of this name is ever written, and no dialog is answered here. A report window is
        // opened all the same, as the count below confirms, which makes this a cheap way to get
        // windows.
        MainForm->OpenLogWindow(dir_->filePath(QString("missing%1").arg(i)));
    }
    for (int i = 0; i < closed; ++i) {
        // Closes in two ways in turn, through the command and directly on the window, since the
        // states must follow either. With two to close, FileClose1 takes the active one and
        // close() the one that remains.
        if (i % 2 == 0) {
            MainForm->FileClose1->trigger();
        } else {
            MainForm->MDIChildren().first()->close();
        }
    }
    QCoreApplication::processEvents();
    // The count and the states must be right as soon as the windows are closed, without waiting
    // for the closed objects to be deleted.
    QCOMPARE(MainForm->MDIChildCount(), open - closed);
    QCOMPARE(Command("FileClose1")->isEnabled(), enabled);
    for (const char* name : kWindowCommands) {
        QCOMPARE(Command(name)->isEnabled(), enabled);
    }
    // After the deferred deletes as well.
    FlushDeferredDeletes();
    QCOMPARE(Command("FileClose1")->isEnabled(), enabled);
    QCOMPARE(Command("WindowCascade1")->isEnabled(), enabled);
}

// Cut and copy depend on a selection alone, paste on a focused row and text on the clipboard; the
// rows cover each combination of the two.
void CommandsTest::editCommands_data() {
    QTest::addColumn<QString>("focus"); // none, row, row+selection
    QTest::addColumn<bool>("clipboardText");
    QTest::addColumn<bool>("cutCopy");
    QTest::addColumn<bool>("paste");
    QTest::newRow("no text box, clipboard empty") << "none" << false << false << false;
    QTest::newRow("no text box, text on the clipboard") << "none" << true << false << false;
    QTest::newRow("row, no selection, clipboard empty") << "row" << false << false << false;
    QTest::newRow("row, no selection, text on the clipboard") << "row" << true << false << true;
    QTest::newRow("row, selection") << "selection" << false << true << false;
    QTest::newRow("row, selection, text on the clipboard") << "selection" << true << true << true;
}

// The edit commands follow the focused text box and the clipboard; on a
// read-only row they copy and never change the text.
void CommandsTest::editCommands() {
    QFETCH(QString, focus);
    QFETCH(bool, clipboardText);
    QFETCH(bool, cutCopy);
    QFETCH(bool, paste);
    TMDIChild* child = OpenSmallLog(*dir_);
    QVERIFY(child);
    if (clipboardText) {
        QGuiApplication::clipboard()->setText("pasted");
    }
    QLineEdit* box = nullptr;
    if (focus == "none") {
        // Takes the focus away from any row that opening the report may have left it in.
        MainForm->MdiArea->setFocus();
    } else {
        box = FocusTopRow(child);
        QVERIFY(box);
        if (focus == "selection") {
            // Selects one character from position 1: the "a" of "/a(2)".
            box->setSelection(1, 1);
        }
    }
    QCoreApplication::processEvents();
    QCOMPARE(MainForm->EditCut1->isEnabled(), cutCopy);
    QCOMPARE(MainForm->EditCopy1->isEnabled(), cutCopy);
    QCOMPARE(MainForm->EditPaste1->isEnabled(), paste);
    // Opening the menu brings the states up to date as well.
    emit MainForm->Edit1->aboutToShow();
    QCOMPARE(MainForm->EditCopy1->isEnabled(), cutCopy);

    if (box != nullptr && cutCopy) {
        // Cut on the read-only row must act as a copy: the clipboard receives "a" and the text
        // stays. This also puts text on the clipboard in the row that began with it empty, so the
        // paste that follows has something it could insert.
        MainForm->EditCut1->trigger();
        QCOMPARE(box->text(), QString("/a(2)"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("a"));
        MainForm->EditPaste1->trigger();
        QCOMPARE(box->text(), QString("/a(2)"));
    }
}

// Ctrl+C copies the selection of a row; Ctrl+X and Ctrl+V leave the read-only
// text as it is; with no selection Ctrl+C is used up without effect.
void CommandsTest::editShortcutsOnReadOnlyRow() {
    TMDIChild* child = OpenSmallLog(*dir_);
    QVERIFY(child);
    QLineEdit* box = FocusTopRow(child);
    QVERIFY(box);
    QSignalSpy copies(MainForm->EditCopy1, &QAction::triggered);
    QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
    // Without a selection the copy command is disabled and must not be triggered. The clipboard is
    // still as init() left it, which shows that the edit box did not copy on its own either.
    QCOMPARE(copies.count(), 0);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString());

    box->selectAll();
    QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(copies.count(), 1);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("/a(2)"));
    QTest::keyClick(box, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(box->text(), QString("/a(2)"));
    // Dropping the selection is what gives the next check its force. The clipboard holds "/a(2)",
    // so pasting over a full selection would leave the same text and go unnoticed, while pasting
    // at position 0 would give "/a(2)/a(2)".
    box->setCursorPosition(0);
    QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(box->text(), QString("/a(2)"));
}

void CommandsTest::editCommandsFromTheKeyboardMenu_data() {
    QTest::addColumn<QString>("way"); // how the menu is opened
    QTest::newRow("Alt+E") << "alt+e";
    QTest::newRow("F10, then E") << "f10";
    QTest::newRow("F10, Right, Down") << "arrows";
}

// Opened from the keyboard, the menu bar takes the focus; the commands still
// refer to the row, whose selection stays, so that コピー copies it.
void CommandsTest::editCommandsFromTheKeyboardMenu() {
    QFETCH(QString, way);
    TMDIChild* child = OpenSmallLog(*dir_);
    QVERIFY(child);
    QLineEdit* box = FocusTopRow(child);
    QVERIFY(box);
    box->setSelection(1, 1);
    QGuiApplication::clipboard()->setText("pasted");
    QMenuBar* bar = MainForm->menuBar();
    // Alt+E opens the menu in one stroke. F10 only moves the focus to the menu bar, so that has to
    // be awaited before the next key goes to the bar: E picks the menu by its access key, or Right
    // steps from the first menu to the second and Down opens it.
    if (way == "alt+e") {
        QTest::keyClick(box, Qt::Key_E, Qt::AltModifier);
    } else {
        QTest::keyClick(box, Qt::Key_F10);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(bar));
        if (way == "f10") {
            QTest::keyClick(bar, Qt::Key_E);
        } else {
            QTest::keyClick(bar, Qt::Key_Right);
            QTest::keyClick(bar, Qt::Key_Down);
        }
    }
    QTRY_VERIFY(MainForm->Edit1->isVisible());
    // The case under test: the focus is on the bar, no longer on the row, and yet the commands
    // below must stay enabled for the row and its selection.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(bar));
    QCOMPARE(box->selectedText(), QString("a"));
    QVERIFY(MainForm->EditCut1->isEnabled());
    QVERIFY(MainForm->EditCopy1->isEnabled());
    QVERIFY(MainForm->EditPaste1->isEnabled());
    // Down to コピー, Enter.
    QTest::keyClick(MainForm->Edit1, Qt::Key_Down);
    // The menu opened with its first entry, cut, highlighted, so a single Down reaches copy.
    QCOMPARE(MainForm->Edit1->activeAction(), MainForm->EditCopy1);
    QTest::keyClick(MainForm->Edit1, Qt::Key_Return);
    // The clipboard held "pasted" until now, so "a" can only come from the command that was just
    // run. Closing the menu must also hand the focus back to the row with its selection intact.
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QString("a"));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(box));
    QCOMPARE(box->text(), QString("/a(2)"));
    QCOMPARE(box->selectedText(), QString("a"));
}

void CommandsTest::hints_data() {
    QTest::addColumn<QString>("menu");  // the top-level entry's caption
    QTest::addColumn<QString>("entry"); // the entry's caption; empty: the top-level entry alone
    QTest::addColumn<QString>("shown");
    // Names the data row after the entry, or after the menu when the entry is empty, so a failure
    // report tells which caption was under test.
    auto row = [](const char* menu, const char* entry, const char* shown) {
        QTest::newRow(*entry ? entry : menu) << menu << entry << shown;
    };
    row("ファイル(&F)", "", "ファイル関連の機能");
    row("編集(&E)", "", "編集関連の機能");
    row("ウィンドウ(&W)", "", "ウィンドウ操作の機能");
    row("ヘルプ(&H)", "", "ヘルプトピック");
    row("ファイル(&F)", "開く(&O)...", "ファイルを開く");
    row("ファイル(&F)", "閉じる(&C)", "現在のファイルを閉じる"); // disabled
    row("ファイル(&F)", "終了(&X)", "アプリケーションの終了");
    row("編集(&E)", "切り取り(&T)", "選択部分を削除しクリップボードに送る");
    row("編集(&E)", "コピー(&C)...", "選択部分をコピーしクリップボードに送る"); // disabled
    row("編集(&E)", "貼り付け(&P)", "クリップボードの内容を挿入");
    row("ウィンドウ(&W)", "重ねて表示(&C)", "並べて表示"); // a hint without "|"
    row("ウィンドウ(&W)", "水平に並べて表示(&H)", "水平に並べて表示");
    row("ウィンドウ(&W)", "垂直に並べて表示(&V)", "垂直に並べて表示");
    row("ウィンドウ(&W)", "すべてを最小化(&M)", "すべてを最小化");
    row("ウィンドウ(&W)", "アイコンの整列(&A)", "アイコンの整列");
    row("ヘルプ(&H)", "バージョン情報(&A)...", "バージョンなど固有情報を表示");
}

// The status bar shows the highlighted entry's hint after its "|", and is
// empty once the menu is closed. Entries are found by the caption the user
// reads.
void CommandsTest::hints() {
    QFETCH(QString, menu);
    QFETCH(QString, entry);
    QFETCH(QString, shown);
    QMenuBar* bar = MainForm->menuBar();
    QMenu* popup = nullptr;
    for (QAction* top : bar->actions()) {
        if (top->text() == menu) {
            popup = top->menu();
        }
    }
    QVERIFY(popup);
    QCOMPARE(MainForm->statusBar()->currentMessage(), QString());

    // Opens the menu with the mouse, at the middle of its caption. Opened this way it has no entry
    // highlighted yet, so the top-level hint is the one to expect; keyboardHints() covers the
    // other way.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier,
                      bar->actionGeometry(popup->menuAction()).center());
    QTRY_VERIFY(popup->isVisible());
    if (entry.isEmpty()) {
        QCOMPARE(MainForm->statusBar()->currentMessage(), shown);
    } else {
        QAction* action = nullptr;
        for (QAction* candidate : popup->actions()) {
            if (candidate->text() == entry) {
                action = candidate;
            }
        }
        QVERIFY(action);
        // The move is sent to the popup's native window, in the popup's coordinates. Highlighting
        // alone must bring up the hint, for disabled entries too, and nothing is clicked, so no
        // command runs.
        QTest::mouseMove(popup->windowHandle(), popup->actionGeometry(action).center());
        QTRY_COMPARE(MainForm->statusBar()->currentMessage(), shown);
    }
    // Esc closes the menu and leaves its top-level entry highlighted; a
    // second Esc leaves the menu bar.
    QTest::keyClick(popup, Qt::Key_Escape);
    QTRY_VERIFY(!popup->isVisible());
    // With the popup closed the bar still highlights the caption and may still show its hint; only
    // leaving the bar has to empty the status line.
    QTest::keyClick(bar, Qt::Key_Escape);
    QTRY_COMPARE(MainForm->statusBar()->currentMessage(), QString());
}

// The help menu has a single entry, so Down comes round to it and both hints are the same.
void CommandsTest::keyboardHints_data() {
    QTest::addColumn<int>("key");       // the menu's access letter, with Alt
    QTest::addColumn<QString>("first"); // the first entry's hint
    QTest::addColumn<QString>("next");  // the hint after Down (the first again: a menu of one)
    QTest::newRow("ファイル") << int(Qt::Key_F) << "ファイルを開く"
                              << "現在のファイルを閉じる";
    QTest::newRow("編集") << int(Qt::Key_E) << "選択部分を削除しクリップボードに送る"
                          << "選択部分をコピーしクリップボードに送る";
    QTest::newRow("ウィンドウ") << int(Qt::Key_W) << "並べて表示"
                                << "水平に並べて表示";
    QTest::newRow("ヘルプ") << int(Qt::Key_H) << "バージョンなど固有情報を表示"
                            << "バージョンなど固有情報を表示";
}

// A menu opened from the keyboard highlights its first entry, and the status
// line shows that entry's hint; moving the highlight shows the next one's.
void CommandsTest::keyboardHints() {
    QFETCH(int, key);
    QFETCH(QString, first);
    QFETCH(QString, next);
    MainForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(MainForm));
    QTest::keyClick(MainForm, Qt::Key(key), Qt::AltModifier);
    QMenu* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    // The assignment inside the macro is evaluated again on each try, so popup picks up the menu
    // whenever it appears.
    QTRY_VERIFY((popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr);
    QVERIFY(popup->activeAction() != nullptr);
    QTRY_COMPARE(MainForm->statusBar()->currentMessage(), first);
    // Checked a second time after pending events have run, so that a late event replacing the
    // entry's hint, for instance with the menu's own, is noticed.
    QCoreApplication::processEvents();
    QCOMPARE(MainForm->statusBar()->currentMessage(), first);
    QTest::keyClick(popup, Qt::Key_Down);
    QTRY_COMPARE(MainForm->statusBar()->currentMessage(), next);
    QTest::keyClick(popup, Qt::Key_Escape);
    QTRY_VERIFY(!popup->isVisible());
    QTest::keyClick(MainForm->menuBar(), Qt::Key_Escape);
    QTRY_COMPARE(MainForm->statusBar()->currentMessage(), QString());
}

// The Window menu lists the open report windows after its commands, the
// active one checked; an entry activates its window.
void CommandsTest::windowList() {
    const QStringList names = {dir_->filePath("one"), dir_->filePath("a&b"),
                               dir_->filePath("three")};
    for (const QString& name : names) {
        MainForm->OpenLogWindow(name);
    }
    // Closing the middle window shows that the list is numbered by what is open now: "three" moves
    // up from third to second place.
    MainForm->MDIChildren().at(1)->close();
    // Emitting the signal brings the list up to date without opening the menu on screen.
    emit MainForm->Window1->aboutToShow();
    QStringList texts;
    QList<QAction*> entries;
    for (QAction* action : MainForm->Window1->actions()) {
        // The commands have object names and the window entries have none, which is how the two
        // are told apart here.
        if (action->objectName().isEmpty() && !action->isSeparator()) {
            texts.append(action->text());
            entries.append(action);
        }
    }
    QCOMPARE(texts, (QStringList{"&1 " + names[0], "&2 " + names[2]}));
    // The window opened last is the active one, so the mark is on "three" and not on "one".
    QVERIFY(!entries[0]->isChecked());
    QVERIFY(entries[1]->isChecked());
    entries[0]->trigger();
    QCOMPARE(MainForm->ActiveMDIChild()->windowTitle(), names[0]);

    MainForm->FileClose1->trigger();
    MainForm->FileClose1->trigger();
    emit MainForm->Window1->aboutToShow();
    // Only the five commands may remain; a separator left behind after the last window has gone
    // would make it six.
    QCOMPARE(MainForm->Window1->actions().size(), 5);
}

// The expected rectangles are in window order and cover the area without gaps. A remainder goes to
// the last one: 400 split in three gives 133, 133 and 134. Four side by side fill the left column
// before the right one, while five stacked fill the upper row with two of width 300 and then the
// lower with three of width 200.
void CommandsTest::tileRects_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("vertical");
    QTest::addColumn<QList<QRect>>("rects");
    const QRect area(0, 0, 600, 400);
    QTest::newRow("one") << 1 << false << QList<QRect>{area};
    QTest::newRow("two stacked") << 2 << false
                                 << QList<QRect>{{0, 0, 600, 200}, {0, 200, 600, 200}};
    QTest::newRow("two side by side")
        << 2 << true << QList<QRect>{{0, 0, 300, 400}, {300, 0, 300, 400}};
    QTest::newRow("three stacked")
        << 3 << false << QList<QRect>{{0, 0, 600, 133}, {0, 133, 600, 133}, {0, 266, 600, 134}};
    QTest::newRow("four side by side, two columns")
        << 4 << true
        << QList<QRect>{
               {0, 0, 300, 200}, {0, 200, 300, 200}, {300, 0, 300, 200}, {300, 200, 300, 200}};
    QTest::newRow("five stacked, rows of two and three") << 5 << false
                                                         << QList<QRect>{{0, 0, 300, 200},
                                                                         {300, 0, 300, 200},
                                                                         {0, 200, 200, 200},
                                                                         {200, 200, 200, 200},
                                                                         {400, 200, 200, 200}};
}

void CommandsTest::tileRects() {
    QFETCH(int, count);
    QFETCH(bool, vertical);
    QFETCH(QList<QRect>, rects);
    // The area is written out again and has to match the one in tileRects_data.
    QCOMPARE(TileRects(count, QRect(0, 0, 600, 400),
                       vertical ? TileMode::Vertical : TileMode::Horizontal),
             rects);
}

// The arrangement commands on real report windows.
void CommandsTest::arrangeWindows() {
    for (const char* name : {"one", "two"}) {
        MainForm->OpenLogWindow(dir_->filePath(name));
    }
    // Report windows are positioned in the coordinates of the viewport, so its rectangle is the
    // area to measure against, not that of MdiArea itself.
    const QRect area = MainForm->MdiArea->viewport()->rect();
    const QList<TMDIChild*> children = MainForm->MDIChildren();
    TMDIChild* active = MainForm->ActiveMDIChild();
    QCOMPARE(active, children[1]);

    MainForm->WindowTileHorizontal1->trigger();
    // The active window takes the first place although it was opened second; the other starts
    // where the halved height ends, which also holds for an odd height.
    QCOMPARE(active->geometry(), QRect(0, 0, area.width(), area.height() / 2));
    QCOMPARE(children[0]->geometry().top(), area.height() / 2);
    QCOMPARE(children[0]->width(), area.width());

    MainForm->WindowTileVertical1->trigger();
    QCOMPARE(active->geometry(), QRect(0, 0, area.width() / 2, area.height()));
    QCOMPARE(children[0]->geometry().left(), area.width() / 2);
    QCOMPARE(children[0]->height(), area.height());

    MainForm->WindowCascade1->trigger();
    QVERIFY(children[0]->pos() != children[1]->pos());
    // The two comparisons must agree: the window further left is also the higher one. This checks
    // the diagonal without fixing the step or which window lies at the upper left.
    QCOMPARE(children[0]->pos().x() < children[1]->pos().x(),
             children[0]->pos().y() < children[1]->pos().y());

    MainForm->WindowMinimizeAll1->trigger();
    for (TMDIChild* child : children) {
        QVERIFY(child->isMinimized());
        // Moves the icons off their places and on top of each other, so that the arrange command
        // has something to put right.
        child->move(100, 100);
    }
    MainForm->WindowArrangeAll1->trigger();
    // The icons stand on the bottom edge in opening order, each beginning where the one before
    // ends.
    QCOMPARE(children[0]->geometry().bottom(), area.bottom());
    QCOMPARE(children[1]->geometry().bottom(), area.bottom());
    QCOMPARE(children[0]->x(), 0);
    QCOMPARE(children[1]->x(), children[0]->width());

    // Tiling leaves the icons' row free.
    children[1]->showNormal();
    // Now one window is normal and the other still an icon; the tiled window has to end above the
    // icon's top edge.
    MainForm->WindowTileHorizontal1->trigger();
    QVERIFY(children[1]->geometry().bottom() < children[0]->geometry().top());
}

// New report windows are staggered by a title bar's height and leave a third
// of the area free.
void CommandsTest::defaultPlacement() {
    // With a step of 20 the window is 200 smaller than the area both ways, which is room for ten
    // steps. Index 3 therefore starts at 3 * 20 = 60, and index 10 is back at the corner. In the
    // 100 by 40 area only a single step of 20 is left free.
    QCOMPARE(DefaultChildRect(0, QRect(0, 0, 900, 600), 20), QRect(0, 0, 700, 400));
    QCOMPARE(DefaultChildRect(3, QRect(0, 0, 900, 600), 20), QRect(60, 60, 700, 400));
    QCOMPARE(DefaultChildRect(10, QRect(0, 0, 900, 600), 20), QRect(0, 0, 700, 400));
    QCOMPARE(DefaultChildRect(0, QRect(0, 0, 100, 40), 20), QRect(0, 0, 80, 20));

    MainForm->OpenLogWindow(dir_->filePath("one"));
    MainForm->OpenLogWindow(dir_->filePath("two"));
    const QList<TMDIChild*> children = MainForm->MDIChildren();
    const QPoint step = children[1]->pos() - children[0]->pos();
    QVERIFY(step.x() > 0);
    // The real title bar height depends on the style, so only a diagonal step greater than zero is
    // required, with the same size for both windows.
    QCOMPARE(step.x(), step.y());
    QCOMPARE(children[0]->size(), children[1]->size());
    QVERIFY(children[0]->width() < MainForm->MdiArea->viewport()->width());
}

// Leaves the program with report windows open. The driver has no steps queued, so any dialog, such
// as a question before closing, is counted as unexpected.
void CommandsTest::exitEndsWithoutAsking() {
    for (const char* name : {"one", "two"}) {
        MainForm->OpenLogWindow(dir_->filePath(name));
    }
    ModalDriver driver;
    MainForm->FileExit1->trigger();
    // Leaves time for a dialog that would appear only after the command has returned.
    QTest::qWait(20);
    QCOMPARE(driver.Unexpected(), 0);
    QVERIFY(!MainForm->isVisible());
    // Closing the main window quits; its report windows go with it.
    QVERIFY(MainForm->testAttribute(Qt::WA_QuitOnClose));
    // The quit itself cannot be watched from inside a test function, so the two settings that Qt's
    // quit on closing the last window depends on are checked instead.
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    // The report windows are not closed one by one: both are still in the area and go when
    // cleanup() destroys the forms.
    QCOMPARE(MainForm->MdiArea->subWindowList().size(), 2);
}

// Supplies main() with a QApplication. The moc output is included after it because a class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(CommandsTest)
#include "commands_test.moc"
