// SPDX-License-Identifier: MIT
#include "MainForm.h"

#include "About.h"
#include "Childwin.h"
#include "Looks.h"
#include "OpenDialog.h"
#include "RadioGroup.h"
#include "Unit2.h"

#include "StringList.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProxyStyle>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QUrl>

#include <algorithm>
#include <exception>

TMainForm* MainForm = nullptr;

namespace {

// The busy cursor for the length of a scope.
class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// The local files of a drop, in the order the drop lists them.
QStringList LocalFiles(const QMimeData* mime) {
    QStringList names;
    if (mime == nullptr || !mime->hasUrls()) {
        return names;
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            names.append(url.toLocalFile());
        }
    }
    return names;
}

// A drop is taken as a copy: the source must never delete what it dragged.
bool AcceptAsCopy(QDropEvent* event, bool hasFiles) {
    if (!hasFiles || !(event->possibleActions() & Qt::CopyAction)) {
        event->ignore();
        return false;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
}

// Menus highlight disabled entries too, so that an entry's hint shows while
// the user passes over it whether or not its command is enabled.
class MenuStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == QStyle::SH_Menu_AllowActiveAndDisabled) {
            return 1;
        }
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

QString EscapeAmpersands(QString text) {
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace

template <typename Fn> void TMainForm::Guarded(Fn&& fn) {
    // A failure outside the open flow's own protected block is reported the
    // way the platform reports an unhandled one, and the program goes on.
    try {
        fn();
    } catch (const std::exception& failure) {
        QMessageBox::critical(this, windowTitle(), QString::fromUtf8(failure.what()));
    } catch (...) {
        QMessageBox::critical(this, windowTitle(),
                              QStringLiteral("予期しないエラーが発生しました。"));
    }
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("MDI アプリケーション"));

    MdiArea = new QMdiArea(this);
    MdiArea->setObjectName(QStringLiteral("MdiArea"));
    // The style's application-workspace colour.
    MdiArea->setBackground(palette().brush(QPalette::Dark));
    setCentralWidget(MdiArea);

    statusBar()->setObjectName(QStringLiteral("StatusBar"));

    ImageList1 = MakeImageList();
    menuStyle_ = new MenuStyle;
    menuStyle_->setParent(this);

    const QString file = QStringLiteral("ファイル");
    const QString edit = QStringLiteral("編集");
    const QString window = QStringLiteral("ウィンドウ");
    const QString help = QStringLiteral("ヘルプ");

    FileOpen1 =
        MakeAction(QStringLiteral("FileOpen1"), QStringLiteral("開く(&O)..."), file,
                   QStringLiteral("開く|ファイルを開く"), QKeySequence(Qt::CTRL | Qt::Key_O), 7);
    FileClose1 = MakeAction(QStringLiteral("FileClose1"), QStringLiteral("閉じる(&C)"), file,
                            QStringLiteral("閉じる|現在のファイルを閉じる"), {}, -1);
    FileExit1 = MakeAction(QStringLiteral("FileExit1"), QStringLiteral("終了(&X)"), file,
                           QStringLiteral("終了|アプリケーションの終了"), {}, -1);
    EditCut1 = MakeAction(QStringLiteral("EditCut1"), QStringLiteral("切り取り(&T)"), edit,
                          QStringLiteral("切り取り|選択部分を削除しクリップボードに送る"),
                          QKeySequence(Qt::CTRL | Qt::Key_X), 0);
    EditCopy1 = MakeAction(QStringLiteral("EditCopy1"), QStringLiteral("コピー(&C)..."), edit,
                           QStringLiteral("コピー|選択部分をコピーしクリップボードに送る"),
                           QKeySequence(Qt::CTRL | Qt::Key_C), 1);
    EditPaste1 = MakeAction(QStringLiteral("EditPaste1"), QStringLiteral("貼り付け(&P)"), edit,
                            QStringLiteral("貼り付け|クリップボードの内容を挿入"),
                            QKeySequence(Qt::CTRL | Qt::Key_V), 2);
    WindowCascade1 = MakeAction(QStringLiteral("WindowCascade1"), QStringLiteral("重ねて表示(&C)"),
                                window, QStringLiteral("並べて表示"), {}, 17);
    WindowTileHorizontal1 =
        MakeAction(QStringLiteral("WindowTileHorizontal1"), QStringLiteral("水平に並べて表示(&H)"),
                   window, QStringLiteral("水平に並べて表示"), {}, 15);
    WindowTileVertical1 =
        MakeAction(QStringLiteral("WindowTileVertical1"), QStringLiteral("垂直に並べて表示(&V)"),
                   window, QStringLiteral("垂直に並べて表示"), {}, 16);
    WindowMinimizeAll1 =
        MakeAction(QStringLiteral("WindowMinimizeAll1"), QStringLiteral("すべてを最小化(&M)"),
                   window, QStringLiteral("すべてを最小化"), {}, -1);
    WindowArrangeAll1 =
        MakeAction(QStringLiteral("WindowArrangeAll1"), QStringLiteral("アイコンの整列(&A)"),
                   window, QStringLiteral("アイコンの整列"), {}, -1);
    HelpAbout1 =
        MakeAction(QStringLiteral("HelpAbout1"), QStringLiteral("バージョン情報(&A)..."), help,
                   QStringLiteral("バージョン情報|バージョンなど固有情報を表示"), {}, -1);
    // On no menu: Ctrl+N is its only way in, and its picture is shown nowhere.
    FileNew1 = MakeAction(QStringLiteral("FileNew1"), QStringLiteral("新規作成(&N)"), file,
                          QStringLiteral("新規|新規ファイルの作成"),
                          QKeySequence(Qt::CTRL | Qt::Key_N), 6);
    addAction(FileNew1);

    File1 = MakeMenu(QStringLiteral("ファイル(&F)"), QStringLiteral("ファイル関連の機能"));
    File1->setObjectName(QStringLiteral("File1"));
    File1->addAction(FileOpen1);
    File1->addAction(FileClose1);
    File1->addSeparator()->setObjectName(QStringLiteral("N1"));
    File1->addAction(FileExit1);

    Edit1 = MakeMenu(QStringLiteral("編集(&E)"), QStringLiteral("編集関連の機能"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->addAction(EditCut1);
    Edit1->addAction(EditCopy1);
    Edit1->addAction(EditPaste1);

    Window1 = MakeMenu(QStringLiteral("ウィンドウ(&W)"), QStringLiteral("ウィンドウ操作の機能"));
    Window1->setObjectName(QStringLiteral("Window1"));
    Window1->addAction(WindowCascade1);
    Window1->addAction(WindowTileHorizontal1);
    Window1->addAction(WindowTileVertical1);
    Window1->addAction(WindowMinimizeAll1);
    Window1->addAction(WindowArrangeAll1);
    connect(Window1, &QMenu::aboutToShow, this, &TMainForm::BuildWindowList);

    Help1 = MakeMenu(QStringLiteral("ヘルプ(&H)"), QStringLiteral("ヘルプトピック"));
    Help1->setObjectName(QStringLiteral("Help1"));
    Help1->addAction(HelpAbout1);

    connect(FileOpen1, &QAction::triggered, this,
            [this] { Guarded([this] { FileOpen1Execute(); }); });
    connect(FileClose1, &QAction::triggered, this, [this] {
        if (TMDIChild* child = ActiveMDIChild()) {
            child->close();
        }
    });
    connect(FileExit1, &QAction::triggered, this, &TMainForm::FileExit1Execute);
    connect(EditCut1, &QAction::triggered, this, [this] {
        // A read-only text box copies but keeps its text.
        if (QLineEdit* box = FocusedEdit()) {
            if (box->isReadOnly()) {
                box->copy();
            } else {
                box->cut();
            }
        }
    });
    connect(EditCopy1, &QAction::triggered, this, [this] {
        if (QLineEdit* box = FocusedEdit()) {
            box->copy();
        }
    });
    connect(EditPaste1, &QAction::triggered, this, [this] {
        if (QLineEdit* box = FocusedEdit(); box && !box->isReadOnly()) {
            box->paste();
        }
    });
    connect(WindowCascade1, &QAction::triggered, this, &TMainForm::CascadeWindows);
    connect(WindowTileHorizontal1, &QAction::triggered, this,
            [this] { TileWindows(TileMode::Horizontal); });
    connect(WindowTileVertical1, &QAction::triggered, this,
            [this] { TileWindows(TileMode::Vertical); });
    connect(WindowMinimizeAll1, &QAction::triggered, this, &TMainForm::MinimizeAllWindows);
    connect(WindowArrangeAll1, &QAction::triggered, this, [this] { ArrangeIcons(); });
    connect(HelpAbout1, &QAction::triggered, this, &TMainForm::HelpAbout1Execute);
    connect(FileNew1, &QAction::triggered, this,
            [this] { Guarded([this] { FileNew1Execute(); }); });

    // The enabled states follow the focus, the selection of the focused text
    // box, the clipboard and the report windows.
    connect(MdiArea, &QMdiArea::subWindowActivated, this, &TMainForm::UpdateActions);
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { WatchFocusedEdit(now); });
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
            &TMainForm::UpdateActions);
    qApp->installEventFilter(this);

    // The system chooses the position; the size is three quarters of the
    // screen, as a desktop's default placement gives.
    if (QScreen* screen = this->screen()) {
        resize(screen->availableGeometry().size() * 3 / 4);
    }

    FormCreate();
    UpdateActions();
}

