// SPDX-License-Identifier: MIT
#include "Gauge.h"

#include <QImage>
#include <QtTest>

class GaugeTest : public QObject {
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void paint_data();
    void paint();
};

void GaugeTest::layout_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("textWidth");
    QTest::addColumn<int>("textHeight");
    QTest::addColumn<int>("barEnd");
    QTest::addColumn<int>("textX");
    QTest::addColumn<int>("textY");

    // W = 240, H = 19 for the row's 241 x 20 gauge.
    QTest::newRow("0%") << 241 << 20 << 0 << 14 << 13 << 0 << 113 << 3;
    QTest::newRow("33%") << 241 << 20 << 33 << 21 << 13 << 79 << 109 << 3;
    QTest::newRow("50%") << 241 << 20 << 50 << 21 << 13 << 120 << 109 << 3;
    QTest::newRow("100%") << 241 << 20 << 100 << 28 << 14 << 240 << 106 << 2;
    QTest::newRow("1% of a short bar") << 50 << 20 << 1 << 14 << 13 << 0 << 17 << 3;
    QTest::newRow("99%") << 101 << 20 << 99 << 20 << 13 << 99 << 40 << 3;
    // Negative offsets truncate toward zero: -61 / 2 = -30, -3 / 2 = -1.
    QTest::newRow("text wider and taller") << 241 << 20 << 50 << 301 << 22 << 120 << -30 << -1;
}

void GaugeTest::layout() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, percent);
    QFETCH(int, textWidth);
    QFETCH(int, textHeight);
    const TGaugeLayout layout = GaugeLayout(width, height, percent, textWidth, textHeight);
    QTEST(layout.barEnd, "barEnd");
    QTEST(layout.textX, "textX");
    QTEST(layout.textY, "textY");
}

void GaugeTest::paint_data() {
    QTest::addColumn<int>("progress");
    QTest::addColumn<int>("percent");
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("33") << 33 << 33;
    QTest::newRow("50") << 50 << 50;
    QTest::newRow("100") << 100 << 100;
    QTest::newRow("-5") << -5 << 0;
    QTest::newRow("250") << 250 << 100;
}

namespace {

bool IsBlack(QRgb pixel) {
    return pixel == qRgb(0, 0, 0);
}
bool IsWhite(QRgb pixel) {
    return pixel == qRgb(255, 255, 255);
}
bool IsDark(QRgb pixel) {
    return qGray(pixel) < 128;
}

} // namespace

// The painted gauge: frame, bar end and the inverted percentage text.
void GaugeTest::paint() {
    QFETCH(int, progress);
    QFETCH(int, percent);

    TGauge gauge;
    gauge.resize(241, 20);
    gauge.SetProgress(progress);
    QCOMPARE(gauge.Progress(), percent);
    QCOMPARE(gauge.PercentDone(), percent);

    const QImage image = gauge.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(image.size(), QSize(241, 20));
    const int w = image.width();
    const int h = image.height();

    // The 1-pixel black frame.
    for (int x = 0; x < w; ++x) {
        QVERIFY2(IsBlack(image.pixel(x, 0)) && IsBlack(image.pixel(x, h - 1)),
                 qPrintable(QString::number(x)));
    }
    for (int y = 0; y < h; ++y) {
        QVERIFY(IsBlack(image.pixel(0, y)) && IsBlack(image.pixel(w - 1, y)));
    }

    // The bar along the inner top row, which the text does not reach: black
    // up to but not including x = trunc(240 * percent / 100), white after.
    const QString text = QString::number(percent) + QLatin1Char('%');
    const QFontMetrics metrics(gauge.font());
    const TGaugeLayout layout =
        GaugeLayout(w, h, percent, metrics.horizontalAdvance(text), metrics.height());
    QCOMPARE(layout.barEnd, 240 * percent / 100);
    QVERIFY(layout.textY >= 1);
    for (int x = 1; x < w - 1; ++x) {
        const QRgb pixel = image.pixel(x, 1);
        QVERIFY2(x < layout.barEnd ? IsBlack(pixel) : IsWhite(pixel),
                 qPrintable(QString::number(x)));
    }
    // At 100 % the bar fills the whole inner area outside the text.
    if (percent == 100) {
        QVERIFY(IsBlack(image.pixel(1, h - 2)) && IsBlack(image.pixel(w - 2, h - 2)));
    }

    // The text, inverted: dark ink over the white part, light ink over the bar.
    const QRect cell(layout.textX, layout.textY, metrics.horizontalAdvance(text), metrics.height());
    int inkOnWhite = 0;
    int inkOnBar = 0;
    for (int y = std::max(1, cell.top()); y <= std::min(h - 2, cell.bottom()); ++y) {
        for (int x = std::max(1, cell.left()); x <= std::min(w - 2, cell.right()); ++x) {
            const bool overBar = x < layout.barEnd;
            const bool dark = IsDark(image.pixel(x, y));
            inkOnWhite += !overBar && dark;
            inkOnBar += overBar && !dark;
        }
    }
    const bool textOverWhite = cell.right() >= layout.barEnd;
    const bool textOverBar = cell.left() < layout.barEnd;
    QCOMPARE(inkOnWhite > 0, textOverWhite);
    QCOMPARE(inkOnBar > 0, textOverBar);
    // Nothing but the text differs from bar and background inside the frame.
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            if (!cell.contains(x, y)) {
                const QRgb pixel = image.pixel(x, y);
                QVERIFY(x < layout.barEnd ? IsBlack(pixel) : IsWhite(pixel));
            }
        }
    }
}

QTEST_MAIN(GaugeTest)
#include "gauge_test.moc"
