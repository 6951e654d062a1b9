// SPDX-License-Identifier: MIT
#include "Childwin.h"
#include "DisplayText.h"
#include "FifoWatch.h"
#include "Graph.h"
#include "Graphs.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QPointer>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>
#include <thread>

// Drives the report window from counted values to the rows and status text it shows, each test
// building its own window in an MDI area through ShowInArea. Values reach the tally through AddURL
// or through the log passes, FieldName is set, and then either ShowGraphs does the whole job or
// PrepareGraphs and ShowPreparedGraphs split it. Results are read back from the bar list and the
// status bar. A slot whose name ends in _data supplies the rows for the slot it is named after,
// and no state passes between tests.
class ChildwinTest : public QObject {
    Q_OBJECT

private slots:
    void form();
    void showGraphs_data();
    void showGraphs();
    void prepareStops();
    void fromLogFile();
    void closeFreesEverything();
    void statusIsPlainText_data();
    void statusIsPlainText();
};

// A new report window shown in an MDI area of 800 x 600, as the main window
// shows it; the area owns it.
static TMDIChild* ShowInArea(QMdiArea& area) {
    area.resize(800, 600);
    // Made without a parent; addSubWindow hands it to the area, so a test must not delete it.
    auto* child = new TMDIChild;
    area.addSubWindow(child);
    child->show();
    area.show();
    return child;
}

