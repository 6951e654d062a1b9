// SPDX-License-Identifier: MIT
// Where windows go: dialogs centred by their frames.
#include "ShellTestKit.h"

#include "Tiling.h"

#include <memory>

class ArrangeTest : public QObject {
    Q_OBJECT

private slots:
    void centredClientRect_data();
    void centredClientRect();
    void dialogsCentredByTheirFrames();
};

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