TMainForm::~TMainForm() {
    // The report windows go with the base class, after this window's own
    // members: nothing may call back into it from then on.
    qApp->removeEventFilter(this);
    disconnect(qApp, nullptr, this, nullptr);
    disconnect(QGuiApplication::clipboard(), nullptr, this, nullptr);
    disconnect(MdiArea, nullptr, this, nullptr);
}

void TMainForm::FormCreate() {
    setAcceptDrops(true);
}

QAction* TMainForm::MakeAction(const QString& name, const QString& caption, const QString& category,
                               const QString& hint, const QKeySequence& shortcut, int imageIndex) {
    auto* action = new QAction(caption, this);
    action->setObjectName(name);
    action->setProperty("Category", category);
    action->setProperty("Hint", hint);
    action->setProperty("ImageIndex", imageIndex);
    action->setStatusTip(GetLongHint(hint));
    if (!shortcut.isEmpty()) {
        action->setShortcut(shortcut);
    }
    if (imageIndex >= 0 && imageIndex < ImageList1.size()) {
        action->setIcon(ImageList1.at(imageIndex));
    }
    ActionList1.append(action);
    return action;
}

QMenu* TMainForm::MakeMenu(const QString& caption, const QString& hint) {
    QMenu* menu = menuBar()->addMenu(caption);
    menu->setStyle(menuStyle_);
    menu->menuAction()->setProperty("Hint", hint);
    menu->menuAction()->setStatusTip(GetLongHint(hint));
    connect(menu, &QMenu::aboutToShow, this, &TMainForm::UpdateActions);
    // When the menu closes, no entry is highlighted: the hint is empty.
    connect(menu, &QMenu::aboutToHide, statusBar(), &QStatusBar::clearMessage);
    return menu;
}

