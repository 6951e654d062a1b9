// SPDX-License-Identifier: MIT
// The open dialog. The whole test runs with HOME and XDG_CONFIG_HOME in a
// folder of its own that must stay empty: the program writes nothing.
#include "ShellTestKit.h"

#include "OpenDialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QTreeView>

#include <cstdio>
#include <memory>

namespace {

QString gHome; // the empty folder HOME and XDG_CONFIG_HOME point at

QStringList Contents(const QString& path) {
    QStringList found;
    QDir dir(path);
    for (const QFileInfo& entry :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        found.append(entry.filePath());
        if (entry.isDir() && !entry.isSymLink()) {
            found.append(Contents(entry.filePath()));
        }
    }
    return found;
}

QLineEdit* NameBox(QWidget* dialog) {
    return dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

QAbstractItemView* CompletionList(QWidget* dialog) {
    QLineEdit* edit = NameBox(dialog);
    return edit && edit->completer() ? edit->completer()->popup() : nullptr;
}

// Types `text` into the name box and presses Enter, as the user does: the
// keys come one after the other, without the event loop running between
// them, as from a fast typist.
void Confirm(QWidget* dialog, const QString& text) {
    QLineEdit* edit = NameBox(dialog);
    QVERIFY(edit);
    edit->setFocus();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

// A folder of `count` empty files besides the log a.log; reading it takes
// the file model a while.
QString BigFolder(const QString& path, int count) {
    QDir().mkpath(path);
    for (int i = 0; i < count; ++i) {
        WriteFile(path + QStringLiteral("/f%1.txt").arg(i), {});
    }
    return WriteFile(path + "/a.log", SmallLog());
}

} // namespace

class OpenDialogTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        start_ = QDir::currentPath();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        forms_ = std::make_unique<Forms>();
    }
    void cleanup() {
        forms_.reset();
        // Confirming a name moved the current directory into the fixture.
        QDir::setCurrent(start_);
        dir_.reset();
    }

    void storesNothing();
    void nothingStaysOnScreen();
    void startsWithAnEmptyNameBox();
    void startsInTheLastFolder_data();
    void startsInTheLastFolder();
    void detailColumns();

private:
    QString start_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<Forms> forms_;
};

// Browsing into a folder, opening a file from it and cancelling the next
// dialog leave nothing behind, neither while the dialog lives nor when it is
// destroyed with the main window.
void OpenDialogTest::storesNothing() {
    QVERIFY(QDir().mkpath(dir_->filePath("logs")));
    WriteFile(dir_->filePath("logs/a.log"), SmallLog());
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        Confirm(dialog, dir_->filePath("logs"));
        QVERIFY(dialog->isVisible());
        Confirm(dialog, "a.log");
    });
    driver.Then(Cancel()); // the chooser
    MainForm->FileOpen1->trigger();
    driver.Then(Cancel());
    MainForm->FileOpen1->trigger();
    QCOMPARE(driver.Seen(), (QStringList{"OpenDialog", "Form2", "OpenDialog"}));
    QCOMPARE(Contents(gHome), QStringList());

    forms_.reset();
    QCOMPARE(Contents(gHome), QStringList());
}

// A name typed and confirmed at once, before its folder has been read: the
// completer updates its list when the folder has been read, after the
// dialog closed, and whatever asks it for its list then (complete(), as its
// folder-loaded handler does) must not bring the list up. Nor may anything
// in the next dialog before something is typed.
void OpenDialogTest::nothingStaysOnScreen() {
    const QString folder = dir_->filePath("big");
    const QString name = BigFolder(folder, 3000);
    QPointer<QCompleter> completer;
    QPointer<QFileSystemModel> files;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        completer = NameBox(dialog)->completer();
        files = dialog->findChild<QFileSystemModel*>();
        Confirm(dialog, name);
    });
    driver.Then(Cancel()); // the chooser
    MainForm->FileOpen1->trigger();
    QCOMPARE(driver.Seen(), (QStringList{"OpenDialog", "Form2"}));
    QVERIFY(completer && files);
    QTRY_VERIFY_WITH_TIMEOUT(files->rowCount(files->index(folder)) > 3000, 20000);
    QVERIFY(!completer->popup()->isVisible());
    completer->complete();
    QTest::qWait(50);
    QVERIFY(!completer->popup()->isVisible());

    bool shown = true;
    driver.Then([&](QWidget* dialog) {
        completer->complete();
        QTest::qWait(50);
        shown = completer->popup()->isVisible();
        Cancel()(dialog);
    });
    MainForm->FileOpen1->trigger();
    QCOMPARE(driver.Handled(), 3);
    QVERIFY(!shown);
    QVERIFY(!completer->popup()->isVisible());
}

