// SPDX-License-Identifier: MIT
// The bar list's geometry as tables: plain arithmetic, no widgets, any
// number of rows.
#include "GraphsLayout.h"

#include <QtTest>

using Int = std::int64_t;

// Checks the arithmetic that places rows in a scrolling list, with pixel offsets in 64 bits and
// scroll bar numbers in int. Qt Test runs a slot once for every row of the table built by its
// matching _data slot, which supplies both the inputs and the expected results. A test builds a
// TGraphsLayout from a row count and a client height, then asks it for spans, positions or
// indices. No state passes between the tests, so they can run alone or in any order.
class GraphsLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void visibleRows_data();
    void visibleRows();
    void scrollSteps_data();
    void scrollSteps();
    void everyPositionReachable_data();
    void everyPositionReachable();
    void widgetY_data();
    void widgetY();
    void positionShowing_data();
    void positionShowing();
    void tabTarget_data();
    void tabTarget();
};

namespace {

// The tables mix this constant with literal multiples of 41 such as 82, 123 and 164, so a
// different row height means working those expectations out again.
constexpr Int kRow = TGraphsLayout::RowHeight;
// At 41 pixels a row this makes 4,100,000,000 pixels, more than a signed 32-bit int holds, so a
// product narrowed too early shows up as a wrong result.
constexpr Int kHundredMillion = 100'000'000;

} // namespace

// Values streamed into a row must have exactly the column's type, which is why plain numbers are
// wrapped in Int(). An empty span is written as first 0, last -1.
void GraphsLayoutTest::visibleRows_data() {
    QTest::addColumn<Int>("rows");
    QTest::addColumn<int>("clientHeight");
    QTest::addColumn<Int>("position");
    QTest::addColumn<Int>("range");
    QTest::addColumn<Int>("maxPosition");
    QTest::addColumn<Int>("first");
    QTest::addColumn<Int>("last");

    QTest::newRow("no rows") << Int(0) << 300 << Int(0) << Int(0) << Int(0) << Int(0) << Int(-1);
    // Without any height no row is visible, yet the range stays 410 and the largest position is
    // the full 410 - 0.
    QTest::newRow("no client area")
        << Int(10) << 0 << Int(0) << 10 * kRow << 10 * kRow << Int(0) << Int(-1);
    QTest::newRow("three rows fit exactly")
        << Int(3) << 123 << Int(0) << Int(123) << Int(0) << Int(0) << Int(2);
    QTest::newRow("one row more") << Int(4) << 123 << Int(0) << Int(164) << Int(41) << Int(0)
                                  << Int(2);
    // The client's last pixel is 123, and 123 / 41 = 3, so the fourth row counts as visible by a
    // single pixel.
    QTest::newRow("one pixel of the next row")
        << Int(4) << 124 << Int(0) << Int(164) << Int(40) << Int(0) << Int(3);
    QTest::newRow("scrolled to the bottom")
        << Int(4) << 123 << Int(41) << Int(164) << Int(41) << Int(1) << Int(3);
    QTest::newRow("client taller than the rows")
        << Int(2) << 500 << Int(0) << Int(82) << Int(0) << Int(0) << Int(1);
    // The 17 extra pixels cut the top row, and the last pixel falls in row 2460216 / 41 = 60005,
    // so six rows are touched.
    QTest::newRow("inside a long list")
        << Int(100000) << 200 << 41 * Int(60000) + 17 << Int(4100000) << Int(4100000 - 200)
        << Int(60000) << (41 * Int(60000) + 17 + 199) / 41;
    QTest::newRow("10^8 rows, top") << kHundredMillion << 600 << Int(0) << kHundredMillion * kRow
                                    << kHundredMillion * kRow - 600 << Int(0) << Int(14);
    // The largest position, 4,099,999,400, is no multiple of 41: the division gives row
    // 99,999,985, which is cut at the top, while the last row ends flush with the client.
    QTest::newRow("10^8 rows, bottom")
        << kHundredMillion << 600 << kHundredMillion * kRow - 600 << kHundredMillion * kRow
        << kHundredMillion * kRow - 600 << (kHundredMillion * kRow - 600) / kRow
        << kHundredMillion - 1;
}

