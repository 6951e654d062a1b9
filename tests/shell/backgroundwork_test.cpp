// SPDX-License-Identifier: MIT
// The open flow's long steps on a worker thread: the windows keep working
// meanwhile, Esc stops the step and the window goes as on any failure, a log
// too large for the memory budget closes only its own window.
#include "BackgroundWork.h"
#include "Memory.h"
#include "ShellTestKit.h"

#include <QKeyEvent>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// 200,000 distinct values: far more tally than a budget of a MiB holds.
QByteArray ManyValuesLog() {
    QByteArray log = "#Fields: cs-method cs-uri-stem\n";
    for (int i = 0; i < 200000; ++i) {
        log += "GET /v" + QByteArray::number(i) + "\n";
    }
    return log;
}

} // namespace

class BackgroundWorkTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
        QVERIFY(dir_.isValid());
        small_ = WriteFile(dir_.filePath("small.log"), SmallLog());
    }
    void cleanup() {
        varnoki::memory::SetCeiling(0);
        CloseAllReports();
    }

    void stoppedWorkClosesTheWindow_data() {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("byKey");
        QTest::newRow("load, Esc") << 0 << true;
        QTest::newRow("load, asked") << 0 << false;
        QTest::newRow("count, Esc") << 1 << true;
        QTest::newRow("count, asked") << 1 << false;
    }
    void stoppedWorkClosesTheWindow() {
        QFETCH(int, step);
        QFETCH(bool, byKey);
        int started = 0;
        const auto watch =
            connect(MainForm->Work, &TBackgroundWork::Started, this, [&](varnoki::TProgress* p) {
                if (started++ != step) {
                    return;
                }
                if (byKey) {
                    QCoreApplication::postEvent(
                        MainForm, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
                } else {
                    p->Cancel();
                }
            });
        ModalDriver driver;
        if (step == 1) {
            driver.Then(PickField(kSmallLogUriStem));
        }
        QPointer<TMDIChild> child = MainForm->OpenLogWindow(small_);
        disconnect(watch);
        FlushDeferredDeletes();
        QVERIFY(child.isNull());
        QCOMPARE(started, step + 1);
        QCOMPARE(driver.Handled(), step); // the chooser only before a count
        QCOMPARE(driver.Unexpected(), 0); // no message
        QVERIFY(!MainForm->Work->Running());
    }

    // While a step runs, the window's thread goes on handling events, but no
    // command reaches the main window.
    void windowsKeepWorkingDuringWork() {
        bool handledDuringWork = false;
        const auto watch =
            connect(MainForm->Work, &TBackgroundWork::Started, this, [&](varnoki::TProgress*) {
                QTimer::singleShot(0, this, [&] { handledDuringWork = MainForm->Work->Running(); });
                QCoreApplication::postEvent(
                    MainForm, new QKeyEvent(QEvent::KeyPress, Qt::Key_O, Qt::ControlModifier));
            });
        ModalDriver driver;
        driver.Then(PickField(kSmallLogUriStem));
        QPointer<TMDIChild> child = MainForm->OpenLogWindow(small_);
        disconnect(watch);
        QVERIFY(handledDuringWork);
        QVERIFY(!child.isNull());
        QCOMPARE(RowTexts(child), (QStringList{"/a(2)", "/b(1)"}));
        QCOMPARE(driver.Seen(), QStringList{"Form2"}); // Ctrl+O opened no dialog
        QCOMPARE(driver.Unexpected(), 0);
    }

    // A log whose tally does not fit closes its own window silently; the
    // reports opened before it stay as they were.
    void logTooLargeClosesOnlyItsWindow() {
        ModalDriver driver;
        driver.Then(PickField(kSmallLogUriStem));
        QPointer<TMDIChild> first = MainForm->OpenLogWindow(small_);
        QVERIFY(!first.isNull());
        const QString big = WriteFile(dir_.filePath("big.log"), ManyValuesLog());
        varnoki::memory::SetCeiling(varnoki::memory::Drawn() + (std::size_t{1} << 20));
        driver.Then(PickField(1));
        QPointer<TMDIChild> second = MainForm->OpenLogWindow(big);
        varnoki::memory::SetCeiling(0);
        FlushDeferredDeletes();
        QVERIFY(second.isNull());
        QVERIFY(!first.isNull());
        QCOMPARE(RowTexts(first), (QStringList{"/a(2)", "/b(1)"}));
        QCOMPARE(first->StatusText(), QStringLiteral("cs-uri-stem( total:3)"));
        QCOMPARE(driver.Handled(), 2);
        QCOMPARE(driver.Unexpected(), 0);
    }

    void progressText_data() {
        QTest::addColumn<quint64>("done");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<QString>("text");
        QTest::newRow("known size")
            << quint64(512) * 1048576 << quint64(2048) * 1048576
            << QStringLiteral("集計中: 512 MB / 2,048 MB (25%)  Esc で中止");
        QTest::newRow("unknown size")
            << quint64(3) * 1048576 << quint64(0) << QStringLiteral("集計中: 3 MB  Esc で中止");
        QTest::newRow("past the total")
            << quint64(5) << quint64(4) << QStringLiteral("集計中: 0 MB / 0 MB (100%)  Esc で中止");
    }
    void progressText() {
        QFETCH(quint64, done);
        QFETCH(quint64, total);
        QFETCH(QString, text);
        varnoki::TProgress progress;
        progress.Restart(total);
        progress.Add(done);
        QCOMPARE(TBackgroundWork::ProgressText(QStringLiteral("集計中"), progress), text);
    }

private:
    Forms forms_;
    QTemporaryDir dir_;
    QString small_;
};

QTEST_MAIN(BackgroundWorkTest)
#include "backgroundwork_test.moc"
