// SPDX-License-Identifier: MIT
// The open flow and its three ways in: the open dialog, dropped files and
// "New".
#include "ShellTestKit.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLibraryInfo>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {

// How a row of openFlow() deals with the chooser. None queues no handler, so driver.Unexpected()
// must stay 0; Cancel dismisses it; Pick checks cs-uri-stem and confirms. The value passes through
// the data table as an int, because the "answer" column is declared as one.
enum class Answer { None, Cancel, Pick };

// Another process that holds `path` open for writing until destroyed.
class Writer {
public:
    // Forks a child that opens the file and reports the result as one byte through a pipe. The
    // parent blocks in read() until that byte comes, so Opened() is settled when the constructor
    // returns. The name is encoded before the fork, which leaves the child with nothing but plain
    // system calls to make.
    explicit Writer(const QString& path) {
        const QByteArray name = QFile::encodeName(path);
        int ready[2];
        // On this early return pid_ is still -1 and opened_ still false, so the destructor has
        // nothing to do.
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        // The child must not leave this block: if it returned, a second process would go on
        // running the tests. pause() comes back after a handled signal, hence the loop around it.
        if (pid_ == 0) {
            const int fd = ::open(name.constData(), O_WRONLY);
            const char ok = fd >= 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char ok = '0';
        // The parent has closed its own write end by now, so a child that dies before writing
        // gives end of file here instead of a read that blocks for good. After a failed fork, pid_
        // is -1 and read() is not called at all.
        opened_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    // The child waits forever, so it has to be killed. waitpid() then reaps it, and after that its
    // descriptor on the file is closed too.
    ~Writer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and wait for the same pid a second time, when the system may already have
    // given that number to another process.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    bool Opened() const { return opened_; }

private:
    // Stays -1 when the pipe fails and becomes -1 when the fork fails. The pid_ > 0 test in the
    // destructor matters: kill() with -1 signals every process the caller is allowed to signal.
    pid_t pid_ = -1;
    bool opened_ = false;
};

// Whether this system tells that a file is open for writing elsewhere: it
// does through read leases, which need the file's owner or CAP_LEASE.
bool LeasesWork(const QString& path) {
    // Opened read-only because a read lease is granted only on such a descriptor. The probe has to
    // run before a Writer exists: with the file open for writing the lease would be refused, and
    // that would look like a system without leases.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool granted = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    // Given back at once, since an open for writing has to wait while another process holds a
    // lease on the file.
    if (granted) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    ::close(fd);
    return granted;
}

// Sends the drag-enter and the drop straight to the main window, at the centre of its MDI area,
// and reads the answer off the events. The mime data lives on this stack frame, so anything the
// window takes up later must have been copied out of it while the event was handled.
void SendDrop(const QList<QUrl>& urls, const QString& text = {}) {
    QMimeData mime;
    // An empty argument is left out altogether, so the mime data lacks that format instead of
    // carrying an empty entry for it. The text below is treated alike.
    if (!urls.isEmpty()) {
        mime.setUrls(urls);
    }
    if (!text.isEmpty()) {
        mime.setText(text);
    }
    const QPointF at = MainForm->MdiArea->geometry().center();
    // Copy and move are both on offer, so the offer alone does not force the copy that is checked
    // further down.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(MainForm, &enter);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(MainForm, &drop);
    // A drop is taken as a copy or not at all.
    QCOMPARE(enter.isAccepted(), drop.isAccepted());
    if (drop.isAccepted()) {
        QCOMPARE(drop.dropAction(), Qt::CopyAction);
    }
}

} // namespace

// Tests of the way from a file name to a report window. A dialog is modal and blocks the call that
// opens it, so handlers are queued on a ModalDriver beforehand; they run inside that call and pass
// what they saw to locals captured by reference. Once the call is back, Handled() and Unexpected()
// tell which dialogs came up. init() and cleanup() run around each test function and each data
// row, so rows share neither forms nor files.
class OpenFlowTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        forms_ = std::make_unique<Forms>();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        // Saved because newCommand() sets the current directory to the fixture folder, and
        // confirming a name in the open dialog moves it there as well.
        previousDir_ = QDir::currentPath();
    }
    void cleanup() {
        // Goes first, since dir_.reset() deletes the folder: a process standing in a deleted
        // folder has no valid current path for the next init() to save.
        QDir::setCurrent(previousDir_);
        forms_.reset();
        // Widgets that the closing forms leave to deleteLater() are freed here, within the test
        // they belong to and while its folder still exists.
        FlushDeferredDeletes();
        dir_.reset();
    }

    void openFlow_data();
    void openFlow();
    void focusAfterChooser_data();
    void focusAfterChooser();
    void fieldNamesKeepTheirBytes();
    void laterDirectivesAddChoosableFields_data();
    void laterDirectivesAddChoosableFields();
    void accessLogOpensWithW3CNames_data();
    void accessLogOpensWithW3CNames();
    void newCommand_data();
    void newCommand();
    void dropsOpenEachFileInTurn();
    void droppedCompressedLogShowsThePlainBars();
    void dropsWithoutLocalFilesAreIgnored_data();
    void dropsWithoutLocalFilesAreIgnored();
    void openDialog();
    void dialogTextsInJapanese();
    void shortcutsWhileReportActive();

