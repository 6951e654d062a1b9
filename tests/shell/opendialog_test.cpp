// SPDX-License-Identifier: MIT
// The open dialog. The whole test runs with HOME and XDG_CONFIG_HOME in a
// folder of its own that must stay empty: the program writes nothing.
#include "ShellTestKit.h"

#include "OpenDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>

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

// Types `text` into the name box and presses Enter, as the user does.
void Confirm(QWidget* dialog, const QString& text) {
    QLineEdit* edit = NameBox(dialog);
    QVERIFY(edit);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

} // namespace

class OpenDialogTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        forms_ = std::make_unique<Forms>();
    }
    void cleanup() {
        forms_.reset();
        dir_.reset();
    }

    void storesNothing();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<Forms> forms_;
};

// Browsing into a folder, opening a file from it and cancelling the next
// dialog leave nothing behind, neither while the dialog lives nor when it is
// destroyed with the main window.
void OpenDialogTest::storesNothing() {
    QVERIFY(QDir().mkpath(dir_->filePath("logs")));
    const QString name = WriteFile(dir_->filePath("logs/a.log"), SmallLog());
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