void ChildwinTest::form() {
    QMdiArea area;
    TMDIChild* child = ShowInArea(area);
    // The size checks below need the geometry the window has once it is on screen, hence the wait.
    QVERIFY(QTest::qWaitForWindowExposed(&area));

    QCOMPARE(child->windowTitle(), QStringLiteral("MDI Child"));
    QVERIFY(child->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(!child->testAttribute(Qt::WA_SetFont)); // the application's font
    QVERIFY(child->windowFlags() & Qt::WindowMinMaxButtonsHint);
    QCOMPARE(child->StatusText(), QString());
    QCOMPARE(child->Graphs->RowCount(), 0);

    // The bar list fills the client area above the status bar.
    QWidget* client = child->widget();
    QCOMPARE(child->Graphs->parentWidget(), client);
    QCOMPARE(child->StatusBar1->parentWidget(), client);
    // 19 pixels, or what the panel's text needs in a larger font.
    QLabel* panel = child->StatusBar1->findChild<QLabel*>();
    // With a text hint of 13 pixels the sum is 18 and the 19 wins; with a hint of 20 the bar must
    // be 25 high.
    QCOMPARE(child->StatusBar1->height(), std::max(19, panel->sizeHint().height() + 5));
    QVERIFY(panel->height() >= panel->sizeHint().height());
    // Both rectangles are in the client's coordinates, since the client is the bar's parent, so
    // the two bottoms can be compared directly.
    QCOMPARE(child->StatusBar1->geometry().bottom(), client->rect().bottom());
    QCOMPARE(child->StatusBar1->width(), client->width());
    // The bar list and the status bar share the client area with no gap or overlap: their heights
    // add up to the client's.
    QCOMPARE(child->Graphs->geometry(),
             QRect(0, 0, client->width(), client->height() - child->StatusBar1->height()));
    QVERIFY(child->StatusBar1->isSizeGripEnabled());

    // One lowered panel reaching to the size grip.
    const QList<QLabel*> panels = child->StatusBar1->findChildren<QLabel*>();
    QCOMPARE(panels.size(), 1);
    QCOMPARE(panels[0]->frameShadow(), QFrame::Sunken);
    // The 40 pixels are slack for the size grip and margins, whose width depends on the style.
    QVERIFY(panels[0]->width() > child->StatusBar1->width() - 40);

    // A long status text is cut off at the end of the bar; it does not
    // raise the window's minimum width.
    child->FieldName() = std::string(500, 'x');
    child->ShowGraphs();
    // The suffix "( total:0)" is 10 characters. The full text is kept even though the panel shows
    // only part of it.
    QCOMPARE(child->StatusText().size(), 500 + 10);
    // The new text's effect on the geometry arrives through posted layout requests. They are
    // delivered here directly, in several rounds because handling one can post another.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    QVERIFY(panels[0]->geometry().right() < child->StatusBar1->width());
    QVERIFY(child->minimumSizeHint().width() < 400);
}

using Values = QList<QByteArray>;

// Values(5, "x") is five copies of one value, while Values{"x", "y"} lists them. The order of the
// values matters, because it decides how rows with equal counts are arranged.
void ChildwinTest::showGraphs_data() {
    QTest::addColumn<Values>("values"); // the counted values, in order
    QTest::addColumn<QByteArray>("fieldName");
    QTest::addColumn<QStringList>("texts"); // the rows in the order added
    QTest::addColumn<QList<int>>("percents");
    QTest::addColumn<QString>("status");

    QTest::newRow("no records") << Values{} << QByteArray("cs-uri-stem") << QStringList{}
                                << QList<int>{} << "cs-uri-stem( total:0)";
    QTest::newRow("one value") << Values(5, "/index.htm") << QByteArray("cs-uri-stem")
                               << QStringList{"/index.htm(5)"} << QList<int>{100}
                               << "cs-uri-stem( total:5)";
    // Equal counts do not keep their first-seen order. The quicksort swaps even records equal to
    // the pivot, so A B C becomes C B A. Each share is 100 / 3, cut to 33.
    QTest::newRow("A B C once each")
        << Values{"A", "B", "C"} << QByteArray("c-ip") << QStringList{"C(1)", "B(1)", "A(1)"}
        << QList<int>{33, 33, 33} << "c-ip( total:3)";
    // The tally starts as A2 B1 C2 D1 with B's 1 as the pivot. A and D swap, giving D B C A; then
    // the right part, with pivot 2, swaps C and A, giving D B A C. One in 6 is 16.67, shown as 16.
    QTest::newRow("A B C D counted 2 1 2 1")
        << Values{"A", "B", "C", "D", "A", "C"} << QByteArray("cs-uri-stem")
        << QStringList{"D(1)", "B(1)", "A(2)", "C(2)"} << QList<int>{16, 16, 33, 33}
        << "cs-uri-stem( total:6)";
    // An expected percentage can be one below the exact share: 53 of 100 is 52 here, while 47 of
    // 100 stays 47. Keep these numbers literal; working them out with integer division would give
    // 53.
    QTest::newRow("a 53 % share shows 52")
        << Values(47, "/b") + Values(53, "/a") << QByteArray("f") << QStringList{"/b(47)", "/a(53)"}
        << QList<int>{47, 52} << "f( total:100)";
    QTest::newRow("a 59 % share shows 58")
        << Values(59, "/a") + Values(41, "/b") << QByteArray("f") << QStringList{"/b(41)", "/a(59)"}
        << QList<int>{41, 58} << "f( total:100)";
    QTest::newRow("value with parentheses")
        << Values(3, "a(b)") << QByteArray("cs-uri-query") << QStringList{"a(b)(3)"}
        << QList<int>{100} << "cs-uri-query( total:3)";
    // An empty value is counted like any other, so its row is just the count in parentheses.
    QTest::newRow("empty value") << Values(12, "") << QByteArray("cs-uri-query")
                                 << QStringList{"(12)"} << QList<int>{100}
                                 << "cs-uri-query( total:12)";
    QTest::newRow("empty field name")
        << Values{"x", "y", "x"} << QByteArray() << QStringList{"y(1)", "x(2)"}
        << QList<int>{33, 66} << "( total:3)";
    // Each value is decoded on its own: the bad byte becomes U+FFFD in its own row and leaves the
    // valid UTF-8 in the other row alone. The counts tie, so the value added last comes first.
    QTest::newRow("UTF-8 and an invalid byte")
        << Values{"/\xe6\x97\xa5", "/\xff"} << QByteArray("\xe9\x81\xb8")
        << QStringList{QStringLiteral("/\uFFFD(1)"), QStringLiteral("/日(1)")} << QList<int>{50, 50}
        << QStringLiteral("選( total:2)");
}

// Runs the same values through two windows: one filled by ShowGraphs in a single step, the other
// by PrepareGraphs and ShowPreparedGraphs. The first is checked against the table, the second
// mainly against the first.
void ChildwinTest::showGraphs() {
    QFETCH(Values, values);
    QFETCH(QByteArray, fieldName);
    QFETCH(QStringList, texts);
    QFETCH(QList<int>, percents);

    QMdiArea area;
    TMDIChild* child = ShowInArea(area);
    QVERIFY(QTest::qWaitForWindowExposed(&area));

    child->FieldName() = fieldName.toStdString();
    for (const QByteArray& value : values) {
        // The size is passed along, so the value's length does not depend on finding a NUL.
        child->URLList().AddURL(std::string_view(value.constData(), value.size()));
    }
    child->ShowGraphs();

    TGraphs* graphs = child->Graphs;
    const TGraphList& added = graphs->GraphList();
    // The list holds rows in ascending order of count, the reverse of the order on screen.
    QCOMPARE(added.Count(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        QCOMPARE(added.Text(i), texts[i]);
        QCOMPARE(added.Progress(i), percents[i]);
    }
    // The row added last, the largest count, stands at the top.
    const std::int64_t n = graphs->RowCount();
    // Screen row k is list entry n - 1 - k: with four rows, the top one is entry 3. Rows are 41
    // pixels apart, so they start at 0, 41, 82 and 123.
    for (std::int64_t k = 0; k < n; ++k) {
        QCOMPARE(graphs->RowText(k), texts[n - 1 - k]);
        TGraph* row = graphs->RowWidget(k);
        QVERIFY(row != nullptr);
        QCOMPARE(row->Edit->text(), texts[n - 1 - k]);
        QCOMPARE(row->y(), int(41 * k));
    }
    // Adding rows above the earlier ones must not leave the view scrolled away from the top.
    QCOMPARE(graphs->ScrollPosition(), 0);
    QTEST(child->StatusText(), "status");
    QCOMPARE(child->StatusBar1->findChild<QLabel*>()->text(), child->StatusText());

    // The same rows and status made on a worker thread and handed over on
    // this one.
    TMDIChild* apart = ShowInArea(area);
    apart->FieldName() = fieldName.toStdString();
    for (const QByteArray& value : values) {
        apart->URLList().AddURL(std::string_view(value.constData(), value.size()));
    }
    // Widgets may be touched only on the GUI thread, so PrepareGraphs must leave them alone. The
    // join makes its results visible to this thread before they are used; the empty list and
    // status checked next show that nothing was displayed early.
    std::thread([apart] { apart->PrepareGraphs(); }).join();
    QCOMPARE(apart->Graphs->RowCount(), 0);
    QCOMPARE(apart->StatusText(), QString());
    apart->ShowPreparedGraphs();
    QCOMPARE(apart->Graphs->RowCount(), n);
    for (std::int64_t i = 0; i < n; ++i) {
        // Compares the stored bytes rather than the decoded text, in which different bad bytes
        // could look the same.
        QCOMPARE(apart->Graphs->GraphList().Bytes(i), added.Bytes(i));
        QCOMPARE(apart->Graphs->GraphList().Progress(i), added.Progress(i));
    }
    // The "no records" case has no row 0 to ask for.
    if (n > 0) {
        QCOMPARE(apart->Graphs->RowWidget(0)->Edit->text(), texts[n - 1]);
    }
    QTEST(apart->StatusText(), "status");
}

// A stop asked for while the rows are made ends PrepareGraphs; nothing is
// shown.
void ChildwinTest::prepareStops() {
    QMdiArea area;
    TMDIChild* child = ShowInArea(area);
    child->FieldName() = "c-ip";
    child->URLList().AddURL("10.0.0.1");
    // Declared after the area, so it is destroyed while the window still exists; the window's
    // pointer to it must be cleared before the test ends.
    varnoki::TProgress progress;
    child->SetProgress(&progress);
    // The stop is already pending when PrepareGraphs starts, so the outcome does not depend on
    // timing.
    progress.Cancel();
    QVERIFY_THROWS_EXCEPTION(varnoki::ECancelled, child->PrepareGraphs());
    child->SetProgress(nullptr);
    // Showing after a stopped preparation must be harmless and must not bring up a partial result.
    child->ShowPreparedGraphs();
    QCOMPARE(child->Graphs->RowCount(), 0);
    QCOMPARE(child->StatusText(), QString());
}

// The window's own passes over a log on disk, then ShowGraphs.
void ChildwinTest::fromLogFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("ex010619.log"));
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#Version: 1.0\r\n"
               "#Fields: date time cs-method cs-uri-stem sc-status\r\n"
               "2001-06-19 00:00:01 GET /a.htm 200\r\n"
               "2001-06-19 00:00:02 POST /form 200\r\n"
               "2001-06-19 00:00:03 GET /a.htm 304\r\n"
               "2001-06-19 00:00:04 GET /b.htm 200\r\n");
    // Closing flushes QFile's buffer, so the load below finds the whole log.
    file.close();

    QMdiArea area;
    TMDIChild* child = ShowInArea(area);
    child->LogLines().LoadFromFile(QFile::encodeName(name).toStdString());
    // Order matters: the lines are loaded first, the field names are read from them, a field is
    // chosen, and only then can its values be counted.
    child->ReadFieldNames();
    QCOMPARE(child->FieldNames().Count(), 5);
    child->FieldName() = "cs-uri-stem";
    child->CountRequests();
    child->ShowGraphs();
    // Four records give a total of 3: the POST to /form is not counted, while the GET answered
    // with 304 is. /a.htm has 2 of 3, which is 66 after cutting.
    QCOMPARE(child->Graphs->RowCount(), 2);
    QCOMPARE(child->Graphs->RowText(0), QStringLiteral("/a.htm(2)"));
    QCOMPARE(child->Graphs->RowProgress(0), 66);
    QCOMPARE(child->Graphs->RowText(1), QStringLiteral("/b.htm(1)"));
    QCOMPARE(child->Graphs->RowProgress(1), 33);
    QCOMPARE(child->StatusText(), QStringLiteral("cs-uri-stem( total:3)"));
}