private:
    std::unique_ptr<Forms> forms_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString previousDir_;
};

// "chooser" tells whether the field chooser comes up, "stays" whether the report window is still
// open afterwards. "rows" and "status" are compared just for windows that stay; in the other rows
// they are fillers.
void OpenFlowTest::openFlow_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("chooser");
    QTest::addColumn<bool>("stays");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("status");

    const auto none = int(Answer::None);
    const auto cancel = int(Answer::Cancel);
    const auto pick = int(Answer::Pick);
    // In this row and the next two the name is no regular file, and the window stays open without
    // bars. An empty file, three rows down, closes its window instead.
    QTest::newRow("missing name") << "missing" << none << false << true << QStringList() << "";
    QTest::newRow("directory") << "directory" << none << false << true << QStringList() << "";
    QTest::newRow("FIFO") << "fifo" << none << false << true << QStringList() << "";
    QTest::newRow("empty file") << "empty" << none << false << false << QStringList() << "";
    QTest::newRow("no #Fields: directive")
        << "nofields" << cancel << true << false << QStringList() << "";
    // The directive gives the chooser names to offer, and one is picked, but there is no line to
    // count, so the window closes even after OK.
    QTest::newRow("header lines only") << "headers" << pick << true << false << QStringList() << "";
    QTest::newRow("held open for writing")
        << "writer" << none << false << false << QStringList() << "";
    QTest::newRow("chooser cancelled") << "log" << cancel << true << false << QStringList() << "";
    // A row text is the value with its count in brackets, the larger count first. The total in the
    // status is their sum: 2 + 1 = 3.
    QTest::newRow("OK") << "log" << pick << true << true << QStringList{"/a(2)", "/b(1)"}
                        << "cs-uri-stem( total:3)";
}