QString TMainForm::GetLongHint(const QString& hint) {
    const qsizetype bar = hint.indexOf(QLatin1Char('|'));
    return bar < 0 ? hint : hint.mid(bar + 1);
}

QList<TMDIChild*> TMainForm::MDIChildren() const {
    QList<TMDIChild*> children;
    for (QMdiSubWindow* window : MdiArea->subWindowList(QMdiArea::CreationOrder)) {
        if (auto* child = qobject_cast<TMDIChild*>(window); child && !child->isHidden()) {
            children.append(child);
        }
    }
    return children;
}

TMDIChild* TMainForm::ActiveMDIChild() const {
    auto* child = qobject_cast<TMDIChild*>(MdiArea->currentSubWindow());
    return child && !child->isHidden() ? child : nullptr;
}

QLineEdit* TMainForm::FocusedEdit() const {
    // A row of a report window that is closing counts no longer.
    return focusedEdit_ && focusedEdit_->isVisible() ? focusedEdit_.data() : nullptr;
}

// The edit commands act on the text box that has the focus in this window.
// The menu bar takes the focus while it is worked with the keyboard, and the
// focus leaves the program while another one is active: neither changes the
// text box the commands act on.
void TMainForm::WatchFocusedEdit(QWidget* now) {
    if (now == nullptr || qobject_cast<QMenuBar*>(now) || qobject_cast<QMenu*>(now)) {
        UpdateActions();
        return;
    }
    if (focusedEdit_) {
        disconnect(focusedEdit_, &QLineEdit::selectionChanged, this, &TMainForm::UpdateActions);
    }
    focusedEdit_ = now->window() == this ? qobject_cast<QLineEdit*>(now) : nullptr;
    if (focusedEdit_) {
        connect(focusedEdit_, &QLineEdit::selectionChanged, this, &TMainForm::UpdateActions);
    }
    UpdateActions();
}