// Closing frees the window with its bar list, rows and status bar through
// a deferred delete, after the close has returned.
void ChildwinTest::closeFreesEverything() {
    QMdiArea area;
    TMDIChild* child = ShowInArea(area);
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    // Seven distinct values: "0" is counted 8 times, "1" to "6" 7 times each.
    for (int i = 0; i < 50; ++i) {
        child->URLList().AddURL(std::to_string(i % 7));
    }
    child->ShowGraphs();

    // A QPointer turns null when its object is destroyed, so these can be tested after the raw
    // pointers have become invalid.
    QPointer<TMDIChild> window(child);
    QPointer<TGraphs> graphs(child->Graphs);
    QPointer<TGraph> row(child->Graphs->RowWidget(0));
    QPointer<QStatusBar> statusBar(child->StatusBar1);
    QVERIFY(row);
    QStringList destroyed;
    connect(child->Graphs, &QObject::destroyed, this, [&] { destroyed << "Graphs"; });
    connect(child, &QObject::destroyed, this, [&] { destroyed << "window"; });

    QVERIFY(child->close());
    QVERIFY(window); // not within the close
    QVERIFY(!window->isVisible());
    QVERIFY(!window->isMinimized());
    // Deferred deletes wait for an event loop, which does not run here, so they are delivered
    // explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window);
    QVERIFY(!graphs);
    QVERIFY(!row);
    QVERIFY(!statusBar);
    // Checks the order as well: the bar list goes before the window, and each reports its end
    // once.
    QCOMPARE(destroyed, (QStringList{"Graphs", "window"}));
    QVERIFY(area.subWindowList().isEmpty());
}