void GraphsLayoutTest::visibleRows() {
    QFETCH(Int, rows);
    QFETCH(int, clientHeight);
    QFETCH(Int, position);
    QFETCH(Int, first);
    QFETCH(Int, last);
    const TGraphsLayout layout{rows, clientHeight};
    // QTEST looks up the expected value in the named column itself, so range and maxPosition need
    // no QFETCH above.
    QTEST(layout.Range(), "range");
    QTEST(layout.MaxPosition(), "maxPosition");
    const TGraphsRowSpan visible = layout.Visible(position);
    QCOMPARE(visible.first, first);
    QCOMPARE(visible.last, last);
    // Exactly the rows of the span have a pixel on screen.
    if (!visible.Empty()) {
        QVERIFY(layout.OnScreen(first, position));
        QVERIFY(layout.OnScreen(last, position));
        QVERIFY(!layout.OnScreen(first - 1, position));
        // The index after the last row is excused because it names no row: with two rows in a
        // client of 500 pixels, index 2 would start at 82, inside the client.
        QVERIFY(!layout.OnScreen(last + 1, position) || last + 1 == rows);
        // The first visible row starts at or above the client's top edge, so no gap is left over
        // it.
        QVERIFY(TGraphsLayout::RowTop(first, position) <= 0);
        QVERIFY(TGraphsLayout::RowTop(last, position) < clientHeight);
    }
    // The last row added stands at the top, the first at the bottom.
    if (rows > 0) {
        QCOMPARE(layout.AddedIndex(0), rows - 1);
        QCOMPARE(layout.StackIndex(0), rows - 1);
        // Turning a place on screen into an order of adding and back must give the same place:
        // with 4 rows, 1 becomes 2 and then 1 again.
        QCOMPARE(layout.StackIndex(layout.AddedIndex(first)), first);
    }
}

void GraphsLayoutTest::scrollSteps_data() {
    QTest::addColumn<Int>("rows");
    QTest::addColumn<int>("clientHeight");
    QTest::addColumn<Int>("position");
    QTest::addColumn<Int>("unit");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("pageStep");
    QTest::addColumn<int>("singleStep");
    QTest::addColumn<int>("value");

    QTest::newRow("rows fit") << Int(3) << 123 << Int(0) << Int(1) << 0 << 123 << 8 << 0;
    QTest::newRow("one row more") << Int(4) << 123 << Int(20) << Int(1) << 41 << 123 << 8 << 20;
    QTest::newRow("10^5 rows") << Int(100000) << 200 << Int(12345) << Int(1) << 4100000 - 200 << 200
                               << 8 << 12345;
    // 26,188,825 rows of 41 pixels less a client of 1 pixel: the largest
    // position is 2^30 exactly, still counted in pixels; one row more and
    // the steps are 2 pixels.
    QTest::newRow("2^30 pixels") << Int(26188825) << 1 << Int(1) << Int(1) << (1 << 30) << 1 << 8
                                 << 1;
    QTest::newRow("past 2^30 pixels")
        << Int(26188826) << 1 << Int(3) << Int(2) << (1 << 29) + 41 / 2 + 1 << 1 << 4 << 1;
    // The unit goes up in powers of two: 4,099,999,400 pixels in steps of 2 would still exceed
    // 2^30, so it is 4. Page and single step shrink with it, 600 / 4 = 150 and 8 / 4 = 2, and
    // position 1000003 rounds down to step 250000.
    QTest::newRow("10^8 rows") << kHundredMillion << 600 << Int(1000003) << Int(4)
                               << int((kHundredMillion * kRow - 600 + 3) / 4) << 150 << 2 << 250000;
    // Here 8 / 64 would be 0, which would leave the arrow buttons dead, so the single step is held
    // at 1. The maximum rounds up, hence the + 63, so that the last step reaches the bottom.
    QTest::newRow("10^9 rows") << Int(1000000000) << 600 << Int(0) << Int(64)
                               << int((Int(1000000000) * kRow - 600 + 63) / 64) << 9 << 1 << 0;
    // The page step has the same lower bound: 10 / 64 gives 0 and becomes 1.
    QTest::newRow("client lower than a step")
        << Int(1000000000) << 10 << Int(0) << Int(64)
        << int((Int(1000000000) * kRow - 10 + 63) / 64) << 1 << 1 << 0;
}

