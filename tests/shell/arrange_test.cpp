// SPDX-License-Identifier: MIT
// Where windows go: cascaded report windows, dialogs centred by their frames.
#include "ShellTestKit.h"

#include "Tiling.h"

#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

class ArrangeTest : public QObject {
    Q_OBJECT

private slots:
    void cascadeRects_data();
    void cascadeRects();
    void cascadeReports();
    void centredClientRect_data();
    void centredClientRect();
    void dialogsCentredByTheirFrames();
};

// 1 to 12 windows in workspaces from roomy to smaller than a usable report,
// a title bar of 20 px. For each workspace, worked out by hand: the size of
// every window and after how many places the stagger starts again at the top
// left (steps + 1, the steps a third of the height holds, fewer when the
// minimum of 480 x 240 would not fit).
void ArrangeTest::cascadeRects_data() {
    QTest::addColumn<QRect>("area");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<QRect>>("expected");
    struct Workspace {
        const char* name;
        QRect area;
        QSize size;
        int places;
    };
    const Workspace workspaces[] = {
        {"960 x 700", QRect(0, 0, 960, 700), QSize(740, 480), 12},        // 11 steps
        {"1600 x 1000", QRect(0, 0, 1600, 1000), QSize(1280, 680), 17},   // 16 steps
        {"640 x 400", QRect(0, 0, 640, 400), QSize(520, 280), 7},         // 6 steps
        {"500 x 300, narrow", QRect(0, 0, 500, 300), QSize(480, 280), 2}, // the width allows 1
        {"400 x 200, below the minimum", QRect(0, 0, 400, 200), QSize(400, 200), 1},
        {"960 x 700 below a 10 px offset", QRect(10, 10, 960, 700), QSize(740, 480), 12},
    };
    for (const Workspace& w : workspaces) {
        for (int count = 1; count <= 12; ++count) {
            QList<QRect> expected;
            for (int i = 0; i < count; ++i) {
                const int offset = 20 * (i % w.places);
                expected.append(QRect(w.area.topLeft() + QPoint(offset, offset), w.size));
            }
            QTest::addRow("%s, %d", w.name, count) << w.area << count << expected;
        }
    }
}

void ArrangeTest::cascadeRects() {
    QFETCH(QRect, area);
    QFETCH(int, count);
    QFETCH(QList<QRect>, expected);
    const QList<QRect> places = CascadeRects(count, area, 20, kCascadeMinimum);
    QCOMPARE(places, expected);
    for (const QRect& place : places) {
        QVERIFY(area.contains(place));
    }
}

// "重ねて表示(&C)" on real report windows: every one keeps a usable size (the
// one the rule gives for the workspace), the stacking order stays and the
// active window ends on top in the last place; the active one, maximized,
// is restored first; a minimized one stays an icon at the bottom, and the
// others keep clear of it.
void ArrangeTest::cascadeReports() {
    Forms forms;
    MainForm->resize(1000, 800);
    QTest::qWait(1);
    QTemporaryDir dir;
    for (int i = 0; i < 5; ++i) {
        MainForm->OpenLogWindow(dir.filePath(QString("report%1").arg(i)));
    }
    QList<TMDIChild*> children = MainForm->MDIChildren();
    QCOMPARE(children.size(), 5);
    children[4]->showMinimized();
    MainForm->MdiArea->setActiveSubWindow(children[1]);
    MainForm->MdiArea->setActiveSubWindow(children[2]);
    children[2]->showMaximized();
    QList<QMdiSubWindow*> stacking;
    for (QMdiSubWindow* window : MainForm->MdiArea->subWindowList(QMdiArea::StackingOrder)) {
        if (window != children[4] && window != children[2]) {
            stacking.append(window);
        }
    }
    stacking.append(children[2]);

    MainForm->WindowCascade1->trigger();
    QVERIFY(children[4]->isMinimized());
    const QRect viewport = MainForm->MdiArea->viewport()->rect();
    QCOMPARE(children[4]->geometry().bottom(), viewport.bottom());
    QRect area = viewport;
    area.setBottom(children[4]->geometry().top() - 1);
    const int spacing =
        children[0]->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, children[0]);
    const QList<QRect> places = CascadeRects(4, area, spacing, kCascadeMinimum);
    QVERIFY(places[0].width() >= kCascadeMinimum.width());
    QVERIFY(places[0].height() >= kCascadeMinimum.height());
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(stacking[i]->geometry(), places[i]);
    }
    QVERIFY(!children[2]->isMaximized());
    QCOMPARE(MainForm->ActiveMDIChild(), children[2]);
    QList<QMdiSubWindow*> after = MainForm->MdiArea->subWindowList(QMdiArea::StackingOrder);
    after.removeOne(children[4]);
    QCOMPARE(after, stacking);
}