void ChildwinTest::statusIsPlainText_data() {
    QTest::addColumn<QByteArray>("fieldName"); // PICTURE and FIFO stand for files the test makes
    QTest::addColumn<QString>("status");
    // A tab stands for the space that a field name cannot hold.
    QTest::newRow("bold") << QByteArray("<b>x</b>") << "<b>x</b>( total:2)";
    QTest::newRow("picture from disk")
        << QByteArray("<img\tsrc=PICTURE>") << "<img\tsrc=PICTURE>( total:2)";
    QTest::newRow("picture from a FIFO")
        << QByteArray("<img\tsrc=FIFO>") << "<img\tsrc=FIFO>( total:2)";
    QTest::newRow("link") << QByteArray("<a\thref=http://example.com/>site</a>")
                          << "<a\thref=http://example.com/>site</a>( total:2)";
    QTest::newRow("Shift-JIS") << QByteArray("\x83\x8d\x83\x4f")
                               << QStringLiteral("ログ( total:2)");
    // The override stays inside the name; the total reads left to right.
    QTest::newRow("bidi override") << QByteArray("x\xe2\x80\xaetxt.exe")
                                   << Isolate(QStringLiteral("x\u202Etxt.exe")) + "( total:2)";
}

// A field name with markup shows as the text it is: nothing is rendered,
// no picture is loaded, no FIFO is read.
void ChildwinTest::statusIsPlainText() {
    QFETCH(QByteArray, fieldName);
    QFETCH(QString, status);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString picture = dir.filePath(QStringLiteral("big.png"));
    // At 400 pixels high, the picture would make the panel's size hint jump if it were rendered.
    QImage image(400, 400, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(picture));
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("pipe")));
    // A real FIFO, because a blocking read of it would hang the window; the watch lets such a
    // reader go and records it.
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    // The name is bytes and the status is text, so each gets the path in its own form.
    fieldName.replace("PICTURE", QFile::encodeName(picture)).replace("FIFO", fifo);
    status.replace("PICTURE", picture).replace("FIFO", QFile::decodeName(fifo));

    // Declared after the directory and before the area: the window is gone before the watch stops,
    // and the watch has stopped before the FIFO is removed.
    const FifoWatch watch(fifo);
    QMdiArea area;
    TMDIChild* child = ShowInArea(area);
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    child->FieldName() = fieldName.toStdString();
    child->URLList().AddURL("/a");
    child->URLList().AddURL("/a");
    child->ShowGraphs();
    QLabel* panel = child->StatusBar1->findChild<QLabel*>();
    panel->grab(); // lays out and paints the text

    QVERIFY(!watch.Opened());
    QVERIFY(panel->sizeHint().height() < 100); // no 400-pixel picture
    QCOMPARE(panel->textFormat(), Qt::PlainText);
    // The window's own text and the label's must both match, so neither can differ unnoticed.
    QCOMPARE(child->StatusText(), status);
    QCOMPARE(panel->text(), status);
}

// Supplies main with the application object that widgets need. The slots are found through the
// meta-object code in the .moc file included below.
QTEST_MAIN(ChildwinTest)
#include "childwin_test.moc"
