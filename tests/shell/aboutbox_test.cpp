// SPDX-License-Identifier: MIT
// The About box.
#include "ShellTestKit.h"

#include <QFrame>
#include <QLabel>
#include <QScreen>

#include <memory>

// Checks the About box's look, the result of each way to close it, and its repeated showing by the
// Help command. exec() blocks until the box closes, so whatever must happen while it is open is
// queued on a ModalDriver first and runs from that driver's timer. Each test function and data row
// gets freshly made forms.
class AboutBoxTest : public QObject {
    Q_OBJECT

private slots:
    void init() { forms_ = std::make_unique<Forms>(); }
    // Runs even after a failed check. Without the reset, the next init() would build new forms
    // before the old ones are destroyed.
    void cleanup() { forms_.reset(); }

    void looks();
    void results_data();
    void results();
    void shownByTheHelpCommand();

private:
    std::unique_ptr<Forms> forms_;
};

void AboutBoxTest::looks() {
    QCOMPARE(AboutBox->windowTitle(), QString("バージョン情報"));
    QCOMPARE(AboutBox->size(), QSize(298, 218));
    QCOMPARE(AboutBox->minimumSize(), AboutBox->maximumSize());
    QCOMPARE(AboutBox->Panel1->geometry(), QRect(8, 8, 281, 161));
    QCOMPARE(AboutBox->Panel1->frameShadow(), QFrame::Sunken);
    QCOMPARE(AboutBox->ProgramIcon->geometry(), QRect(8, 8, 65, 57));
    QVERIFY(AboutBox->ProgramIcon->pixmap().isNull());
    QVERIFY(AboutBox->ProgramIcon->text().isEmpty());
    QCOMPARE(AboutBox->ProductName->text(), QString("VARNOKI"));
    QCOMPARE(AboutBox->ProductName->pos(), QPoint(88, 16));
    QCOMPARE(AboutBox->Version->text(), QString("Version 1.0"));
    QCOMPARE(AboutBox->Version->pos(), QPoint(88, 40));
    QCOMPARE(AboutBox->Copyright->text(), QString("Copyright (C) 2026 The VARNOKI authors"));
    QCOMPARE(AboutBox->Copyright->pos(), QPoint(8, 80));
    QCOMPARE(AboutBox->Comments->text(), QString("Comments"));
    QCOMPARE(AboutBox->Comments->pos(), QPoint(8, 104));
    QVERIFY(AboutBox->Comments->wordWrap());
    // Labels fit their text.
    for (QLabel* label : {AboutBox->ProductName, AboutBox->Version, AboutBox->Copyright}) {
        QCOMPARE(label->size(), label->sizeHint());
    }
    QCOMPARE(AboutBox->OKButton->geometry(), QRect(120, 178, 65, 33));
    QCOMPARE(AboutBox->OKButton->text(), QString("OK"));
    QVERIFY(AboutBox->OKButton->isDefault());

    // Centred on the screen, the focus on OK.
    ModalDriver driver;
    QPoint centre;
    QWidget* focus = nullptr;
    // Focus and frame position have to be read while the box is up. The action leaves it open, so
    // the driver rejects it afterwards and exec() returns.
    driver.Then([&](QWidget* dialog) {
        centre = dialog->frameGeometry().center();
        focus = QApplication::focusWidget();
    });
    AboutBox->exec();
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(focus, AboutBox->OKButton);
    // Integer centres round, so a pixel of difference on each axis is accepted: 1 + 1 = 2.
    QVERIFY((centre - AboutBox->screen()->geometry().center()).manhattanLength() <= 2);
}

// 1 is QDialog::Accepted; 2 is neither that nor Rejected (0), so leaving by the close box stays
// distinguishable.
void AboutBoxTest::results_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::newRow("Enter") << "enter" << 1;
    QTest::newRow("Space") << "space" << 1;
    QTest::newRow("click on OK") << "click" << 1;
    QTest::newRow("close box") << "close" << 2;
    QTest::newRow("Esc does nothing, then OK") << "esc" << 1;
}

void AboutBoxTest::results() {
    QFETCH(QString, how);
    QFETCH(int, result);
    ModalDriver driver;
    driver.Then([how](QWidget* dialog) {
        QWidget* focus = QApplication::focusWidget();
        if (how == "enter") {
            // Enter presses the default button from anywhere.
            QTest::keyClick(dialog, Qt::Key_Return);
        } else if (how == "space") {
            // Space presses only the focused button, so this row also depends on OK having the
            // focus.
            QTest::keyClick(focus, Qt::Key_Space);
        } else if (how == "click") {
            QTest::mouseClick(AboutBox->OKButton, Qt::LeftButton);
        } else if (how == "close") {
            dialog->close();
        } else {
            QTest::keyClick(focus, Qt::Key_Escape);
            // Lets a close that was merely posted take effect before the check. The driver's timer
            // fires meanwhile, but running_ makes Poll() return early.
            QTest::qWait(20);
            // A failure here leaves only the lambda; the driver then closes the box, so exec()
            // still returns.
            QVERIFY(dialog->isVisible());
            AboutBox->OKButton->click();
        }
    });
    QCOMPARE(AboutBox->exec(), result);
    QCOMPARE(driver.Handled(), 1);
}

// "バージョン情報(&A)..." shows the box; the main window behaves the same
// whichever way it was closed.
void AboutBoxTest::shownByTheHelpCommand() {
    ModalDriver driver;
    driver.Then([](QWidget* dialog) { dialog->close(); });
    driver.Then([](QWidget*) { AboutBox->OKButton->click(); });
    MainForm->HelpAbout1->trigger();
    MainForm->HelpAbout1->trigger();
    QCOMPARE(driver.Seen(), (QStringList{"AboutBox", "AboutBox"}));
    QVERIFY(MainForm->isEnabled());
    QVERIFY(!AboutBox->isVisible());
}

QTEST_MAIN(AboutBoxTest)
#include "aboutbox_test.moc"
