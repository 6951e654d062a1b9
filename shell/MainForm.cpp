// SPDX-License-Identifier: MIT
#include "MainForm.h"

#include "About.h"
#include "BackgroundWork.h"
#include "Childwin.h"
#include "DisplayText.h"
#include "Graph.h"
#include "Graphs.h"
#include "Looks.h"
#include "OpenDialog.h"
#include "RadioGroup.h"
#include "Unit2.h"

#include "source/StringList.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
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
#include <QStyleOptionMenuItem>

#include <algorithm>
#include <exception>
#include <optional>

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

// The file name that a "file:" URI of a drop names, as bytes, or nothing for
// any other URI. The bytes come from the URI itself, percent-decoded: a name
// that is not valid UTF-8 (Shift-JIS, say) arrives encoded byte for byte, and
// QUrl would turn those bytes into U+FFFD, which names no file. Only this
// machine's files count: the host part is empty or "localhost". A query or a
// fragment is no part of a name.
std::optional<std::string> LocalFileName(const QByteArray& uri) {
    static constexpr char kScheme[] = "file:";
    constexpr qsizetype schemeLength = sizeof kScheme - 1;
    if (uri.size() <= schemeLength || qstrnicmp(uri.constData(), kScheme, schemeLength) != 0) {
        return std::nullopt;
    }
    QByteArray rest = uri.mid(schemeLength);
    if (const qsizetype end = rest.indexOf('?'); end >= 0) {
        rest.truncate(end);
    }
    if (const qsizetype end = rest.indexOf('#'); end >= 0) {
        rest.truncate(end);
    }
    if (rest.startsWith("//")) {
        const qsizetype slash = rest.indexOf('/', 2);
        const QByteArray host = rest.mid(2, slash < 0 ? -1 : slash - 2);
        if (!host.isEmpty() && host.compare("localhost", Qt::CaseInsensitive) != 0) {
            return std::nullopt;
        }
        rest = slash < 0 ? QByteArray() : rest.mid(slash);
    }
    if (!rest.startsWith('/')) {
        return std::nullopt;
    }
    const QByteArray name = QByteArray::fromPercentEncoding(rest);
    if (name.contains('\0')) {
        return std::nullopt; // no file name holds a NUL
    }
    return name.toStdString();
}