void TMainForm::UpdateActions() {
    QLineEdit* box = FocusedEdit();
    const bool selection = box != nullptr && box->hasSelectedText();
    EditCut1->setEnabled(selection);
    EditCopy1->setEnabled(selection);
    const QMimeData* clip = box != nullptr ? QGuiApplication::clipboard()->mimeData() : nullptr;
    EditPaste1->setEnabled(clip != nullptr && clip->hasText());

    FileClose1->setEnabled(ActiveMDIChild() != nullptr);
    const bool any = MDIChildCount() > 0;
    for (QAction* command : {WindowCascade1, WindowTileHorizontal1, WindowTileVertical1,
                             WindowMinimizeAll1, WindowArrangeAll1}) {
        command->setEnabled(any);
    }
}

// The frame's window list: the open report windows after a separator, the
// active one checked, the first nine with the access keys 1 to 9.
void TMainForm::BuildWindowList() {
    for (QAction* entry : std::as_const(windowListEntries_)) {
        Window1->removeAction(entry);
        delete entry;
    }
    windowListEntries_.clear();
    const QList<TMDIChild*> children = MDIChildren();
    if (children.isEmpty()) {
        return;
    }
    windowListEntries_.append(Window1->addSeparator());
    TMDIChild* active = ActiveMDIChild();
    int number = 1;
    for (TMDIChild* child : children) {
        const QString title = EscapeAmpersands(child->windowTitle());
        const QString text = number <= 9 ? QStringLiteral("&%1 %2").arg(number).arg(title)
                                         : QStringLiteral("%1 %2").arg(number).arg(title);
        QAction* entry = Window1->addAction(text);
        entry->setCheckable(true);
        entry->setChecked(child == active);
        QPointer<TMDIChild> target(child);
        connect(entry, &QAction::triggered, this, [this, target] {
            if (target && !target->isHidden()) {
                if (target->isMinimized()) {
                    target->showNormal();
                }
                MdiArea->setActiveSubWindow(target);
            }
        });
        windowListEntries_.append(entry);
        ++number;
    }
}

TMDIChild* TMainForm::OpenLogWindow(const QString& name) {
    const int index = MDIChildCount();
    auto* child = new TMDIChild;
    MdiArea->addSubWindow(child);
    child->setWindowTitle(name);
    // The desktop's default placement for a new document window.
    const int spacing = child->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, child);
    child->setGeometry(DefaultChildRect(index, MdiArea->viewport()->rect(), spacing));
    child->show();
    MdiArea->setActiveSubWindow(child);
    child->FieldName() = SelectedField;
    connect(child, &QObject::destroyed, this, &TMainForm::UpdateActions, Qt::QueuedConnection);

    // The window may be freed while the chooser runs its own event loop:
    // every use after that goes through the guard.
    QPointer<TMDIChild> window(child);
    try {
        const std::string fileName = QFile::encodeName(name).toStdString();
        if (!varnoki::FileExists(fileName)) {
            return child;
        }
        {
            BusyCursor busy;
            child->LogLines().LoadFromFile(fileName);
            child->ReadFieldNames();
        }
        TRadioGroup::TItems& items = Form2->RadioGroup1->Items();
        items.Clear();
        const varnoki::TStringList& names = child->FieldNames();
        for (std::int64_t i = 0; i < names.Count(); ++i) {
            items.Add(names[i]);
        }
        const int result = Form2->exec();
        if (!window) {
            return nullptr;
        }
        if (result == 1) {
            child->FieldName() = SelectedField;
            BusyCursor busy;
            child->CountRequests();
            child->ShowGraphs();
        } else {
            child->close();
        }
    } catch (...) {
        // Nothing is shown to the user: the window simply goes away.
        if (window) {
            window->close();
        }
    }
    return window.data();
}

void TMainForm::FileOpen1Execute() {
    if (OpenDialog == nullptr) {
        OpenDialog = new TOpenDialog(this);
    }
    const QString name = OpenDialog->Execute();
    if (!name.isEmpty()) {
        OpenLogWindow(name);
    }
}

void TMainForm::FileNew1Execute() {
    if (Form2->exec() == 1) {
        OpenLogWindow(QStringLiteral("NONAME") + QString::number(MDIChildCount() + 1));
    }
}