void OpenFlowTest::openFlow() {
    QFETCH(QString, kind);
    QFETCH(int, answer);
    QFETCH(bool, chooser);
    QFETCH(bool, stays);
    QFETCH(QStringList, rows);
    QFETCH(QString, status);

    // The fixture is named after its kind. "missing" matches no branch below, so nothing is
    // created under that name.
    QString name = dir_->filePath(kind);
    std::unique_ptr<Writer> writer;
    if (kind == "directory") {
        QVERIFY(QDir(dir_->path()).mkdir(kind));
    } else if (kind == "fifo") {
        // Nobody opens the other end of this FIFO. A plain blocking open for reading would hang on
        // it, so the test also depends on the open flow coming back.
        QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    } else if (kind == "empty") {
        WriteFile(name, {});
    } else if (kind == "nofields") {
        WriteFile(name, "2024-01-01 00:00:00 10.0.0.1 GET /a 200\n");
    } else if (kind == "headers") {
        WriteFile(name, "#Software: test\n#Fields: date time cs-method cs-uri-stem\n");
    } else if (kind == "writer") {
        WriteFile(name, SmallLog());
        if (!LeasesWork(name)) {
            QSKIP("this system cannot tell whether a file is open for writing");
        }
        // Held by a pointer declared outside this branch, so the other process keeps the file open
        // until the end of the test, past OpenLogWindow().
        writer = std::make_unique<Writer>(name);
        QVERIFY(writer->Opened());
    } else if (kind == "log") {
        WriteFile(name, SmallLog());
    }

    // A marker no log offers as a field. Finding it afterwards shows that a flow without a
    // confirmed choice left the selection alone.
    MainForm->SelectedField = "before";
    QPointer<TMDIChild> during;
    QStringList items;
    ModalDriver driver;
    if (answer != int(Answer::None)) {
        driver.Then([&, answer](QWidget* dialog) {
            // The report window is on screen, active and titled while the
            // user chooses; the refilled chooser has nothing checked.
            during = MainForm->ActiveMDIChild();
            QCOMPARE(dialog, static_cast<QWidget*>(Form2));
            for (int i = 0; i < Form2->RadioGroup1->Items().Count(); ++i) {
                items.append(QString::fromStdString(Form2->RadioGroup1->Items()[i]));
            }
            QCOMPARE(Form2->RadioGroup1->ItemIndex(), -1);
            QVERIFY(!Form2->Button1->isEnabled());
            if (answer == int(Answer::Pick)) {
                // indexOf() gives -1 for a name that is not listed, so the index is checked before
                // it is used to pick.
                const int field = static_cast<int>(items.indexOf("cs-uri-stem"));
                QVERIFY(field >= 0);
                PickField(field)(dialog);
            } else {
                Cancel()(dialog);
            }
        });
    }

    // The call returns after the chooser has been answered. A QPointer holds the result because a
    // window that does not stay is deleted later, and the pointer then turns null.
    QPointer<TMDIChild> child = MainForm->OpenLogWindow(name);
    // The sum counts the choosers that came up, expected or not, so a surplus one shows even in
    // rows that queued no handler.
    QCOMPARE(driver.Handled() + driver.Unexpected(), chooser ? 1 : 0);
    QCOMPARE(driver.Unexpected(), 0);
    if (chooser) {
        QVERIFY(during);
        QCOMPARE(during->windowTitle(), name);
        // Without a directive the chooser still comes up but lists nothing. No name can be
        // checked, which is why this row answers with Cancel.
        if (kind == "nofields") {
            QCOMPARE(items, QStringList());
        } else if (kind == "log") {
            QCOMPARE(items, (QStringList{"date", "time", "c-ip", "cs-method", "cs-uri-stem",
                                         "sc-status"}));
        }
    }

    if (!stays) {
        // Closed at once, freed by the deferred delete; nothing else is shown.
        QVERIFY(!child || child->isHidden());
        QCOMPARE(MainForm->MDIChildCount(), 0);
        // Closing just schedules the deletion. Once it has been run, both pointers must be null,
        // the returned one and the one taken while the chooser was up.
        FlushDeferredDeletes();
        QVERIFY(!child);
        QVERIFY(!during);
        // Not checked for the "headers only" row, where a field was picked before the window
        // closed.
        if (answer == int(Answer::Cancel)) {
            QCOMPARE(MainForm->SelectedField, std::string("before"));
        }
        return;
    }
    QVERIFY(child);
    // Run for a window that stays as well: had a deletion been scheduled for it by mistake, child
    // would be null on the next line.
    FlushDeferredDeletes();
    QVERIFY(child);
    QVERIFY(child->isVisible());
    QCOMPARE(MainForm->MDIChildCount(), 1);
    QCOMPARE(MainForm->ActiveMDIChild(), child.data());
    QCOMPARE(child->windowTitle(), name);
    QCOMPARE(RowTexts(child), rows);
    QCOMPARE(child->StatusText(), status);
    // For the missing name, the directory and the FIFO no chooser came up, so the window and the
    // main form both still carry "before".
    const std::string field = answer == int(Answer::Pick) ? "cs-uri-stem" : "before";
    QCOMPARE(child->FieldName(), field);
    QCOMPARE(MainForm->SelectedField, field);
}

void OpenFlowTest::focusAfterChooser_data() {
    QTest::addColumn<QString>("way"); // how the chooser is confirmed
    QTest::newRow("mouse") << "mouse";
    QTest::newRow("Enter on OK") << "enter";
    QTest::newRow("Space on OK") << "space";
}

