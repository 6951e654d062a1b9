// SPDX-License-Identifier: MIT
// The open flow's long steps on a worker thread: the windows keep working
// meanwhile, Esc stops the step and the window goes as on any failure, a log
// too large for the memory budget closes only its own window.
#include "BackgroundWork.h"
#include "source/Memory.h"
#include "ShellTestKit.h"

#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QProcess>
#include <QStyleOptionTitleBar>
#include <QTemporaryDir>
#include <QtTest>

#include <exception>

namespace {

// 200,000 distinct values: far more tally than a budget of a MiB holds.
QByteArray ManyValuesLog() {
    QByteArray log = "#Fields: cs-method cs-uri-stem\n";
    for (int i = 0; i < 200000; ++i) {
        log += "GET /v" + QByteArray::number(i) + "\n";
    }
    return log;
}

// Where the report window's style puts its close button.
QPoint CloseButtonCentre(const QMdiSubWindow* window) {
    QStyleOptionTitleBar option;
    option.initFrom(window);
    option.subControls = QStyle::SC_All;
    option.titleBarFlags = window->windowFlags();
    option.titleBarState = window->windowState();
    option.rect = QRect(0, 0, window->width(),
                        window->style()->pixelMetric(QStyle::PM_TitleBarHeight, &option));
    return window->style()
        ->subControlRect(QStyle::CC_TitleBar, &option, QStyle::SC_TitleBarCloseButton, window)
        .center();
}

// A log compressed by `tool` as 32 concatenated streams (gzip members,
// bzip2 and xz streams, zstd frames), each of 8 MiB of GET lines, the first
// with the directive before them: 256 MiB decoded from a small file.
QByteArray CompressedBomb(const QString& tool) {
    const QByteArray lines = QByteArray("GET /a\n").repeated((8 << 20) / 7);
    const auto compress = [&](const QByteArray& bytes) {
        QProcess process;
        process.start(tool, {"-c"});
        process.write(bytes);
        process.closeWriteChannel();
        process.waitForFinished(-1);
        return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray();
    };
    const QByteArray first = compress("#Fields: cs-method cs-uri-stem\n" + lines);
    const QByteArray next = compress(lines);
    if (first.isEmpty() || next.isEmpty()) {
        return {};
    }
    return first + next.repeated(31);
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
        QTest::addColumn<QString>("how");
        for (int step : {0, 1}) {
            const char* name = step == 0 ? "load" : "count";
            for (const char* how : {"Esc", "asked", "Ctrl+F4", "close box", "closed"}) {
                QTest::addRow("%s, %s", name, how) << step << QString(how);
            }
        }
    }
    // Esc, Ctrl+F4, the report's close box or any close of it stop the work
    // under way; the window then goes as after a failure, without a message.
    void stoppedWorkClosesTheWindow() {
        QFETCH(int, step);
        QFETCH(QString, how);
        int started = 0;
        QPointer<TMDIChild> running;
        const auto watch =
            connect(MainForm->Work, &TBackgroundWork::Started, this, [&](varnoki::TProgress* p) {
                if (started++ != step) {
                    return;
                }
                running = MainForm->ActiveMDIChild();
                if (how == "Esc" || how == "Ctrl+F4") {
                    const bool esc = how == "Esc";
                    QCoreApplication::postEvent(
                        MainForm, new QKeyEvent(QEvent::KeyPress, esc ? Qt::Key_Escape : Qt::Key_F4,
                                                esc ? Qt::NoModifier : Qt::ControlModifier));
                } else if (how == "asked") {
                    p->Cancel();
                } else if (how == "closed") {
                    QTimer::singleShot(0, running, [&] { running->close(); });
                } else {
                    // A move onto the close box, then a click on it.
                    const QPoint at = CloseButtonCentre(running);
                    for (const QEvent::Type type : {QEvent::MouseMove, QEvent::MouseButtonPress,
                                                    QEvent::MouseButtonRelease}) {
                        const bool move = type == QEvent::MouseMove;
                        QCoreApplication::postEvent(
                            running,
                            new QMouseEvent(type, at, running->mapToGlobal(at),
                                            move ? Qt::NoButton : Qt::LeftButton,
                                            type == QEvent::MouseButtonPress ? Qt::LeftButton
                                                                             : Qt::NoButton,
                                            Qt::NoModifier));
                    }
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
        QVERIFY(running.isNull());
        QCOMPARE(started, step + 1);
        QCOMPARE(driver.Handled(), step); // the chooser only before a count
        QCOMPARE(driver.Unexpected(), 0); // no message
        QVERIFY(!MainForm->Work->Running());
    }

    void compressedLoadStopsInTheDecoder_data() {
        QTest::addColumn<QString>("tool");
        for (const char* tool : {"gzip", "bzip2", "xz", "zstd"}) {
            QTest::newRow(tool) << QString(tool);
        }
    }
    // A compressed log reports the compressed bytes read, of the file's size,
    // and a load asked to stop stops inside the decoder: here before its
    // output could outgrow a budget that holds a quarter of it.
    void compressedLoadStopsInTheDecoder() {
        QFETCH(QString, tool);
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            QSKIP("the compressor is not installed");
        }
        const QByteArray bomb = CompressedBomb(tool);
        QVERIFY(!bomb.isEmpty());
        const QString name = WriteFile(dir_.filePath("bomb." + tool), bomb);
        TMDIChild child;
        varnoki::TProgress progress;
        progress.Cancel();
        child.SetProgress(&progress);
        varnoki::memory::SetCeiling(varnoki::memory::Drawn() + (std::size_t{64} << 20));
        QString thrown;
        try {
            child.LoadLog(QFile::encodeName(name).toStdString());
        } catch (const varnoki::ECancelled&) {
            thrown = "cancelled";
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        varnoki::memory::SetCeiling(0);
        child.SetProgress(nullptr);
        QCOMPARE(thrown, QString("cancelled"));
        QCOMPARE(progress.Total(), quint64(bomb.size()));
        QVERIFY(progress.Done() > 0);
        QVERIFY(progress.Done() < progress.Total());

        // Not asked to stop, the same log loads whole.
        varnoki::TProgress whole;
        child.SetProgress(&whole);
        child.LoadLog(QFile::encodeName(name).toStdString());
        child.ReadFieldNames();
        child.SetProgress(nullptr);
        QCOMPARE(child.FieldNames().Count(), std::int64_t{2});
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
