// SPDX-License-Identifier: MIT
// Names from outside the program (file names, the field names of a log) stay
// inert text wherever the shell shows them: the report window's title, the
// window list, the chooser and a failure report. A dropped name opens the file
// its bytes name, whatever they are.
#include "ShellTestKit.h"

#include "DisplayText.h"

#include <QDropEvent>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A FIFO that nothing may open for reading: a reader would block the GUI
// thread until a writer came. A watcher thread lets every reader go at once
// (it opens the FIFO for writing and closes it again, which hands the reader
// an end of file) and counts it, so a fault shows as a count, not as a hang.
class FifoTrap {
public:
    explicit FifoTrap(const QString& path) : path_(QFile::encodeName(path)) {
        made_ = ::mkfifo(path_.constData(), 0600) == 0;
        watcher_ = std::thread([this] {
            while (!stop_) {
                const int fd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    ++readers_;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~FifoTrap() {
        stop_ = true;
        watcher_.join();
    }
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

    bool Made() const { return made_; }
    int Readers() const { return readers_; }

private:
    QByteArray path_;
    bool made_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> readers_{0};
    std::thread watcher_;
};

// Writes a file whose name is the bytes `name`, which need not be UTF-8.
bool WriteRawName(const QByteArray& name, const QByteArray& bytes) {
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, bytes.constData(), bytes.size()) == bytes.size();
    return ::close(fd) == 0 && written;
}

// The text a window's title shows: Qt turns "[*][*]" into "[*]" and drops a
// lone "[*]" (QWidget's title rules, which the title bars follow).
QString ShownTitle(const QWidget* window) {
    return window->windowTitle().replace("[*][*]", "[*]");
}

// The report windows' entries in the Window menu, as it shows them.
QStringList WindowListTexts() {
    emit MainForm->Window1->aboutToShow();
    QStringList texts;
    for (QAction* action : MainForm->Window1->actions()) {
        if (action->objectName().isEmpty() && !action->isSeparator()) {
            texts.append(action->text());
        }
    }
    return texts;
}

void SendUriList(const QByteArray& uriList) {
    QMimeData mime;
    mime.setData("text/uri-list", uriList);
    const QPointF at = MainForm->MdiArea->geometry().center();
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(MainForm, &enter);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(MainForm, &drop);
    QVERIFY(enter.isAccepted());
    QVERIFY(drop.isAccepted());
}

} // namespace

class PlainTextTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        forms_ = std::make_unique<Forms>();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        fifo_ = std::make_unique<FifoTrap>(dir_->filePath("fifo"));
        QVERIFY(fifo_->Made());
    }
    void cleanup() {
        forms_.reset();
        FlushDeferredDeletes();
        // Nothing may have read the FIFO: no text was taken for markup.
        QCOMPARE(fifo_->Readers(), 0);
        fifo_.reset();
        dir_.reset();
    }

    void fileNames_data();
    void fileNames();
    void fieldNamesInTheChooser();
    void failureReport();
    void droppedNameBytes_data();
    void droppedNameBytes();

private:
    std::unique_ptr<Forms> forms_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<FifoTrap> fifo_;
};

void PlainTextTest::fileNames_data() {
    // The name of the log under the test's folder; "DIR" stands for that
    // folder. A "/" in a name makes folders, which the test creates.
    QTest::addColumn<QString>("name");
    QTest::newRow("bold") << "<b>x</b>";
    QTest::newRow("picture from a file") << "<img src=DIR/picture.png>";
    QTest::newRow("picture from a FIFO") << "<img src=DIR/fifo>";
    QTest::newRow("link") << "<a href=DIR/picture.png>x</a>";
    QTest::newRow("modified mark") << "a[*]b.log";
    QTest::newRow("two modified marks") << "[*][*]";
    QTest::newRow("three modified marks") << "x[*][*][*].log";
    QTest::newRow("ampersand") << "a&b.log";
}

// The report window's title and its entry in the window list show the file
// name literally; the log is analysed as any other.
void PlainTextTest::fileNames() {
    QFETCH(QString, name);
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QVERIFY(picture.save(dir_->filePath("picture.png")));
    const QString path = dir_->path() + '/' + QString(name).replace("DIR", dir_->path());
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    WriteFile(path, SmallLog());

    ModalDriver driver;
    driver.Then(PickField(kSmallLogUriStem));
    QPointer<TMDIChild> child = MainForm->OpenLogWindow(path);
    QCOMPARE(driver.Handled(), 1);
    QVERIFY(child);
    QCOMPARE(RowTexts(child), (QStringList{"/a(2)", "/b(1)"}));
    QCOMPARE(ShownTitle(child), path);
    QCOMPARE(WindowListTexts(), QStringList{"&1 " + QString(path).replace("&", "&&")});

    // Maximized, the report's title joins the main window's, which the
    // window system shows.
    child->showMaximized();
    QCoreApplication::processEvents();
    QVERIFY(MainForm->windowHandle()->title().endsWith(" - [" + path + "]"));
}

