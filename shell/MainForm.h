// SPDX-License-Identifier: MIT
#pragma once

#include "Tiling.h"

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <string>

class QAction;
class QLineEdit;
class QMdiArea;
class QMenu;
class QStyle;
class TMDIChild;
class TOpenDialog;

// The program's main window: an MDI frame holding one report window per
// opened log, with the File, Edit, Window and Help menus, the open dialog,
// dropped files and the open flow OpenLogWindow.
//
// Key presses anywhere in the window (report windows included) reach the
// commands' shortcuts before the focused control: Ctrl+O, Ctrl+X, Ctrl+C,
// Ctrl+V and Ctrl+N run their command when it is enabled and are used up
// either way. While a modal dialog is shown they do nothing.
class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // The field name last confirmed in the field chooser, byte for byte as
    // the log spells it. Written only by the chooser's OK; never cleared.
    std::string SelectedField;

    QMdiArea* MdiArea;
    QMenu* File1;
    QMenu* Edit1;
    QMenu* Window1;
    QMenu* Help1;

    // The commands, in the order of their menus; FileNew1 (on no menu) last.
    // Each carries the properties "Category", "Hint" (as stored, with "|")
    // and "ImageIndex" (-1 for none); its status tip is the part of the hint
    // after the first "|".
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
    TMDIChild* OpenLogWindow(const QString& name);

    // The report windows that exist and are not closing.
    QList<TMDIChild*> MDIChildren() const;
    int MDIChildCount() const { return static_cast<int>(MDIChildren().size()); }
    // The active report window, or null.
    TMDIChild* ActiveMDIChild() const;

    // Brings the enabled state of the edit and window commands up to date.
    void UpdateActions();

    void FileNew1Execute();
    void FileOpen1Execute();
    void FileExit1Execute();
    void HelpAbout1Execute();
    // The names of one drop, each through its own open flow, in order.
    void WMDropFiles(const QStringList& names);

    void CascadeWindows();
    void TileWindows(TileMode mode);
    void MinimizeAllWindows();
    // Returns the top of the row of icons (the area's height when none).
    int ArrangeIcons();

    // The part of a hint that the status line shows: after the first "|",
    // or the whole hint when it has none.
    static QString GetLongHint(const QString& hint);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void FormCreate();
    QAction* MakeAction(const QString& name, const QString& caption, const QString& category,
                        const QString& hint, const QKeySequence& shortcut, int imageIndex);
    QMenu* MakeMenu(const QString& caption, const QString& hint);
    void BuildWindowList();
    void WatchFocusedEdit(QWidget* now);
    QLineEdit* FocusedEdit() const;
    QAction* ShortcutCommand(const QKeyEvent* key) const;
    template <typename Fn> void Guarded(Fn&& fn);

    QStyle* menuStyle_ = nullptr; // owned by this window
    QList<QAction*> windowListEntries_;
    bool dragHasFiles_ = false;
    QPointer<QLineEdit> focusedEdit_; // the text box the edit commands act on
};

extern TMainForm* MainForm;
