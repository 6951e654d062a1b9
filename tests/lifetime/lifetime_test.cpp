// SPDX-License-Identifier: MIT
// Report windows come and go by the thousand: through the open flow and
// closed by the user, cancelled in the chooser, or closed by a failed load.
// Memory must come back, and closing things at awkward moments must be safe.
#include "source/Memory.h"
#include "ShellTestKit.h"

#include <QAction>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Resident memory of this process in KiB.
long ResidentKiB() {
    return static_cast<long>(varnoki::memory::ProcessStatusBytes("VmRSS:") / 1024);
}

// A log with `n` distinct values, so each report holds some rows.
QByteArray LogWithValues(int n) {
    QByteArray log = "#Fields: date time c-ip cs-method cs-uri-stem sc-status\r\n";
    for (int i = 0; i < n; ++i) {
        log += "2024-01-01 00:00:00 10.0.0.1 GET /page" + QByteArray::number(i % 97) + " 200\r\n";
    }
    return log;
}

} // namespace

class LifetimeTest : public QObject {
    Q_OBJECT

private slots:
    void init() { forms_ = std::make_unique<Forms>(); }
    void cleanup() {
        CloseAllReports();
        forms_.reset();
    }

    // 1,000 windows through the three ways a report window ends.
    void thousandWindowsGiveTheirMemoryBack() {
        QTemporaryDir dir;
        const QString good = WriteFile(dir.filePath("good.log"), LogWithValues(2000));
        const QString empty = WriteFile(dir.filePath("empty.log"), "");
        ModalDriver driver;

        auto round = [&](int i) {
            switch (i % 3) {
            case 0: { // analysed, then closed with the Close command
                driver.Then(PickField(kSmallLogUriStem));
                QPointer<TMDIChild> child = MainForm->OpenLogWindow(good);
                QVERIFY(child);
                QCOMPARE(child->Graphs->RowCount(), 97);
                MainForm->UpdateActions();
                MainForm->FileClose1->trigger();
                break;
            }
            case 1: // the chooser is cancelled
                driver.Then(Cancel());
                MainForm->OpenLogWindow(good);
                break;
            default: // the load fails: an empty file has no lines
                MainForm->OpenLogWindow(empty);
                break;
            }
            FlushDeferredDeletes();
            QCOMPARE(MainForm->MdiArea->subWindowList().size(), 0);
        };

        // Warm up first: caches, fonts and the allocator's pools settle.
        for (int i = 0; i < 60; ++i) {
            round(i);
        }
        const long before = ResidentKiB();
        for (int i = 0; i < 1000; ++i) {
            round(i);
            if (QTest::currentTestFailed()) {
                return;
            }
        }
        const long after = ResidentKiB();
        std::printf("resident memory: %ld KiB before, %ld KiB after 1000 windows\n", before, after);
        QCOMPARE(driver.Unexpected(), 0);
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer holds freed memory back in its quarantine;
        // there its leak check at exit speaks instead.
        return;
#endif
        QVERIFY2(after <= before + before / 10, "resident memory grew by more than 10 %");
    }

    // Fifty names in one drop: fifty windows, one chooser each, in order.
    void dropOfFiftyFiles() {
        QTemporaryDir dir;
        QStringList names;
        ModalDriver driver;
        for (int i = 0; i < 50; ++i) {
            names.append(WriteFile(dir.filePath(QStringLiteral("log%1.log").arg(i)), SmallLog()));
            driver.Then(PickField(kSmallLogUriStem));
        }
        MainForm->WMDropFiles(NameBytes(names));
        const QList<TMDIChild*> children = MainForm->MDIChildren();
        QCOMPARE(children.size(), 50);
        QCOMPARE(driver.Handled(), 50);
        for (TMDIChild* child : children) {
            QCOMPARE(child->StatusText(), QStringLiteral("cs-uri-stem( total:3)"));
        }
    }

    // While the chooser for the second name of a drop is up, every report
    // window is closed; the flow goes on with the third name.
    void closeEverythingDuringAChooser() {
        QTemporaryDir dir;
        const QStringList names = {WriteFile(dir.filePath("a.log"), SmallLog()),
                                   WriteFile(dir.filePath("b.log"), SmallLog()),
                                   WriteFile(dir.filePath("c.log"), SmallLog())};
        ModalDriver driver;
        driver.Then(PickField(kSmallLogUriStem))
            .Then([](QWidget* dialog) {
                for (QMdiSubWindow* window : MainForm->MdiArea->subWindowList()) {
                    window->close();
                }
                FlushDeferredDeletes();
                PickField(kSmallLogUriStem)(dialog);
            })
            .Then(PickField(kSmallLogUriStem));
        MainForm->WMDropFiles(NameBytes(names));
        FlushDeferredDeletes();
        const QList<TMDIChild*> children = MainForm->MDIChildren();
        QCOMPARE(children.size(), 1);
        QCOMPARE(children.front()->windowTitle(), names[2]);
        QCOMPARE(driver.Handled(), 3);
    }

    // Exit with report windows open ends without a question.
    void exitWithWindowsOpen() {
        QTemporaryDir dir;
        const QString log = WriteFile(dir.filePath("x.log"), SmallLog());
        ModalDriver driver;
        for (int i = 0; i < 3; ++i) {
            driver.Then(PickField(kSmallLogUriStem));
            MainForm->OpenLogWindow(log);
        }
        QCOMPARE(MainForm->MDIChildCount(), 3);
        MainForm->FileExit1Execute();
        QVERIFY(!MainForm->isVisible());
        QCOMPARE(driver.Unexpected(), 0);
    }

private:
    std::unique_ptr<Forms> forms_;
};

QTEST_MAIN(LifetimeTest)
#include "lifetime_test.moc"