// Once the chooser is confirmed, however, the report's top row has the focus.
void OpenFlowTest::focusAfterChooser() {
    QFETCH(QString, way);
    const QString name = WriteFile(dir_->filePath("small.log"), SmallLog());
    ModalDriver driver;
    driver.Then([&](QWidget*) {
        if (way == "mouse") {
            ClickItem(Form2->RadioGroup1, kSmallLogUriStem);
            QTest::mouseClick(Form2->Button1, Qt::LeftButton);
            return;
        }
        // The first name has the focus: Down to the next checks it, and so
        // on to cs-uri-stem; Tab to OK.
        QWidget* focus = QApplication::focusWidget();
        // The focus moves along with the check, so the widget to send the next key to is looked up
        // again after every press. From index 0, four presses reach cs-uri-stem at index 4: date,
        // time, c-ip, cs-method, cs-uri-stem.
        for (int i = 0; i < kSmallLogUriStem; ++i) {
            QTest::keyClick(focus, Qt::Key_Down);
            focus = QApplication::focusWidget();
        }
        QCOMPARE(Form2->RadioGroup1->ItemIndex(), kSmallLogUriStem);
        QTest::keyClick(focus, Qt::Key_Tab);
        // A disabled button cannot take the focus, so this also shows that checking a name has
        // enabled OK.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form2->Button1));
        QTest::keyClick(Form2->Button1, way == "enter" ? Qt::Key_Return : Qt::Key_Space);
    });
    QPointer<TMDIChild> child = MainForm->OpenLogWindow(name);
    QCOMPARE(driver.Handled(), 1);
    QVERIFY(child);
    QCOMPARE(RowTexts(child), (QStringList{"/a(2)", "/b(1)"}));
    // The widget the main window gives the focus to when the desktop
    // activates it again, once the chooser has gone.
    QCOMPARE(MainForm->focusWidget(), static_cast<QWidget*>(child->Graphs->RowWidget(0)->Edit));
    // QApplication::focusWidget() is null while no window of the program is active, hence the
    // activation and the wait. The check above needs neither, as a window remembers its own focus
    // widget.
    MainForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(MainForm));
    QTRY_COMPARE(QApplication::focusWidget(),
                 static_cast<QWidget*>(child->Graphs->RowWidget(0)->Edit));
}

// Field names are bytes: a name that is not UTF-8 comes back from the chooser
// exactly as the log spells it.
void OpenFlowTest::fieldNamesKeepTheirBytes() {
    // 0xFF occurs nowhere in UTF-8 and 0x81 cannot start a character, so decoding this name to a
    // QString and encoding it again would not give the same bytes. The comparisons below are
    // therefore made on std::string.
    const QByteArray odd("c-\xff\x81ip");
    const QString name = WriteFile(dir_->filePath("bytes.log"),
                                   "#Fields: date cs-method " + odd + "\n2024 GET 1\n2024 GET 1\n");
    ModalDriver driver;
    // Index 2 is the odd name, third in the directive. Both lines hold 1 in that column, which
    // gives the single row "1(2)".
    driver.Then(PickField(2));
    QPointer<TMDIChild> child = MainForm->OpenLogWindow(name);
    QCOMPARE(driver.Handled(), 1);
    QVERIFY(child);
    QCOMPARE(MainForm->SelectedField, odd.toStdString());
    QCOMPARE(child->FieldName(), odd.toStdString());
    QCOMPARE(RowTexts(child), QStringList{"1(2)"});
}

// A log whose server restarted with more fields: the chooser offers the
// field the second directive adds, and each line is read by the directive
// above it.
void OpenFlowTest::laterDirectivesAddChoosableFields_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("status");
    // The lines under the second directive name b.example three times, but one of them is the
    // POST, which is not counted: 2 + 1 = 3. The two lines above that directive have no cs-host
    // and add nothing.
    QTest::newRow("added field") << "cs-host" << QStringList{"b.example(2)", "a.example(1)"}
                                 << "cs-host( total:3)";
    // cs-uri-stem is the third column at first and the fourth later. /a counts 1 + 2 and /b 1 + 1,
    // which makes 5; /c is missing because its line is the POST. Read by the first directive, the
    // later lines would yield their methods instead.
    QTest::newRow("field that moved")
        << "cs-uri-stem" << QStringList{"/a(3)", "/b(2)"} << "cs-uri-stem( total:5)";
}

void OpenFlowTest::laterDirectivesAddChoosableFields() {
    QFETCH(QString, field);
    QFETCH(QStringList, rows);
    QFETCH(QString, status);
    const QString name = WriteFile(dir_->filePath("restarted.log"),
                                   "#Software: test\r\n"
                                   "#Fields: date cs-method cs-uri-stem\r\n"
                                   "2024 GET /a\r\n"
                                   "2024 GET /b\r\n"
                                   "#Software: test\r\n"
                                   "#Fields: date cs-host cs-method cs-uri-stem\r\n"
                                   "2024 b.example GET /a\r\n"
                                   "2024 a.example GET /b\r\n"
                                   "2024 b.example POST /c\r\n"
                                   "2024 b.example GET /a\r\n");
    QStringList items;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        for (int i = 0; i < Form2->RadioGroup1->Items().Count(); ++i) {
            items.append(QString::fromStdString(Form2->RadioGroup1->Items()[i]));
        }
        const int index = static_cast<int>(items.indexOf(field));
        QVERIFY(index >= 0);
        PickField(index)(dialog);
    });
    QPointer<TMDIChild> child = MainForm->OpenLogWindow(name);
    QCOMPARE(driver.Handled(), 1);
    // The names of the first directive keep their order, and a later directive appends what is
    // new. So cs-host comes last although it stands second in its own directive, and repeated
    // names are listed once.
    QCOMPARE(items, (QStringList{"date", "cs-method", "cs-uri-stem", "cs-host"}));
    QVERIFY(child);
    QCOMPARE(RowTexts(child), rows);
    QCOMPARE(child->StatusText(), status);
}