// The local files of a drop, in the order its text/uri-list lists them.
std::vector<std::string> LocalFiles(const QMimeData* mime) {
    std::vector<std::string> names;
    const QString uriList = QStringLiteral("text/uri-list");
    if (mime == nullptr || !mime->hasFormat(uriList)) {
        return names;
    }
    // One URI a line (CR LF, though a lone LF is met too); "#" starts a comment.
    for (const QByteArray& line : mime->data(uriList).split('\n')) {
        const QByteArray uri = line.trimmed();
        if (uri.isEmpty() || uri.startsWith('#')) {
            continue;
        }
        if (std::optional<std::string> name = LocalFileName(uri)) {
            names.push_back(std::move(*name));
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

// The look of the menu bar and its menus, as the platform's menus behave:
// - menus highlight disabled entries too, so that an entry's hint shows
//   while the user passes over it whether or not its command is enabled;
// - in the menu bar's keyboard mode (Alt or F10) the highlighted title is
//   drawn as an open one is; the base style draws a title highlighted only
//   while its menu is open.
class MenuStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == QStyle::SH_Menu_AllowActiveAndDisabled) {
            return 1;
        }
        return QProxyStyle::styleHint(hint, option, widget, data);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (element == CE_MenuBarItem && item != nullptr && (item->state & State_Selected) &&
            qobject_cast<const QMenuBar*>(widget) != nullptr && widget->hasFocus()) {
            QStyleOptionMenuItem highlighted = *item;
            highlighted.state |= State_Sunken;
            QProxyStyle::drawControl(element, &highlighted, painter, widget);
            return;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

// The platform's MDI keys (its frame's own, not commands of the action list).
enum class MdiKey { None, Close, Next, Previous };

MdiKey MdiKeyOf(const QKeyEvent* key) {
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (key->key() == Qt::Key_F4 && modifiers == Qt::ControlModifier) {
        return MdiKey::Close;
    }
    if (key->key() == Qt::Key_F6 && modifiers == Qt::ControlModifier) {
        return MdiKey::Next;
    }
    if (key->key() == Qt::Key_F6 && modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
        return MdiKey::Previous;
    }
    return MdiKey::None;
}

bool IsMenuBarKey(const QKeyEvent* key) {
    return key->key() == Qt::Key_F10 && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// The report windows that are not closing, bottom to top.
QList<QMdiSubWindow*> StackedWindows(const QMdiArea* area) {
    QList<QMdiSubWindow*> windows;
    for (QMdiSubWindow* window : area->subWindowList(QMdiArea::StackingOrder)) {
        if (!window->isHidden()) {
            windows.append(window);
        }
    }
    return windows;
}

QString EscapeAmpersands(QString text) {
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

// Qt reads "[*]" in a window title as the place of the modified mark and
// drops it; "[*][*]" is its escape for a literal "[*]". A title set through
// this shows `text` as it is.
QString LiteralTitle(QString text) {
    return text.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
}

// The text a window's title shows, as LiteralTitle made it.
QString ShownTitle(const QWidget* window) {
    return window->windowTitle().replace(QLatin1String("[*][*]"), QLatin1String("[*]"));
}

} // namespace

namespace {
// A command without a shortcut.
constexpr QKeyCombination kNoShortcut{};
} // namespace

// The menus and the commands of the main window, as its form description
// declares them. The actions, the menus and the shortcut dispatch are all
// built from these two tables.
struct TMainForm::MenuRow {
    QMenu* TMainForm::*menu;
    const char* name;
    const char* caption; // "&" before the access letter
    const char* hint;
};

struct TMainForm::CommandRow {
    QMenu* TMainForm::*menu;     // the menu that lists it; null for none
    const char* name;            // the command's object name (a separator's own)
    const char* caption;         // "&" before the access letter
    const char* category;        // one per menu
    const char* hint;            // as stored; the status line shows GetLongHint of it
    QKeyCombination shortcut;    // kNoShortcut for none
    int image;                   // index into ImageList1, -1 for none
    QAction* TMainForm::*action; // where the window keeps it; null for a separator
    void (*execute)(TMainForm&); // what it does when triggered and enabled
};

namespace {

using Menu = TMainForm::MenuRow;
using Command = TMainForm::CommandRow;

constexpr Menu kMenus[] = {
    {&TMainForm::File1, "File1", "ファイル(&F)", "ファイル関連の機能"},
    {&TMainForm::Edit1, "Edit1", "編集(&E)", "編集関連の機能"},
    {&TMainForm::Window1, "Window1", "ウィンドウ(&W)", "ウィンドウ操作の機能"},
    {&TMainForm::Help1, "Help1", "ヘルプ(&H)", "ヘルプトピック"},
};

// In the order of the menus and their entries; the commands on no menu last.
constexpr Command kCommands[] = {
    {&TMainForm::File1, "FileOpen1", "開く(&O)...", "ファイル", "開く|ファイルを開く",
     Qt::CTRL | Qt::Key_O, 7, &TMainForm::FileOpen1, [](TMainForm& f) { f.FileOpen1Execute(); }},
    {&TMainForm::File1, "FileClose1", "閉じる(&C)", "ファイル", "閉じる|現在のファイルを閉じる",
     kNoShortcut, -1, &TMainForm::FileClose1, [](TMainForm& f) { f.FileClose1Execute(); }},
    {&TMainForm::File1, "N1", "-", "", "", kNoShortcut, -1, nullptr, nullptr},
    {&TMainForm::File1, "FileExit1", "終了(&X)", "ファイル", "終了|アプリケーションの終了",
     kNoShortcut, -1, &TMainForm::FileExit1, [](TMainForm& f) { f.FileExit1Execute(); }},
    {&TMainForm::Edit1, "EditCut1", "切り取り(&T)", "編集",
     "切り取り|選択部分を削除しクリップボードに送る", Qt::CTRL | Qt::Key_X, 0, &TMainForm::EditCut1,
     [](TMainForm& f) { f.EditCut1Execute(); }},
    {&TMainForm::Edit1, "EditCopy1", "コピー(&C)...", "編集",
     "コピー|選択部分をコピーしクリップボードに送る", Qt::CTRL | Qt::Key_C, 1,
     &TMainForm::EditCopy1, [](TMainForm& f) { f.EditCopy1Execute(); }},
    {&TMainForm::Edit1, "EditPaste1", "貼り付け(&P)", "編集", "貼り付け|クリップボードの内容を挿入",
     Qt::CTRL | Qt::Key_V, 2, &TMainForm::EditPaste1, [](TMainForm& f) { f.EditPaste1Execute(); }},
    {&TMainForm::Window1, "WindowCascade1", "重ねて表示(&C)", "ウィンドウ", "並べて表示",
     kNoShortcut, 17, &TMainForm::WindowCascade1, [](TMainForm& f) { f.CascadeWindows(); }},
    {&TMainForm::Window1, "WindowTileHorizontal1", "水平に並べて表示(&H)", "ウィンドウ",
     "水平に並べて表示", kNoShortcut, 15, &TMainForm::WindowTileHorizontal1,
     [](TMainForm& f) { f.TileWindows(TileMode::Horizontal); }},
    {&TMainForm::Window1, "WindowTileVertical1", "垂直に並べて表示(&V)", "ウィンドウ",
     "垂直に並べて表示", kNoShortcut, 16, &TMainForm::WindowTileVertical1,
     [](TMainForm& f) { f.TileWindows(TileMode::Vertical); }},
    {&TMainForm::Window1, "WindowMinimizeAll1", "すべてを最小化(&M)", "ウィンドウ",
     "すべてを最小化", kNoShortcut, -1, &TMainForm::WindowMinimizeAll1,
     [](TMainForm& f) { f.MinimizeAllWindows(); }},
    {&TMainForm::Window1, "WindowArrangeAll1", "アイコンの整列(&A)", "ウィンドウ", "アイコンの整列",
     kNoShortcut, -1, &TMainForm::WindowArrangeAll1, [](TMainForm& f) { f.ArrangeIcons(); }},
    {&TMainForm::Help1, "HelpAbout1", "バージョン情報(&A)...", "ヘルプ",
     "バージョン情報|バージョンなど固有情報を表示", kNoShortcut, -1, &TMainForm::HelpAbout1,
     [](TMainForm& f) { f.HelpAbout1Execute(); }},
    // On no menu: Ctrl+N is its only way in, and its picture is shown nowhere.
    {nullptr, "FileNew1", "新規作成(&N)", "ファイル", "新規|新規ファイルの作成",
     Qt::CTRL | Qt::Key_N, 6, &TMainForm::FileNew1, [](TMainForm& f) { f.FileNew1Execute(); }},
};

} // namespace

template <typename Fn> void TMainForm::Guarded(Fn&& fn) {
    // A failure outside the open flow's own protected block is reported the
    // way the platform reports an unhandled one, and the program goes on.
    try {
        fn();
    } catch (const std::exception& failure) {
        ReportFailure(DisplayText(failure.what()));
    } catch (...) {
        ReportFailure(QStringLiteral("予期しないエラーが発生しました。"));
    }
}

void TMainForm::ReportFailure(const QString& text) {
    // A QMessageBox guesses rich text by default.
    QMessageBox box(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("MDI アプリケーション"));

    MdiArea = new QMdiArea(this);
    MdiArea->setObjectName(QStringLiteral("MdiArea"));
    // The style's application-workspace colour.
    MdiArea->setBackground(palette().brush(QPalette::Dark));
    // Scroll bars whenever a report lies beyond the workspace, as the
    // platform's MDI frame shows them.
    MdiArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    MdiArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Closing the active report activates the one directly behind it: the
    // top of what remains in the stacking order.
    MdiArea->setActivationOrder(QMdiArea::StackingOrder);
    setCentralWidget(MdiArea);

    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    Work = new TBackgroundWork(statusBar(), this);

    ImageList1 = MakeImageList();
    menuStyle_ = new MenuStyle;
    menuStyle_->setParent(this);
    menuBar()->setStyle(menuStyle_);

    for (const MenuRow& row : kMenus) {
        this->*row.menu = MakeMenu(row);
    }
    for (const CommandRow& row : kCommands) {
        if (row.action == nullptr) {
            (this->*row.menu)->addSeparator()->setObjectName(QLatin1String(row.name));
            continue;
        }
        QAction* action = MakeAction(row);
        this->*row.action = action;
        if (row.menu != nullptr) {
            (this->*row.menu)->addAction(action);
        } else {
            addAction(action);
        }
    }
    connect(Window1, &QMenu::aboutToShow, this, &TMainForm::BuildWindowList);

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

QAction* TMainForm::MakeAction(const CommandRow& row) {
    const QString hint = QString::fromUtf8(row.hint);
    auto* action = new QAction(QString::fromUtf8(row.caption), this);
    action->setObjectName(QLatin1String(row.name));
    action->setProperty("Category", QString::fromUtf8(row.category));
    action->setProperty("Hint", hint);
    action->setProperty("ImageIndex", row.image);
    action->setStatusTip(GetLongHint(hint));
    if (row.shortcut != kNoShortcut) {
        action->setShortcut(QKeySequence(row.shortcut));
    }
    if (row.image >= 0 && row.image < ImageList1.size()) {
        action->setIcon(ImageList1.at(row.image));
    }
    void (*const execute)(TMainForm&) = row.execute;
    connect(action, &QAction::triggered, this,
            [this, execute] { Guarded([&] { execute(*this); }); });
    ActionList1.append(action);
    return action;
}

QMenu* TMainForm::MakeMenu(const MenuRow& row) {
    const QString hint = QString::fromUtf8(row.hint);
    QMenu* menu = menuBar()->addMenu(QString::fromUtf8(row.caption));
    menu->setObjectName(QLatin1String(row.name));
    menu->setStyle(menuStyle_);
    menu->menuAction()->setProperty("Hint", hint);
    menu->menuAction()->setStatusTip(GetLongHint(hint));
    connect(menu, &QMenu::aboutToShow, this, &TMainForm::UpdateActions);
    // A menu that opens has its title highlighted: the title's hint shows
    // until an entry is highlighted.
    connect(menu, &QMenu::aboutToShow, statusBar(),
            [this, menu] { statusBar()->showMessage(menu->menuAction()->statusTip()); });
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
    if (now != nullptr && now == menuBar()) {
        // Keyboard mode: the highlighted entry's hint shows. A menu opened
        // by its access key is already up, its first entry highlighted, when
        // the menu bar takes the focus; otherwise the highlighted title's.
        if (auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            if (QAction* entry = open->activeAction()) {
                statusBar()->showMessage(entry->statusTip());
            }
        } else if (QAction* title = menuBar()->activeAction()) {
            statusBar()->showMessage(title->statusTip());
        }
    }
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
        const QString title = EscapeAmpersands(ShownTitle(child));
        const QString text = number <= 9 ? QStringLiteral("&%1 %2").arg(number).arg(title)
                                         : QStringLiteral("%1 %2").arg(number).arg(title);
        QAction* entry = Window1->addAction(text);
        // Only the active window is marked; the others show no check box.
        if (child == active) {
            entry->setCheckable(true);
            entry->setChecked(true);
        }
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
    return OpenLogWindow(QFile::encodeName(name).toStdString());
}

// The open flow in its steps; each step throws what fails, and the flow
// closes the window for any failure.
TMDIChild* TMainForm::OpenLogWindow(const std::string& name) {
    TMDIChild* child = CreateLogWindow(name);
    // The window may be freed while the chooser runs its own event loop:
    // every use after that goes through the guard.
    QPointer<TMDIChild> window(child);
    try {
        if (!varnoki::FileExists(name)) {
            return child;
        }
        LoadFieldNames(*child, name);
        const bool chosen = ChooseField(*child);
        if (!window) {
            return nullptr;
        }
        if (chosen) {
            CountAndShow(*child);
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

// A new report window titled with the name, at the desktop's default place
// for a new document window, shown and active, its field the last one chosen.
TMDIChild* TMainForm::CreateLogWindow(const std::string& name) {
    const int index = MDIChildCount();
    auto* child = new TMDIChild;
    MdiArea->addSubWindow(child);
    child->setWindowTitle(LiteralTitle(DisplayText(name)));
    const int spacing = child->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, child);
    child->setGeometry(DefaultChildRect(index, MdiArea->viewport()->rect(), spacing));
    PrepareSystemMenu(child);
    child->show();
    MdiArea->setActiveSubWindow(child);
    child->FieldName() = SelectedField;
    connect(child, &QObject::destroyed, this, &TMainForm::UpdateActions, Qt::QueuedConnection);
    return child;
}

// Loads the log as far as its directive and reads the field names, off this
// thread: the windows stay alive, and to the flow it is one call that
// returns or throws.
void TMainForm::LoadFieldNames(TMDIChild& child, const std::string& name) {
    varnoki::TProgress progress;
    child.SetProgress(&progress);
    {
        BusyCursor busy;
        Work->Run(
            QStringLiteral("読み込み中"), progress,
            [&child, &name] {
                child.LoadLog(name);
                child.ReadFieldNames();
                child.ReadLaterFieldNames();
            },
            &child);
    }
    child.SetProgress(nullptr);
}

// Offers the names in the chooser; true when it was closed with OK (which
// stored the choice in SelectedField). The window may be gone on return.
bool TMainForm::ChooseField(TMDIChild& child) {
    TRadioGroup::TItems& items = Form2->RadioGroup1->Items();
    items.Clear();
    // The first directive's names, then those later directives add. A log
    // can name any number of fields in its later directives; each is a
    // button, so the chooser offers the first few thousand of them.
    constexpr std::int64_t kMostNames = 4096;
    for (const varnoki::TStringList* names : {&child.FieldNames(), &child.AddedNames()}) {
        for (std::int64_t i = 0; i < names->Count() && items.Count() < kMostNames; ++i) {
            items.Add((*names)[i]);
        }
    }
    return Form2->exec() == 1;
}

// Counts the chosen field and sorts and prepares the rows, off this thread,
// then hands the rows to the window and gives its top row the focus.
void TMainForm::CountAndShow(TMDIChild& child) {
    child.FieldName() = SelectedField;
    BusyCursor busy;
    varnoki::TProgress counting;
    child.SetProgress(&counting);
    Work->Run(
        QStringLiteral("集計中"), counting,
        [&child] {
            child.CountRequests();
            child.PrepareGraphs();
        },
        &child);
    child.SetProgress(nullptr);
    child.ShowPreparedGraphs();
    // The rows came after the report was activated, so nothing in it has
    // the focus yet: the top row takes it, as activating a report gives it
    // to its first row (the main window passes it on once the chooser has
    // gone, however the chooser was closed).
    if (MdiArea->activeSubWindow() == &child) {
        if (TGraph* top = child.Graphs->RowWidget(0)) {
            top->Edit->setFocus(Qt::OtherFocusReason);
        }
    }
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

void TMainForm::FileClose1Execute() {
    if (TMDIChild* child = ActiveMDIChild()) {
        child->close();
    }
}

void TMainForm::EditCut1Execute() {
    // A read-only text box copies but keeps its text.
    if (QLineEdit* box = FocusedEdit()) {
        if (box->isReadOnly()) {
            box->copy();
        } else {
            box->cut();
        }
    }
}

void TMainForm::EditCopy1Execute() {
    if (QLineEdit* box = FocusedEdit()) {
        box->copy();
    }
}

void TMainForm::EditPaste1Execute() {
    if (QLineEdit* box = FocusedEdit(); box && !box->isReadOnly()) {
        box->paste();
    }
}

void TMainForm::FileExit1Execute() {
    close();
}

void TMainForm::HelpAbout1Execute() {
    AboutBox->exec();
}

void TMainForm::WMDropFiles(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        Guarded([this, &name] { OpenLogWindow(name); });
    }
}

void TMainForm::CascadeWindows() {
    CascadeSubWindows(MdiArea, ArrangeIcons());
}

void TMainForm::TileWindows(TileMode mode) {
    // The active window first, then the others from the top of the stack down.
    QList<QMdiSubWindow*> windows;
    bool iconic = false;
    const QList<QMdiSubWindow*> stack = StackedWindows(MdiArea);
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        QMdiSubWindow* window = *it;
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

void TMainForm::NextWindow() {
    const QList<QMdiSubWindow*> stack = StackedWindows(MdiArea);
    if (stack.size() < 2) {
        return;
    }
    // The window directly behind the active one comes to the top; the one
    // that was active goes to the bottom, so that repeating the key visits
    // every window in turn.
    QMdiSubWindow* active = stack.last();
    MdiArea->setActiveSubWindow(stack.at(stack.size() - 2));
    active->lower();
}

void TMainForm::PreviousWindow() {
    const QList<QMdiSubWindow*> stack = StackedWindows(MdiArea);
    if (stack.size() < 2) {
        return;
    }
    // The bottom window comes to the top: the inverse of NextWindow.
    MdiArea->setActiveSubWindow(stack.first());
}

// A report's system menu holds the platform's entries: restore, move, size,
// minimize, maximize, close (Ctrl+F4) and next (Ctrl+F6); Qt's own
// "stay on top" (the one checkable entry) is no part of it. The keys
// themselves are the frame's (eventFilter); the menu only names them.
void TMainForm::PrepareSystemMenu(QMdiSubWindow* window) {
    QMenu* menu = window->systemMenu();
    if (menu == nullptr) {
        return;
    }
    for (QAction* entry : menu->actions()) {
        if (entry->isCheckable()) {
            menu->removeAction(entry);
        } else if (entry->text() == QMdiSubWindow::tr("&Close")) {
            entry->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F4));
        }
    }
    menu->addSeparator();
    QAction* next = menu->addAction(QStringLiteral("次のウィンドウ(&T)"));
    next->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F6));
    connect(next, &QAction::triggered, this, &TMainForm::NextWindow);
}

// F10 works as a tap of Alt does: it enters the menu bar's keyboard mode, or
// leaves it. Qt's menu bar has no call for that mode; it is handed the tap it
// watches for (Alt offered as a shortcut, then Alt released) directly. A key
// event of the Alt key reports the Alt modifier flipped: pressed, it reads
// as held; released, as let go.
void TMainForm::TapAlt() {
    QObject* bar = menuBar();
    QKeyEvent press(QEvent::ShortcutOverride, Qt::Key_Alt, Qt::NoModifier);
    bar->eventFilter(this, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier);
    bar->eventFilter(this, &release);
}

bool TMainForm::InMenuMode() const {
    return QApplication::activePopupWidget() != nullptr || menuBar()->hasFocus();
}

QAction* TMainForm::ShortcutCommand(const QKeyEvent* key) const {
    const QKeyCombination pressed(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key()));
    // The menu's shortcuts first, then those of the commands on no menu.
    for (const bool onMenu : {true, false}) {
        for (const CommandRow& row : kCommands) {
            if (row.action != nullptr && (row.menu != nullptr) == onMenu &&
                row.shortcut == pressed) {
                return this->*row.action;
            }
        }
    }
    return nullptr;
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (!watched->isWidgetType()) {
        return QMainWindow::eventFilter(watched, event);
    }
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::FocusOut:
        // The menu bar takes the focus in its keyboard mode (Alt, F10, an
        // access key), and a text box drops its selection when it loses the
        // focus for any reason but a popup. Working the menus is no reason to
        // lose the selection the edit commands act on: the text box is told
        // the focus went to a popup, as it is when the menus are opened by
        // mouse.
        if (auto* focus = static_cast<QFocusEvent*>(event);
            focus->reason() == Qt::MenuBarFocusReason && qobject_cast<QLineEdit*>(widget) &&
            widget->window() == this) {
            QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
            QCoreApplication::sendEvent(widget, &popup);
            return true;
        }
        break;
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
        if (widget->window() == this && QApplication::activeModalWidget() == nullptr &&
            OfferKey(static_cast<QKeyEvent*>(event))) {
            return true;
        }
        break;
    case QEvent::StatusTip:
        // The menu bar sends a title's hint as soon as the mouse passes over
        // it; a title that is only hovered is not highlighted, so its hint
        // shows only once its menu opens or in keyboard mode.
        if (widget == menuBar() && !InMenuMode()) {
            statusBar()->clearMessage();
            return true;
        }
        break;
    case QEvent::Enter:
        // No control of this window has a hint of its own: resting over one
        // empties the hint line, unless the menus are being worked.
        if (widget->window() == this && widget != menuBar() && !InMenuMode()) {
            statusBar()->clearMessage();
        }
        break;
    case QEvent::Leave:
        // The window also sees a leave when a menu opens over it: only a
        // mouse that is off the window counts.
        if (widget == this && !InMenuMode() && !frameGeometry().contains(QCursor::pos())) {
            statusBar()->clearMessage();
        }
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

// A key offered to the main window before the focused control: the menu's
// shortcuts, then those of the commands on no menu, then the MDI frame's keys
// and F10. Returns whether the key is used up.
bool TMainForm::OfferKey(QKeyEvent* key) {
    const bool claim = key->type() == QEvent::ShortcutOverride;
    if (QAction* command = ShortcutCommand(key)) {
        if (claim) {
            // Claim the key so that it comes back here as a key press
            // instead of reaching the focused text box's own handling.
            key->accept();
            return true;
        }
        UpdateActions();
        if (command->isEnabled()) {
            command->trigger();
        }
        return true;
    }
    const MdiKey mdi = MdiKeyOf(key);
    // The frame's keys work while there is a report window to act on.
    if (mdi != MdiKey::None && ActiveMDIChild() != nullptr) {
        if (claim) {
            key->accept();
            return true;
        }
        switch (mdi) {
        case MdiKey::Close:
            ActiveMDIChild()->close();
            break;
        case MdiKey::Next:
            NextWindow();
            break;
        case MdiKey::Previous:
            PreviousWindow();
            break;
        case MdiKey::None:
            break;
        }
        return true;
    }
    if (IsMenuBarKey(key)) {
        if (claim) {
            key->accept();
            return true;
        }
        TapAlt();
        return true;
    }
    return false;
}

// Whether a drag holds local files is settled once, on entering: reading the
// names from another program takes a round trip each time.
void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
    dragHasFiles_ = !LocalFiles(event->mimeData()).empty();
    AcceptAsCopy(event, dragHasFiles_);
}

void TMainForm::dragMoveEvent(QDragMoveEvent* event) {
    AcceptAsCopy(event, dragHasFiles_);
}

void TMainForm::dropEvent(QDropEvent* event) {
    std::vector<std::string> names = LocalFiles(event->mimeData());
    dragHasFiles_ = false;
    if (!AcceptAsCopy(event, !names.empty())) {
        return;
    }
    // The names are opened once the drop has been answered, so that the
    // source is not kept waiting while the choosers run.
    QMetaObject::invokeMethod(
        this, [this, names = std::move(names)] { WMDropFiles(names); }, Qt::QueuedConnection);
}