// However the last dialog ended, the next one's name box is empty: what is
// typed is the whole name. Typing still completes.
void OpenDialogTest::startsWithAnEmptyNameBox() {
    WriteFile(dir_->filePath("a.log"), SmallLog());
    WriteFile(dir_->filePath("another.log"), SmallLog());
    QStringList boxes;
    bool completes = false;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        boxes.append(NameBox(dialog)->text());
        // With the list up when Enter is pressed.
        QLineEdit* edit = NameBox(dialog);
        edit->setFocus();
        QTest::keyClicks(edit, dir_->filePath("a"));
        QTRY_VERIFY(CompletionList(dialog)->isVisible());
        QTest::keyClicks(edit, ".log");
        QTest::keyClick(edit, Qt::Key_Return);
        if (dialog->isVisible()) {
            QTest::keyClick(edit, Qt::Key_Return);
        }
    });
    driver.Then(Cancel()); // the chooser
    driver.Then([&](QWidget* dialog) {
        boxes.append(NameBox(dialog)->text());
        NameBox(dialog)->setText("typed but cancelled");
        Cancel()(dialog);
    });
    driver.Then([&](QWidget* dialog) {
        boxes.append(NameBox(dialog)->text());
        QLineEdit* edit = NameBox(dialog);
        edit->setFocus();
        QTest::keyClicks(edit, dir_->filePath("an"));
        QTRY_VERIFY(CompletionList(dialog)->isVisible());
        completes = true;
        Cancel()(dialog);
    });
    MainForm->FileOpen1->trigger();
    MainForm->FileOpen1->trigger();
    MainForm->FileOpen1->trigger();
    QCOMPARE(driver.Seen(), (QStringList{"OpenDialog", "Form2", "OpenDialog", "OpenDialog"}));
    QCOMPARE(boxes, (QStringList{"", "", ""}));
    QVERIFY(completes);
}

// The next dialog starts in the folder of the last name confirmed, however
// it was given; a cancelled dialog changes nothing, and a name in a folder
// that does not exist leaves the dialog where it was.
void OpenDialogTest::startsInTheLastFolder_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("expected"); // relative to the fixture folder
    QTest::newRow("typed as a full path") << "full"
                                          << "two";
    QTest::newRow("browsed into, then its name") << "browse"
                                                 << "two";
    QTest::newRow("a new name in a folder") << "new"
                                            << "two";
    QTest::newRow("cancelled after browsing") << "cancel"
                                              << "one";
    QTest::newRow("a folder that does not exist") << "missing"
                                                  << "one";
}