void OpenFlowTest::accessLogOpensWithW3CNames_data() {
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("status");

    // Seven parts of a Common line become eleven fields: the timestamp splits into date and time,
    // and the request into method, stem, query and version.
    const QStringList common = {"c-ip",        "x-ident",      "cs-username", "date",
                                "time",        "cs-method",    "cs-uri-stem", "cs-uri-query",
                                "cs-version",  "sc-status",    "sc-bytes"};
    const QStringList combined = common + QStringList{"cs(Referer)", "cs(User-Agent)"};
    // In UTC the first line falls on 2023-12-31 at 23:30, the second on 2024-01-01 at 00:30, and
    // the third stays on 2023-12-31. The last line has "-" for its request, so it has no method
    // and is left out of each total.
    const QByteArray apache =
        "203.0.113.7 - - [01/Jan/2024:00:30:00 +0100] \"GET /a?x=1 HTTP/1.1\" 200 512 \"-\" "
        "\"Mozilla/5.0 \\\"x\\\"\"\r\n"
        "2001:db8::1 - - [31/Dec/2023:23:30:00 -0100] \"GET /b HTTP/1.1\" 404 - \"-\" \"curl\"\r\n"
        "203.0.113.7 - - [31/Dec/2023:23:59:00 +0000] \"GET /a HTTP/1.1\" 200 9 \"-\" "
        "\"Mozilla/5.0 \\\"x\\\"\"\r\n"
        "203.0.113.8 - - [31/Dec/2023:23:59:00 +0000] \"-\" 400 0 \"-\" \"-\"\r\n";
    // The query has a field of its own, so "/a?x=1" and "/a" fall together under /a.
    QTest::newRow("Combined, by cs-uri-stem")
        << apache << combined << "cs-uri-stem" << QStringList{"/a(2)", "/b(1)"}
        << "cs-uri-stem( total:3)";
    QTest::newRow("Combined, by date in UTC")
        << apache << combined << "date" << QStringList{"2023-12-31(2)", "2024-01-01(1)"}
        << "date( total:3)";
    // The log writes the inner quotes as \", while the row shows them without the backslash.
    QTest::newRow("Combined, by cs(User-Agent)")
        << apache << combined << "cs(User-Agent)"
        << QStringList{"Mozilla/5.0 \"x\"(2)", "curl(1)"} << "cs(User-Agent)( total:3)";
    // The lines lack the two quoted parts at the end, so the chooser must list the eleven common
    // names without cs(Referer) and cs(User-Agent).
    QTest::newRow("Common, by c-ip")
        << QByteArray("::1 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 1\n"
                      "::1 - - [10/Oct/2000:13:55:37 -0700] \"GET /x HTTP/1.0\" 200 1\n")
        << common << "c-ip" << QStringList{"::1(2)"} << "c-ip( total:2)";
}

// An Apache or nginx log opens like a W3C log: the chooser lists the W3C
// names of its fields, and the report counts by the one picked.
void OpenFlowTest::accessLogOpensWithW3CNames() {
    QFETCH(QByteArray, log);
    QFETCH(QStringList, names);
    QFETCH(QString, field);
    QFETCH(QStringList, rows);
    QFETCH(QString, status);
    const QString name = WriteFile(dir_->filePath("access.log"), log);
    QStringList items;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        for (int i = 0; i < Form2->RadioGroup1->Items().Count(); ++i) {
            items.append(QString::fromStdString(Form2->RadioGroup1->Items()[i]));
        }
        // The index is taken from the expected names, not the listed ones; it picks the intended
        // field because the two lists are compared for equality below.
        PickField(static_cast<int>(names.indexOf(field)))(dialog);
    });
    QPointer<TMDIChild> child = MainForm->OpenLogWindow(name);
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(items, names);
    QVERIFY(child);
    QCOMPARE(child->FieldName(), field.toStdString());
    QCOMPARE(RowTexts(child), rows);
    QCOMPARE(child->StatusText(), status);
}