void GraphsLayoutTest::scrollSteps() {
    QFETCH(Int, rows);
    QFETCH(int, clientHeight);
    QFETCH(Int, position);
    const TGraphsLayout layout{rows, clientHeight};
    const TGraphsScrollSteps steps = layout.ScrollSteps(position);
    QTEST(steps.unit, "unit");
    QTEST(steps.maximum, "maximum");
    QTEST(steps.pageStep, "pageStep");
    QTEST(steps.singleStep, "singleStep");
    QTEST(steps.value, "value");
    // The bound keeps the maximum well inside int, the type a Qt scroll bar counts in.
    QVERIFY(steps.maximum <= TGraphsLayout::MaxSteps);
}

void GraphsLayoutTest::everyPositionReachable_data() {
    QTest::addColumn<Int>("rows");
    QTest::addColumn<int>("clientHeight");
    QTest::newRow("10^5 rows") << Int(100000) << 200;
    QTest::newRow("past 2^30 pixels") << Int(26188826) << 1;
    QTest::newRow("10^8 rows") << kHundredMillion << 600;
    QTest::newRow("10^9 rows") << Int(1000000000) << 600;
}

// Through the scroll bar the top and the bottom are reached exactly and any
// position within one step; the bottom shows the first row added.
void GraphsLayoutTest::everyPositionReachable() {
    QFETCH(Int, rows);
    QFETCH(int, clientHeight);
    const TGraphsLayout layout{rows, clientHeight};
    const TGraphsScrollSteps steps = layout.ScrollSteps(0);
    const Int maxPosition = layout.MaxPosition();

    QCOMPARE(layout.PositionOf(0, steps.unit), Int(0));
    // As the maximum is rounded up, the product can overshoot and must be cut back: past 2^30
    // pixels, 536,870,933 steps of 2 give 1,073,741,866, one more than the largest position.
    QCOMPARE(layout.PositionOf(steps.maximum, steps.unit), maxPosition);
    const TGraphsRowSpan bottom = layout.Visible(maxPosition);
    QCOMPARE(bottom.last, rows - 1);
    QCOMPARE(layout.AddedIndex(bottom.last), Int(0));
    // The last row's lower edge meets the client's lower edge, with no empty strip beneath it.
    QCOMPARE(TGraphsLayout::RowTop(rows - 1, maxPosition) + kRow, Int(clientHeight));

    for (const Int position :
         {Int(1), Int(41), maxPosition / 3, maxPosition / 2 + 7, maxPosition - 1, maxPosition}) {
        const int value = TGraphsLayout::StepOf(layout.Clamp(position), steps.unit);
        QVERIFY(value >= 0 && value <= steps.maximum);
        const Int reached = layout.PositionOf(value, steps.unit);
        // Steps round down, so the position reached is never beyond the one asked for, and falls
        // short by less than a unit: with a unit of 4, 1000003 comes back as 1000000.
        QVERIFY(reached <= position);
        QVERIFY(position - reached < steps.unit);
    }
    // Beyond either end, the ends.
    QCOMPARE(layout.Clamp(-5), Int(0));
    QCOMPARE(layout.Clamp(maxPosition + 1000), maxPosition);
}

void GraphsLayoutTest::widgetY_data() {
    QTest::addColumn<Int>("k");
    QTest::addColumn<Int>("position");
    QTest::addColumn<int>("clientHeight");
    QTest::addColumn<int>("y");
    QTest::newRow("top row") << Int(0) << Int(0) << 200 << 0;
    QTest::newRow("third row") << Int(2) << Int(0) << 200 << 82;
    // The row's top is 3 * 41 = 123, and 123 - 130 = -7.
    QTest::newRow("partly above") << Int(3) << Int(130) << 200 << -7;
    QTest::newRow("partly below") << Int(4) << Int(0) << 200 << 164;
    // A focused row out of sight waits just outside the client area.
    QTest::newRow("far above") << Int(1) << 41 * Int(500) << 200 << -41;
    // The true offset, 2,460,000,000, does not fit in an int, so it has to be limited to the
    // client height before it is narrowed.
    QTest::newRow("far below") << Int(60000000) << Int(0) << 200 << 200;
    QTest::newRow("far below, 10^8 rows down") << kHundredMillion - 1 << Int(0) << 600 << 600;
}