void TMainForm::FileExit1Execute() {
    close();
}

void TMainForm::HelpAbout1Execute() {
    AboutBox->exec();
}

void TMainForm::WMDropFiles(const QStringList& names) {
    for (const QString& name : names) {
        Guarded([this, &name] { OpenLogWindow(name); });
    }
}

void TMainForm::CascadeWindows() {
    CascadeSubWindows(MdiArea, ArrangeIcons());
}

void TMainForm::TileWindows(TileMode mode) {
    // The active window first, then the others from the most recently active.
    QList<QMdiSubWindow*> windows;
    bool iconic = false;
    const QList<QMdiSubWindow*> history = MdiArea->subWindowList(QMdiArea::ActivationHistoryOrder);
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        QMdiSubWindow* window = *it;
        if (window->isHidden()) {
            continue;
        }
        if (window->isMinimized()) {
            iconic = true;
        } else {
            windows.append(window);
        }
    }
    if (windows.isEmpty()) {
        return;
    }
    QRect area = MdiArea->viewport()->rect();
    if (iconic) {
        area.setBottom(ArrangeIcons() - 1);
    }
    const QList<QRect> places = TileRects(static_cast<int>(windows.size()), area, mode);
    for (qsizetype i = 0; i < windows.size(); ++i) {
        if (windows[i]->isMaximized() || windows[i]->isShaded()) {
            windows[i]->showNormal();
        }
        windows[i]->setGeometry(places[i]);
    }
}

void TMainForm::MinimizeAllWindows() {
    for (QMdiSubWindow* window : MdiArea->subWindowList(QMdiArea::CreationOrder)) {
        if (!window->isHidden()) {
            window->showMinimized();
        }
    }
}

int TMainForm::ArrangeIcons() {
    const QRect area = MdiArea->viewport()->rect();
    QList<QMdiSubWindow*> icons;
    for (QMdiSubWindow* window : MdiArea->subWindowList(QMdiArea::CreationOrder)) {
        if (!window->isHidden() && window->isMinimized()) {
            icons.append(window);
        }
    }
    if (icons.isEmpty()) {
        return area.bottom() + 1;
    }
    const QList<QRect> places =
        IconRects(static_cast<int>(icons.size()), area, icons.first()->size());
    int top = area.bottom() + 1;
    for (qsizetype i = 0; i < icons.size(); ++i) {
        icons[i]->setGeometry(places[i]);
        top = std::min(top, places[i].top());
    }
    return top;
}

QAction* TMainForm::ShortcutCommand(const QKeyEvent* key) const {
    const QKeySequence pressed(
        QKeyCombination(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key())));
    // The menu's shortcuts first, then those of the commands on no menu.
    for (QAction* command : {FileOpen1, EditCut1, EditCopy1, EditPaste1, FileNew1}) {
        if (command->shortcut() == pressed) {
            return command;
        }
    }
    return nullptr;
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::ShortcutOverride || type == QEvent::KeyPress) && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this &&
        QApplication::activeModalWidget() == nullptr) {
        if (QAction* command = ShortcutCommand(static_cast<QKeyEvent*>(event))) {
            if (type == QEvent::ShortcutOverride) {
                // Claim the key so that it comes back here as a key press
                // instead of reaching the focused text box's own handling.
                event->accept();
                return true;
            }
            UpdateActions();
            if (command->isEnabled()) {
                command->trigger();
            }
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Whether a drag holds local files is settled once, on entering: reading the
// names from another program takes a round trip each time.
void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
    dragHasFiles_ = !LocalFiles(event->mimeData()).isEmpty();
    AcceptAsCopy(event, dragHasFiles_);
}

void TMainForm::dragMoveEvent(QDragMoveEvent* event) {
    AcceptAsCopy(event, dragHasFiles_);
}

void TMainForm::dropEvent(QDropEvent* event) {
    const QStringList names = LocalFiles(event->mimeData());
    dragHasFiles_ = false;
    if (!AcceptAsCopy(event, !names.isEmpty())) {
        return;
    }
    // The names are opened once the drop has been answered, so that the
    // source is not kept waiting while the choosers run.
    QMetaObject::invokeMethod(
        this, [this, names] { WMDropFiles(names); }, Qt::QueuedConnection);
}