// "nonameFile" puts a real log under the name that the new window will get. It matters just after
// a file has been opened, when there is a field to confirm.
void OpenFlowTest::newCommand_data() {
    QTest::addColumn<bool>("fileFirst");
    QTest::addColumn<bool>("nonameFile");
    QTest::newRow("before any file") << false << false;
    QTest::newRow("after a file") << true << false;
    QTest::newRow("after a file, NONAME2 in the current directory") << true << true;
}

void OpenFlowTest::newCommand() {
    QFETCH(bool, fileFirst);
    QFETCH(bool, nonameFile);
    // NONAME2 is a name without a folder, so the current directory decides whether a file is found
    // under it.
    QVERIFY(QDir::setCurrent(dir_->path()));
    if (nonameFile) {
        WriteFile(dir_->filePath("NONAME2"), SmallLog());
    }

    if (!fileFirst) {
        // The chooser lists nothing and OK stays disabled; cancel does nothing.
        ModalDriver driver;
        driver.Then([](QWidget* dialog) {
            QCOMPARE(Form2->RadioGroup1->Items().Count(), 0);
            QVERIFY(!Form2->Button1->isEnabled());
            Cancel()(dialog);
        });
        MainForm->FileNew1Execute();
        QCOMPARE(driver.Handled(), 1);
        QCOMPARE(MainForm->MDIChildCount(), 0);
        QCOMPARE(MainForm->SelectedField, std::string());
        return;
    }

    const QString log = WriteFile(dir_->filePath("first.log"), SmallLog());
    {
        // The inner scope ends this driver before the next one is made, so the counts checked
        // below belong to FileNew1Execute() alone.
        ModalDriver driver;
        driver.Then(PickField(kSmallLogUriStem));
        MainForm->OpenLogWindow(log);
        QCOMPARE(driver.Handled(), 1);
    }
    ModalDriver driver;
    // The chooser comes as it was left: same names, cs-uri-stem checked, OK
    // enabled at once.
    driver.Then([](QWidget*) {
        QCOMPARE(Form2->RadioGroup1->Items().Count(), 6);
        QCOMPARE(Form2->RadioGroup1->ItemIndex(), kSmallLogUriStem);
        QVERIFY(Form2->RadioGroup1->Button(kSmallLogUriStem)->isChecked());
        QVERIFY(Form2->Button1->isEnabled());
        // OK is clicked without picking anything: the check left over from first.log serves as the
        // choice.
        Form2->Button1->click();
    });
    // When NONAME2 exists it goes through the open flow like any log and brings up a second
    // chooser, refilled from that file. That makes two handled dialogs instead of one.
    if (nonameFile) {
        driver.Then(PickField(kSmallLogUriStem));
    }
    MainForm->FileNew1Execute();
    QCOMPARE(driver.Handled(), nonameFile ? 2 : 1);
    QCOMPARE(driver.Unexpected(), 0);
    QCOMPARE(MainForm->MDIChildCount(), 2);
    TMDIChild* noname = MainForm->ActiveMDIChild();
    QVERIFY(noname);
    QCOMPARE(noname->windowTitle(), QString("NONAME2"));
    // Without the file the window stays open and empty, as in the "missing name" row of
    // openFlow().
    QCOMPARE(RowTexts(noname), nonameFile ? QStringList({"/a(2)", "/b(1)"}) : QStringList());
}

// Three dropped files: three report windows and three choosers, one after
// the other in the drop's order. A name longer than 255 characters is used
// whole; a non-local URL among them is passed over.
void OpenFlowTest::dropsOpenEachFileInTurn() {
    QString deep = dir_->path();
    for (int i = 0; i < 3; ++i) {
        // Three nested folders of 100 characters, named with d, e and f. No single name goes past
        // the usual limit of 255, yet the slashes and names alone add 303 characters to the path.
        deep += '/' + QString(100, QChar('d' + i));
        QVERIFY(QDir().mkpath(deep));
    }
    const QStringList names = {
        WriteFile(dir_->filePath("one.log"), SmallLog()),
        WriteFile(deep + "/two.log", SmallLog()),
        WriteFile(dir_->filePath("three.log"), SmallLog()),
    };
    QVERIFY(names[1].size() > 300);

    QStringList titlesAtChooser;
    ModalDriver driver;
    for (int i = 0; i < 3; ++i) {
        // The title is added before the count is compared, so the two must agree at every chooser:
        // at the second one, two titles and two report windows.
        driver.Then([&](QWidget* dialog) {
            titlesAtChooser.append(MainForm->ActiveMDIChild()->windowTitle());
            // The windows of the earlier names are done by now.
            QCOMPARE(MainForm->MDIChildCount(), int(titlesAtChooser.size()));
            PickField(kSmallLogUriStem)(dialog);
        });
    }
    SendDrop({QUrl::fromLocalFile(names[0]), QUrl("https://example.com/x.log"),
              QUrl::fromLocalFile(names[1]), QUrl::fromLocalFile(names[2])});
    // The names are taken up once the drop has been answered.
    QCOMPARE(driver.Handled(), 0);
    // Waiting runs the event loop, and that is what lets the dropped names be opened. Four URLs
    // were sent but three choosers are expected, as the web address brings none.
    QTRY_COMPARE_WITH_TIMEOUT(driver.Handled(), 3, 30000);
    QCOMPARE(driver.Unexpected(), 0);
    QCOMPARE(titlesAtChooser, names);

    QStringList titles;
    for (TMDIChild* child : MainForm->MDIChildren()) {
        titles.append(child->windowTitle());
        QCOMPARE(RowTexts(child), (QStringList{"/a(2)", "/b(1)"}));
    }
    QCOMPARE(titles, names);
}

