// SPDX-License-Identifier: MIT
#pragma once

#include "Tiling.h"

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <string>
#include <vector>

class QAction;
class QLineEdit;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QStyle;
class TBackgroundWork;
class TMDIChild;
class TOpenDialog;

// The program's main window: an MDI frame holding one report window per
// opened log, with the File, Edit, Window and Help menus, the open dialog,
// dropped files and the open flow OpenLogWindow.
//
// Key presses anywhere in the window (report windows included) reach the
// commands' shortcuts before the focused control: Ctrl+O, Ctrl+X, Ctrl+C,
// Ctrl+V and Ctrl+N run their command when it is enabled and are used up
// either way. Then the MDI frame's keys, while a report window is active:
// Ctrl+F4 closes it, Ctrl+F6 and Ctrl+Shift+F6 go to the next and previous
// one; and F10 enters (or leaves) the menu bar's keyboard mode. While a modal
// dialog is shown none of them does anything.
//
// The status line shows the highlighted menu entry's hint; whenever the
// mouse rests over a part of the window without a hint (every control here),
// and when it leaves the window, the hint is empty.
//
// Closing the active report activates the one directly behind it (the
// workspace keeps its reports in stacking order). A report's system menu
// holds the platform's entries: restore, move, size, minimize, maximize,
// close (Ctrl+F4) and next (Ctrl+F6).
class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    // Rows of the menu and command tables (MainForm.cpp).
    struct MenuRow;
    struct CommandRow;

    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // The field name last confirmed in the field chooser, byte for byte as
    // the log spells it. Written only by the chooser's OK; never cleared.
    std::string SelectedField;

    QMdiArea* MdiArea;
    // Runs the open flow's long steps off this thread (owned by the window).
    TBackgroundWork* Work = nullptr;
    QMenu* File1;
    QMenu* Edit1;
    QMenu* Window1;
    QMenu* Help1;

    // The commands, built from the command table in MainForm.cpp, in the
    // order of their menus; FileNew1 (on no menu) last. Each carries the
    // properties "Category", "Hint" (as stored, with "|") and "ImageIndex"
    // (-1 for none); its status tip is the part of the hint after the first
    // "|". Triggered while enabled, a command runs its handler; a failure
    // that escapes a handler goes to ReportFailure.
    QList<QAction*> ActionList1;
    QAction* FileOpen1;
    QAction* FileClose1;
    QAction* FileExit1;
    QAction* EditCut1;
    QAction* EditCopy1;
    QAction* EditPaste1;
    QAction* WindowCascade1;
    QAction* WindowTileHorizontal1;
    QAction* WindowTileVertical1;
    QAction* WindowMinimizeAll1;
    QAction* WindowArrangeAll1;
    QAction* HelpAbout1;
    QAction* FileNew1;

    QList<QIcon> ImageList1; // 18 pictures; see Looks.h

    // Made on first use by "開く(&O)..."; kept for the whole run.
    TOpenDialog* OpenDialog = nullptr;

    // The open flow. Creates a report window titled `name`, shown and active;
    // loads and analyses the file after asking for the field. The window
    // stays empty when `name` is not an existing regular file, and is closed
    // (freed later by a deferred delete) when the chooser is cancelled or
    // anything fails; failures are dropped without a message. Returns the
    // window, which may already be closing.
    //
    // `name` is the file name's bytes, used as they are to find and read the
    // file, so that any name the file system holds opens; the title shows
    // them decoded for display (DisplayText), literally.
    TMDIChild* OpenLogWindow(const std::string& name);
    // The same for a name given as text (the open dialog, "New"): its bytes
    // are those the file system uses for it (QFile::encodeName).
    TMDIChild* OpenLogWindow(const QString& name);

    // The report windows that exist and are not closing.
    QList<TMDIChild*> MDIChildren() const;
    int MDIChildCount() const { return static_cast<int>(MDIChildren().size()); }
    // The active report window, or null.
    TMDIChild* ActiveMDIChild() const;

    // Brings the enabled state of the edit and window commands up to date.
    void UpdateActions();

    // The commands' handlers.
    void FileNew1Execute();
    void FileOpen1Execute();
    void FileClose1Execute();
    void FileExit1Execute();
    void EditCut1Execute();
    void EditCopy1Execute();
    void EditPaste1Execute();
    void HelpAbout1Execute();
    // The names of one drop (file name bytes), each through its own open
    // flow, in order.
    void WMDropFiles(const std::vector<std::string>& names);

    // Ctrl+F6 and the system menu's "次のウィンドウ(&T)": the report directly
    // behind the active one becomes active, the one that was active goes to
    // the back. Ctrl+Shift+F6: the report at the back becomes active.
    void NextWindow();
    void PreviousWindow();

    void CascadeWindows();
    void TileWindows(TileMode mode);
    void MinimizeAllWindows();
    // Returns the top of the row of icons (the area's height when none).
    int ArrangeIcons();

    // The part of a hint that the status line shows: after the first "|",
    // or the whole hint when it has none.
    static QString GetLongHint(const QString& hint);

    // The platform's report of a failure that no protected block caught: a
    // modal message box showing `text` as plain text (it may hold a file
    // name or a log's bytes).
    void ReportFailure(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The steps of OpenLogWindow, in its order.
    TMDIChild* CreateLogWindow(const std::string& name);
    void LoadFieldNames(TMDIChild& child, const std::string& name);
    bool ChooseField(TMDIChild& child);
    void CountAndShow(TMDIChild& child);

    void FormCreate();
    QAction* MakeAction(const CommandRow& row);
    QMenu* MakeMenu(const MenuRow& row);
    void BuildWindowList();
    void WatchFocusedEdit(QWidget* now);
    QLineEdit* FocusedEdit() const;
    QAction* ShortcutCommand(const QKeyEvent* key) const;
    bool OfferKey(QKeyEvent* key);
    void PrepareSystemMenu(QMdiSubWindow* window);
    void TapAlt();
    bool InMenuMode() const;
    template <typename Fn> void Guarded(Fn&& fn);

    QStyle* menuStyle_ = nullptr; // owned by this window
    QList<QAction*> windowListEntries_;
    bool dragHasFiles_ = false;       // whether the drag under way holds local files
    QPointer<QLineEdit> focusedEdit_; // the text box the edit commands act on
};

extern TMainForm* MainForm;