void GraphsLayoutTest::widgetY() {
    QFETCH(Int, k);
    QFETCH(Int, position);
    QFETCH(int, clientHeight);
    // The row count is fixed and large enough for every k in the table to be a real row.
    const TGraphsLayout layout{kHundredMillion, clientHeight};
    QTEST(layout.WidgetY(k, position), "y");
}

// The expected position is the nearest one that shows the row whole; a row already in full view
// leaves the position as it was.
void GraphsLayoutTest::positionShowing_data() {
    QTest::addColumn<Int>("k");
    QTest::addColumn<Int>("position");
    QTest::addColumn<int>("clientHeight");
    QTest::addColumn<Int>("showing");
    QTest::newRow("shown whole") << Int(2) << Int(0) << 123 << Int(0);
    // Row 3 starts at 123, so scrolling back 7 pixels from 130 is enough.
    QTest::newRow("partly above") << Int(3) << Int(130) << 200 << Int(123);
    // Row 4 ends at 205, so a client of 200 moves down by just 5.
    QTest::newRow("partly below") << Int(4) << Int(0) << 200 << Int(5 * 41 - 200);
    QTest::newRow("far below") << Int(9) << Int(0) << 123 << Int(10 * 41 - 123);
    QTest::newRow("far above") << Int(0) << Int(10000) << 123 << Int(0);
    // A client lower than a row shows the row's top edge.
    QTest::newRow("client lower than a row") << Int(5) << Int(0) << 20 << Int(5 * 41);
    QTest::newRow("10^8 rows down")
        << kHundredMillion - 1 << Int(0) << 600 << kHundredMillion * kRow - 600;
}

void GraphsLayoutTest::positionShowing() {
    QFETCH(Int, k);
    QFETCH(Int, position);
    QFETCH(int, clientHeight);
    QFETCH(Int, showing);
    const TGraphsLayout layout{kHundredMillion, clientHeight};
    QCOMPARE(layout.PositionShowing(k, position), showing);
    // A client lower than 41 pixels cannot hold a whole row, so the check for both edges applies
    // only from that height up.
    if (clientHeight >= kRow) {
        const Int top = TGraphsLayout::RowTop(k, showing);
        QVERIFY(top >= 0 && top + kRow <= clientHeight);
    }
}

void GraphsLayoutTest::tabTarget_data() {
    QTest::addColumn<Int>("rows");
    QTest::addColumn<Int>("k");
    QTest::addColumn<bool>("next");
    QTest::addColumn<Int>("target");
    QTest::newRow("Tab from the top") << Int(10) << Int(0) << true << Int(1);
    QTest::newRow("Tab from the middle") << Int(10) << Int(4) << true << Int(5);
    QTest::newRow("Shift+Tab from the middle") << Int(10) << Int(4) << false << Int(3);
    QTest::newRow("Tab from the bottom") << Int(10) << Int(9) << true << Int(0);
    QTest::newRow("Shift+Tab from the top") << Int(10) << Int(0) << false << Int(9);
    // With a single row, the step past the end wraps round to the same row.
    QTest::newRow("one row") << Int(1) << Int(0) << true << Int(0);
    QTest::newRow("10^8 rows, Tab from the top") << kHundredMillion << Int(0) << true << Int(1);
    QTest::newRow("10^8 rows, Shift+Tab from the top")
        << kHundredMillion << Int(0) << false << kHundredMillion - 1;
}

void GraphsLayoutTest::tabTarget() {
    QFETCH(Int, rows);
    QFETCH(Int, k);
    QFETCH(bool, next);
    // The table has no height column; the targets follow from the row count, k and the direction.
    const TGraphsLayout layout{rows, 200};
    QTEST(layout.TabTarget(k, next), "target");
}

// This main creates no application object, so a test that needs widgets or an event loop does not
// belong here.
QTEST_APPLESS_MAIN(GraphsLayoutTest)
#include "graphslayout_test.moc"