// A dropped .gz shows the same bars and status as the plain log.
void OpenFlowTest::droppedCompressedLogShowsThePlainBars() {
    const QString plain = WriteFile(dir_->filePath("u_ex.log"), SmallLog());
    // -k keeps the plain file, which is dropped alongside the compressed one. execute() returns
    // the exit code, or a negative value when gzip cannot be started or crashes.
    QVERIFY(QProcess::execute("gzip", {"-k", plain}) == 0);
    ModalDriver driver;
    // The same index serves both choosers, so the compressed log must offer its fields in the same
    // order as the plain one.
    driver.Then(PickField(kSmallLogUriStem)).Then(PickField(kSmallLogUriStem));
    SendDrop({QUrl::fromLocalFile(plain), QUrl::fromLocalFile(plain + ".gz")});
    QTRY_COMPARE_WITH_TIMEOUT(driver.Handled(), 2, 30000);
    QCOMPARE(driver.Unexpected(), 0);
    const QList<TMDIChild*> reports = MainForm->MDIChildren();
    QCOMPARE(reports.size(), 2);
    QCOMPARE(RowTexts(reports[1]), RowTexts(reports[0]));
    // Compared with fixed texts as well, because two reports that were both empty would pass the
    // comparison above.
    QCOMPARE(RowTexts(reports[1]), (QStringList{"/a(2)", "/b(1)"}));
    QCOMPARE(reports[1]->StatusText(), reports[0]->StatusText());
}

void OpenFlowTest::dropsWithoutLocalFilesAreIgnored_data() {
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QString>("text");
    QTest::newRow("web URL") << QList<QUrl>{QUrl("https://example.com/access.log")} << "";
    // Text that looks like a path is still text: it carries no URL, so nothing may be opened.
    QTest::newRow("plain text") << QList<QUrl>() << "/var/log/access.log";
}

void OpenFlowTest::dropsWithoutLocalFilesAreIgnored() {
    QFETCH(QList<QUrl>, urls);
    QFETCH(QString, text);
    ModalDriver driver;
    SendDrop(urls, text);
    // Dropped names are taken up after the drop event has returned. The event loop has to run for
    // a moment before the absence of a window means anything.
    QTest::qWait(50);
    QCOMPARE(driver.Unexpected(), 0);
    QCOMPARE(MainForm->MDIChildCount(), 0);
}

// "開く(&O)...": the dialog labels its one filter "すべてのファイル(*.*)" and
// shows every file, names without a dot included; the confirmed name goes
// through the open flow and its folder becomes the current directory.
void OpenFlowTest::openDialog() {
    const QString name = WriteFile(dir_->filePath("access_log"), SmallLog());
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        QVERIFY(files);
        // The handler reaches into the dialog through the object names of Qt's own child widgets,
        // and a native dialog would not have them.
        QVERIFY(files->testOption(QFileDialog::DontUseNativeDialog));
        auto* filter = files->findChild<QComboBox*>("fileTypeCombo");
        QVERIFY(filter);
        QCOMPARE(filter->count(), 1);
        QCOMPARE(filter->currentText(), QString("すべてのファイル(*.*)"));
        auto* model = files->findChild<QFileSystemModel*>();
        QVERIFY(model);
        // The label reads *.* but the pattern behind it has to be *, since *.* demands a dot and
        // access_log has none.
        QCOMPARE(model->nameFilters(), QStringList{"*"});
        QVERIFY(QDir::match(model->nameFilters(), "access_log"));
        auto* edit = files->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(edit);
        edit->setText(name);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    driver.Then(PickField(kSmallLogUriStem));
    MainForm->FileOpen1->trigger();
    // trigger() returns after both modal dialogs have finished, first the open dialog and then the
    // chooser, so the results can be read at once.
    QCOMPARE(driver.Handled(), 2);
    QCOMPARE(driver.Seen(), (QStringList{"OpenDialog", "Form2"}));
    TMDIChild* child = MainForm->ActiveMDIChild();
    QVERIFY(child);
    QCOMPARE(child->windowTitle(), name);
    QCOMPARE(RowTexts(child), (QStringList{"/a(2)", "/b(1)"}));
    // currentPath() gives the path with symbolic links resolved, and the temporary folder may be
    // reached through one, so the canonical path is compared.
    QCOMPARE(QDir::currentPath(), QDir(dir_->path()).canonicalPath());

    // A cancelled dialog does nothing.
    driver.Then(Cancel());
    MainForm->FileOpen1->trigger();
    // The driver is the one used above, so its count goes on from 2.
    QCOMPARE(driver.Handled(), 3);
    QCOMPARE(MainForm->MDIChildCount(), 1);
}