void ArrangeTest::centredClientRect_data() {
    QTest::addColumn<QRect>("over");
    QTest::addColumn<QSize>("client");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("keepIn");
    QTest::addColumn<QRect>("expected");
    const QRect screen(0, 0, 1000, 800);
    const QMargins none;
    const QMargins titled(4, 24, 4, 4); // title bar and border: 308 x 228 around 300 x 200
    const QSize client(300, 200);
    QTest::newRow("no frame: the client centred")
        << screen << client << none << QRect() << QRect(350, 300, 300, 200);
    QTest::newRow("title bar: the client lower by half of it, the frame centred")
        << screen << client << titled << QRect() << QRect(350, 310, 300, 200);
    QTest::newRow("odd widths: the extra pixel right and below")
        << QRect(0, 0, 1001, 801) << client << none << QRect() << QRect(350, 300, 300, 200);
    QTest::newRow("over a window elsewhere, the chooser's size")
        << QRect(100, 50, 600, 400) << QSize(309, 367) << QMargins(1, 21, 1, 1) << QRect()
        << QRect(245, 76, 309, 367);
    QTest::newRow("kept in: past the top left")
        << QRect(-200, -100, 300, 200) << client << none << screen << QRect(0, 0, 300, 200);
    QTest::newRow("kept in: past the bottom right")
        << QRect(900, 700, 300, 200) << client << none << screen << QRect(700, 600, 300, 200);
    QTest::newRow("kept in with its frame")
        << QRect(0, 0, 100, 100) << client << titled << screen << QRect(4, 24, 300, 200);
    QTest::newRow("kept in: too large, the top left wins")
        << screen << QSize(1200, 900) << titled << screen << QRect(4, 24, 1200, 900);
    QTest::newRow("nothing to keep in: off the screen as centring gives")
        << QRect(-200, -100, 300, 200) << client << none << QRect() << QRect(-200, -100, 300, 200);
}

void ArrangeTest::centredClientRect() {
    QFETCH(QRect, over);
    QFETCH(QSize, client);
    QFETCH(QMargins, frame);
    QFETCH(QRect, keepIn);
    QFETCH(QRect, expected);
    QCOMPARE(CentredClientRect(over, client, frame, keepIn), expected);
}

// The chooser over the main window and the About box on the screen, at the
// first showing and again: the frames' centres are the centres, to the pixel
// that an odd difference leaves over.
void ArrangeTest::dialogsCentredByTheirFrames() {
    Forms forms;
    const auto offset = [](const QRect& frame, const QRect& over) {
        return QPoint(2 * frame.left() + frame.width() - 2 * over.left() - over.width(),
                      2 * frame.top() + frame.height() - 2 * over.top() - over.height());
    };
    QList<QPoint> chooser;
    QList<QPoint> about;
    ModalDriver driver;
    for (int i = 0; i < 2; ++i) {
        driver.Then([&](QWidget* dialog) {
            chooser.append(offset(dialog->frameGeometry(), MainForm->frameGeometry()));
        });
        driver.Then([&](QWidget* dialog) {
            about.append(offset(dialog->frameGeometry(), dialog->screen()->geometry()));
        });
    }
    for (int i = 0; i < 2; ++i) {
        Form2->exec();
        AboutBox->exec();
    }
    QCOMPARE(driver.Handled(), 4);
    for (const QList<QPoint>& offsets : {chooser, about}) {
        QCOMPARE(offsets.size(), 2);
        for (const QPoint& twice : offsets) {
            // Twice the distance between the centres: 0, or 1 for an odd difference.
            QVERIFY2(std::abs(twice.x()) <= 1 && std::abs(twice.y()) <= 1,
                     qPrintable(QString("%1, %2").arg(twice.x()).arg(twice.y())));
        }
    }
}

QTEST_MAIN(ArrangeTest)
#include "arrange_test.moc"