void OpenDialogTest::startsInTheLastFolder() {
    QFETCH(QString, how);
    QFETCH(QString, expected);
    QVERIFY(QDir().mkpath(dir_->filePath("one")));
    QVERIFY(QDir().mkpath(dir_->filePath("two")));
    const QString first = WriteFile(dir_->filePath("one/1.log"), SmallLog());
    const QString second = WriteFile(dir_->filePath("two/2.log"), SmallLog());
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) { Confirm(dialog, first); });
    driver.Then(Cancel()); // the chooser
    driver.Then([&](QWidget* dialog) {
        QCOMPARE(qobject_cast<QFileDialog*>(dialog)->directory().absolutePath(),
                 dir_->filePath("one"));
        if (how == "full") {
            Confirm(dialog, second);
        } else if (how == "browse") {
            Confirm(dialog, dir_->filePath("two"));
            QVERIFY(dialog->isVisible());
            Confirm(dialog, "2.log");
        } else if (how == "new") {
            Confirm(dialog, dir_->filePath("two/new.log"));
        } else if (how == "cancel") {
            Confirm(dialog, dir_->filePath("two"));
            Cancel()(dialog);
        } else {
            Confirm(dialog, dir_->filePath("none/x.log"));
        }
    });
    if (how == "full" || how == "browse") {
        driver.Then(Cancel()); // the chooser
    }
    QString start;
    driver.Then([&](QWidget* dialog) {
        start = qobject_cast<QFileDialog*>(dialog)->directory().absolutePath();
        Cancel()(dialog);
    });
    for (int i = 0; i < 3; ++i) {
        MainForm->FileOpen1->trigger();
    }
    QCOMPARE(driver.Pending(), 0);
    QCOMPARE(driver.Unexpected(), 0);
    QCOMPARE(start, dir_->filePath(expected));
    CloseAllReports();
}

// Size, type and date fit their columns; the date is written as the
// Japanese write it when the translations are installed.
void OpenDialogTest::detailColumns() {
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_ja.qm")) {
        QSKIP("Qt's Japanese translations are not installed");
    }
    QVERIFY(InstallJapaneseTranslations(*qApp));
    const QString name = WriteFile(dir_->filePath("u_ex241220.log"), QByteArray(375808, 'x'));
    const QDateTime modified(QDate(2024, 12, 20), QTime(16, 8, 26));
    {
        QFile file(name);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    QDir::setCurrent(dir_->path());
    QString dateText;
    QList<int> widths;
    QList<int> needed;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        auto* open = qobject_cast<TOpenDialog*>(dialog);
        QVERIFY(open);
        QTreeView* view = open->DetailView();
        QVERIFY(view && view->isVisible());
        auto* files = qobject_cast<QFileSystemModel*>(view->model());
        QVERIFY(files);
        QTRY_VERIFY(files->index(name).isValid());
        const QModelIndex row = files->index(name);
        QTRY_COMPARE(files->size(row), qint64(375808));
        auto* dates = qobject_cast<TFileDateDelegate*>(view->itemDelegateForColumn(3));
        QVERIFY(dates);
        dateText = dates->Text(row.siblingAtColumn(3));
        for (int column = 1; column <= 3; ++column) {
            const int need =
                std::max(static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column),
                         view->header()->sectionSizeHint(column));
            // The header fits its sections to their contents in a layout
            // pass of its own, which a busy machine may run a little later.
            QTRY_VERIFY_WITH_TIMEOUT(view->header()->sectionSize(column) >= need, 5000);
            widths.append(view->header()->sectionSize(column));
            needed.append(need);
        }
    });
    MainForm->FileOpen1->trigger();
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(dateText,
             QLocale(QLocale::Japanese, QLocale::Japan).toString(modified, QLocale::ShortFormat));
    QVERIFY2(dateText.startsWith("2024/12/20"), qPrintable(dateText));
    QCOMPARE(widths.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(
            widths[i] >= needed[i],
            qPrintable(QString("column %1: %2 < %3").arg(i + 1).arg(widths[i]).arg(needed[i])));
    }
}

int main(int argc, char* argv[]) {
    // Before the application exists: Qt reads these once.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fputs("cannot make a home folder\n", stderr);
        return 1;
    }
    gHome = home.path();
    qputenv("HOME", QFile::encodeName(gHome));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(gHome));
    int status = 0;
    {
        QApplication app(argc, argv);
        OpenDialogTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    // And after the application is gone.
    const QStringList left = Contents(gHome);
    for (const QString& path : left) {
        std::fprintf(stderr, "FAIL: written at exit: %s\n", qPrintable(path));
    }
    return left.isEmpty() ? status : 1;
}

#include "opendialog_test.moc"