// Qt's own texts in the open dialog come in Japanese, like the program's.
void OpenFlowTest::dialogTextsInJapanese() {
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_ja.qm")) {
        QSKIP("Qt's Japanese translations are not installed");
    }
    QVERIFY(InstallJapaneseTranslations(*qApp));
    QString label;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
        QVERIFY(buttons);
        label = buttons->button(QDialogButtonBox::Cancel)->text();
    });
    MainForm->FileOpen1->trigger();
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(label, QCoreApplication::translate("QPlatformTheme", "Cancel"));
    // If no translation were loaded, both sides of the comparison above would read "Cancel" and
    // agree. This check rules that out.
    QVERIFY(label != "Cancel");
    QVERIFY(label.contains(QString::fromUtf8("キャンセル")));
}

// Ctrl+O and Ctrl+N reach their commands from inside a report window (its
// row text box has the focus); while a dialog is up they do nothing.
void OpenFlowTest::shortcutsWhileReportActive() {
    const QString name = WriteFile(dir_->filePath("a.log"), SmallLog());
    {
        ModalDriver driver;
        driver.Then(PickField(kSmallLogUriStem));
        MainForm->OpenLogWindow(name);
    }
    MainForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(MainForm));
    TMDIChild* child = MainForm->ActiveMDIChild();
    QVERIFY(child);
    QLineEdit* box = child->Graphs->RowWidget(0)->Edit;
    box->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(box));

    // Ctrl+O and Ctrl+N are each pressed three times in this test: in the open dialog, in the
    // chooser and in the report's text box. Just the presses in the text box may trigger the
    // actions, so both spies must end at 1.
    QSignalSpy opens(MainForm->FileOpen1, &QAction::triggered);
    QSignalSpy news(MainForm->FileNew1, &QAction::triggered);
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        QCOMPARE(dialog->objectName(), QString("OpenDialog"));
        // Keys in a dialog stay there.
        QWidget* inside = QApplication::focusWidget() ? QApplication::focusWidget() : dialog;
        QTest::keyClick(inside, Qt::Key_N, Qt::ControlModifier);
        QTest::keyClick(inside, Qt::Key_O, Qt::ControlModifier);
        // Still the same modal widget, so neither key has opened another dialog on top of it.
        QCOMPARE(QApplication::activeModalWidget(), dialog);
        Cancel()(dialog);
    });
    // Answers the chooser that Ctrl+N brings up. It comes second because the Ctrl+O key click
    // below does not return before the open dialog has been cancelled.
    driver.Then([&](QWidget* dialog) {
        QCOMPARE(dialog, static_cast<QWidget*>(Form2));
        QTest::keyClick(Form2, Qt::Key_N, Qt::ControlModifier);
        QTest::keyClick(Form2, Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(QApplication::activeModalWidget(), dialog);
        Cancel()(dialog);
    });
    QTest::keyClick(box, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(driver.Handled(), 2);
    QCOMPARE(driver.Unexpected(), 0);
    QCOMPARE(opens.count(), 1);
    QCOMPARE(news.count(), 1);
    // Both dialogs were cancelled, so the report opened at the start is still the only one.
    QCOMPARE(MainForm->MDIChildCount(), 1);
}

// Supplies a main() that creates the QApplication and runs the private slots, taking a slot named
// X_data() as the table for X(). Slots are found through the meta-object, and since the class is
// declared in a .cpp, its moc output has to be included below.
QTEST_MAIN(OpenFlowTest)
#include "openflow_test.moc"