// The chooser lists field names as they are: no markup, no access keys.
void PlainTextTest::fieldNamesInTheChooser() {
    const QStringList names = {"<b>x</b>", "<img\tsrc=" + dir_->filePath("fifo") + ">",
                               "<a\thref=x>y</a>", "a&b", "cs-uri-stem"};
    const QString log =
        WriteFile(dir_->filePath("fields.log"),
                  "#Fields: date cs-method " + names.join(' ').toUtf8() + "\n2024 GET 1 2 3 4 5\n");
    QStringList shown;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        TRadioGroup* group = Form2->RadioGroup1;
        for (int i = 2; i < group->Items().Count(); ++i) {
            // A button's "&&" shows as one "&".
            shown.append(group->Button(i)->text().replace("&&", "&"));
        }
        Cancel()(dialog);
    });
    MainForm->OpenLogWindow(log);
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(shown, names);
}

// A failure that reaches the platform's report shows its text as it is.
void PlainTextTest::failureReport() {
    const QString text = "<b>x</b><img src=" + dir_->filePath("fifo") + ">";
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY(box);
        shown = box->text();
        format = box->textFormat();
        box->accept();
    });
    MainForm->ReportFailure(text);
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(shown, text);
}

void PlainTextTest::droppedNameBytes_data() {
    QTest::addColumn<QByteArray>("name");     // the file's name in the test's folder
    QTest::addColumn<QByteArray>("prefix");   // what goes before the path in the URI
    QTest::addColumn<bool>("percentEncoded"); // false: the path's bytes as they are
    QTest::newRow("Shift-JIS") << QByteArray("\x83\x8d\x83\x4f.log") << QByteArray("file://")
                               << true;
    QTest::newRow("neither UTF-8 nor Shift-JIS")
        << QByteArray("\xff\xfe\x80.log") << QByteArray("file://") << true;
    QTest::newRow("UTF-8") << QString("日本語.log").toUtf8() << QByteArray("file://") << true;
    QTest::newRow("percent sign, space, hash, question mark")
        << QByteArray("100% #1?.log") << QByteArray("file://") << true;
    QTest::newRow("localhost") << QByteArray("\x83\x8d.log") << QByteArray("file://localhost")
                               << true;
    QTest::newRow("one slash") << QByteArray("\x83\x8d.log") << QByteArray("file:") << true;
    QTest::newRow("UTF-8 unencoded")
        << QString("ログ.log").toUtf8() << QByteArray("FILE://") << false;
}

// The dropped uri-list names a file by bytes; the file opens and is analysed,
// and its title shows the name decoded for display. Comment lines and URIs
// that name no file of this machine are passed over.
void PlainTextTest::droppedNameBytes() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, prefix);
    QFETCH(bool, percentEncoded);
    const QByteArray path = QFile::encodeName(dir_->path()) + '/' + name;
    QVERIFY(WriteRawName(path, SmallLog()));
    // QTemporaryDir cannot remove a name that is not UTF-8.
    const auto removeFile = qScopeGuard([&] { ::unlink(path.constData()); });
    const QByteArray uri = prefix + (percentEncoded ? path.toPercentEncoding("/") : path);

    ModalDriver driver;
    driver.Then(PickField(kSmallLogUriStem));
    SendUriList("# dropped by a test\r\nhttps://example.com/x.log\r\nfile://elsewhere" + path +
                "\r\n" + uri + "\r\n");
    QTRY_COMPARE(driver.Handled(), 1);
    QCOMPARE(driver.Unexpected(), 0);
    QCOMPARE(MainForm->MDIChildCount(), 1);
    TMDIChild* child = MainForm->ActiveMDIChild();
    QVERIFY(child);
    QCOMPARE(RowTexts(child), (QStringList{"/a(2)", "/b(1)"}));
    QCOMPARE(ShownTitle(child), DisplayText(path.toStdString()));
}

QTEST_MAIN(PlainTextTest)
#include "plaintext_test.moc"
