// SPDX-License-Identifier: MIT
#include "DisplayText.h"
#include "FifoWatch.h"
#include "Gauge.h"
#include "Graph.h"
#include "Graphs.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>
#include <sys/stat.h>

class GraphsTest : public QObject {
    Q_OBJECT

private slots:
    void rowLook();
    void rowGeometry_data();
    void rowGeometry();
    void stacking();
    void emptyList();
    void scrollBar_data();
    void scrollBar();
    void scrolledRows();
    void wheelOverRowScrolls();
    void bytesShownAsUtf8();
    void longTextAndCopy();
    void focusSurvivesScrolling();
    void tabMovesBetweenRows();
    void countStart_data();
    void countStart();
    void rowTexts_data();
    void rowTexts();
    void unfocusedLooksLikeLineEdit_data();
    void unfocusedLooksLikeLineEdit();
    void selectionHiddenWhileUnfocused();
    void toolTips_data();
    void toolTips();
    void elisionKeepsCountInSight_data();
    void elisionKeepsCountInSight();
};

namespace {

// A shown, active list of the given client size.
bool ShowList(TGraphs& list, int width, int height) {
    list.resize(width, height);
    list.show();
    list.activateWindow();
    return QTest::qWaitForWindowActive(&list);
}

// Every row widget showing a row, the focused one included.
QList<TGraph*> BoundRows(const TGraphs& list) {
    QList<TGraph*> rows;
    for (std::int64_t k = 0; k < list.RowCount(); ++k) {
        if (TGraph* row = list.RowWidget(k)) {
            rows.append(row);
        }
    }
    return rows;
}

// Whether any pixel of `widget` has the selection's colour.
bool ShowsSelection(QWidget* widget) {
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb active = widget->palette().color(QPalette::Active, QPalette::Highlight).rgb();
    const QRgb inactive = widget->palette().color(QPalette::Inactive, QPalette::Highlight).rgb();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == active || image.pixel(x, y) == inactive) {
                return true;
            }
        }
    }
    return false;
}

// A value long enough not to fit a row's text box at any width used here.
QString LongValue() {
    return QStringLiteral("/Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "Chrome/120.0.0.0 Safari/537.36");
}

} // namespace

void GraphsTest::rowLook() {
    TGraph row(nullptr);
    QCOMPARE(row.size(), QSize(417, 41));
    QCOMPARE(row.frameShape(), QFrame::Panel);
    QCOMPARE(row.frameShadow(), QFrame::Raised);
    QCOMPARE(row.lineWidth(), 1);
    QVERIFY(row.autoFillBackground());
    QCOMPARE(row.backgroundRole(), QPalette::Button);
    QCOMPARE(row.Edit->parentWidget(), &row);
    QCOMPARE(row.Gauge->parentWidget(), &row);
    QVERIFY(!row.Edit->hasFrame());
    QVERIFY(row.Edit->isReadOnly());
    QCOMPARE(row.Edit->palette().color(QPalette::Base), row.palette().color(QPalette::Button));
    QCOMPARE(row.Edit->text(), QString());
    QCOMPARE(row.Gauge->Progress(), 0);

    row.SetData(QStringLiteral("/index.htm(12)"), 75);
    QCOMPARE(row.Edit->text(), QStringLiteral("/index.htm(12)"));
    QCOMPARE(row.Gauge->Progress(), 75);
}

void GraphsTest::rowGeometry_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("gaugeLeft");
    QTest::addColumn<int>("editWidth");
    QTest::newRow("417") << 417 << 172 << 164;
    QTest::newRow("300") << 300 << 55 << 47;
    QTest::newRow("253: no text box") << 253 << 8 << 0;
    QTest::newRow("200: gauge past the left edge") << 200 << -45 << 0;
}

// A row laid out by the list at the list's width.
void GraphsTest::rowGeometry() {
    QFETCH(int, width);
    QFETCH(int, gaugeLeft);
    QFETCH(int, editWidth);

    TGraphs list;
    QVERIFY(ShowList(list, width, 100));
    list.AddGraph("row", 50);
    TGraph* row = list.RowWidget(0);
    QVERIFY(row != nullptr);
    QCOMPARE(row->geometry(), QRect(0, 0, width, 41));
    QCOMPARE(row->Gauge->geometry(), QRect(gaugeLeft, 8, 241, 20));
    QCOMPARE(row->Gauge->geometry().right(), width - 5); // 4 pixels to the right edge
    QCOMPARE(row->Edit->pos(), QPoint(4, 10));
    QCOMPARE(row->Edit->width(), editWidth);
}

void GraphsTest::stacking() {
    TGraphs list;
    QVERIFY(ShowList(list, 417, 300));
    list.AddGraph("A", 10);
    list.AddGraph("B", 20);
    list.AddGraph("C", 30);

    const TGraphList& added = list.GraphList();
    QCOMPARE(added.Count(), 3);
    QCOMPARE(added.Text(0), QStringLiteral("A"));
    QCOMPARE(added.Text(1), QStringLiteral("B"));
    QCOMPARE(added.Text(2), QStringLiteral("C"));

    const QStringList shown = {"C", "B", "A"};
    const QList<int> progress = {30, 20, 10};
    QCOMPARE(list.RowCount(), 3);
    QCOMPARE(list.ScrollPosition(), 0);
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(list.RowText(k), shown[k]);
        QCOMPARE(list.RowProgress(k), progress[k]);
        QCOMPARE(list.RowTop(k), 41 * k);
        TGraph* row = list.RowWidget(k);
        QVERIFY(row != nullptr);
        QCOMPARE(row->geometry(), QRect(0, 41 * k, 417, 41));
        QCOMPARE(row->Edit->text(), shown[k]);
        QCOMPARE(row->Gauge->Progress(), progress[k]);
    }
}

void GraphsTest::emptyList() {
    TGraphs list;
    QCOMPARE(list.frameShape(), QFrame::NoFrame);
    QCOMPARE(list.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(ShowList(list, 300, 200));
    QCOMPARE(list.RowCount(), 0);
    QCOMPARE(list.GraphList().Count(), 0);
    QVERIFY(!list.verticalScrollBar()->isVisible());
    const QImage image = list.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = list.palette().color(QPalette::Button).rgb();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QCOMPARE(image.pixel(x, y), background);
        }
    }
}

void GraphsTest::scrollBar_data() {
    QTest::addColumn<bool>("batched");
    QTest::addColumn<bool>("asList"); // made apart, then handed over whole
    QTest::newRow("one by one") << false << false;
    QTest::newRow("in one update") << true << false;
    QTest::newRow("as a list") << false << true;
}

// Rows that fit exactly show no scroll bar; one more brings it up and every
// row narrows by its width; growing the list takes it away again.
void GraphsTest::scrollBar() {
    QFETCH(bool, batched);
    QFETCH(bool, asList);
    TGraphs list;
    QVERIFY(ShowList(list, 417, 3 * 41));
    QScrollBar* bar = list.verticalScrollBar();

    auto add = [&](int rows) {
        if (asList) {
            TGraphList made;
            for (int i = 0; i < rows; ++i) {
                const std::string text = std::to_string(list.RowCount() + i);
                made.Append(text, 10);
            }
            list.AddGraphs(std::move(made));
            QCOMPARE(made.Count(), 0);
            return;
        }
        if (batched) {
            list.BeginUpdate();
        }
        for (int i = 0; i < rows; ++i) {
            list.AddGraph(QString::number(list.RowCount()), 10);
        }
        if (batched) {
            list.EndUpdate();
        }
    };
    add(3);
    QVERIFY(!bar->isVisible());
    QCOMPARE(list.ScrollRange(), 123);
    for (TGraph* row : BoundRows(list)) {
        QCOMPARE(row->width(), 417);
        QCOMPARE(row->Gauge->x(), 172);
    }

    add(1);
    QVERIFY(bar->isVisible());
    QCOMPARE(list.ScrollRange(), 164);
    QCOMPARE(bar->maximum(), 164 - 123);
    QCOMPARE(bar->pageStep(), 123);
    QCOMPARE(list.ScrollPosition(), 0);
    const int client = 417 - bar->width();
    QCOMPARE(list.viewport()->width(), client);
    const QList<TGraph*> rows = BoundRows(list);
    QCOMPARE(rows.size(), 3); // the fourth row is below the client area
    for (TGraph* row : rows) {
        QCOMPARE(row->width(), client);
        QCOMPARE(row->Gauge->x(), client - 245);
        QCOMPARE(row->Edit->width(), client - 253);
    }
    QCOMPARE(list.RowText(0), QStringLiteral("3"));

    // Resizing lays the rows out again; room for all four hides the bar.
    list.resize(500, 4 * 41);
    QVERIFY(!bar->isVisible());
    QCOMPARE(BoundRows(list).size(), 4);
    for (TGraph* row : BoundRows(list)) {
        QCOMPARE(row->width(), 500);
        QCOMPARE(row->Gauge->x(), 255);
    }
}

// Far down a long list the widgets on screen show exactly the rows that
// stand there, and only those rows have widgets.
void GraphsTest::scrolledRows() {
    TGraphs list;
    QVERIFY(ShowList(list, 417, 200));
    list.BeginUpdate();
    for (int i = 0; i < 100000; ++i) {
        list.AddGraph(QString::number(i), i % 101);
    }
    list.EndUpdate();
    QCOMPARE(list.ScrollRange(), 4100000);
    QCOMPARE(list.verticalScrollBar()->maximum(), 4100000 - 200);

    const std::int64_t position = 41 * 60000 + 17;
    list.SetScrollPosition(position);
    QCOMPARE(list.ScrollPosition(), position);
    const std::int64_t first = 60000;
    const std::int64_t last = (position + 200 - 1) / 41;
    QCOMPARE(list.RowWidget(first - 1), nullptr);
    QCOMPARE(list.RowWidget(last + 1), nullptr);
    for (std::int64_t k = first; k <= last; ++k) {
        TGraph* row = list.RowWidget(k);
        QVERIFY(row != nullptr);
        QVERIFY(row->isVisible());
        QCOMPARE(row->y(), int(41 * k - position));
        QCOMPARE(row->Edit->text(), QString::number(99999 - k));
        QCOMPARE(row->Gauge->Progress(), int((99999 - k) % 101));
    }
    QCOMPARE(list.RowText(first), QString::number(99999 - first));
    // A small, fixed pool of row widgets serves the whole list.
    QVERIFY(list.viewport()->findChildren<TGraph*>().size() <= 200 / 41 + 2);

    // The bottom of the list shows the first row added.
    list.SetScrollPosition(list.ScrollRange());
    QCOMPARE(list.ScrollPosition(), 4100000 - 200);
    TGraph* bottom = list.RowWidget(99999);
    QVERIFY(bottom != nullptr);
    QCOMPARE(bottom->geometry().bottom(), 199);
    QCOMPARE(bottom->Edit->text(), QStringLiteral("0"));
}

// The rows pass the mouse wheel on to the list.
void GraphsTest::wheelOverRowScrolls() {
    TGraphs list;
    QVERIFY(ShowList(list, 417, 200));
    for (int i = 0; i < 20; ++i) {
        list.AddGraph(QString::number(i), i);
    }
    // Delivered as from the system: only such wheel events travel on to the
    // parent widgets.
    QLineEdit* edit = list.RowWidget(0)->Edit;
    const QPoint pos(5, 5);
    QWheelEvent wheel(pos, edit->mapToGlobal(pos), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    QApplication::instance()->notify(edit, &wheel);
    QVERIFY(list.ScrollPosition() > 0);
    const std::int64_t k = list.ScrollPosition() / 41;
    QCOMPARE(list.RowWidget(k)->Edit->text(), list.RowText(k));
}

void GraphsTest::bytesShownAsUtf8() {
    TGraphs list;
    QVERIFY(ShowList(list, 417, 100));
    const std::string bytes = "/\xe6\x97\xa5\xe6\x9c\xac/\xff(1)";
    list.AddGraph(std::string_view(bytes), 1);
    QCOMPARE(list.GraphList().Bytes(0), std::string_view(bytes));
    const QString shown = QStringLiteral("/日本/\uFFFD(1)");
    QCOMPARE(list.RowText(0), shown);
    QCOMPARE(list.RowWidget(0)->Edit->text(), shown);
}

// A long text shows from its beginning; the caret reaches the rest, and a
// selection copies with Ctrl+C.
void GraphsTest::longTextAndCopy() {
    TGraphs list;
    QVERIFY(ShowList(list, 417, 100));
    const QString text =
        QStringLiteral("/a/very/long/path/that/does/not/fit/into/the/text/box.html(7)");
    list.AddGraph(text, 7);
    QLineEdit* edit = list.RowWidget(0)->Edit;
    QCOMPARE(edit->cursorPosition(), 0);
    QVERIFY(edit->fontMetrics().horizontalAdvance(text) > edit->width());

    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, edit->height() / 2));
    QCOMPARE(QApplication::focusWidget(), edit);
    QTest::keyClick(edit, Qt::Key_End);
    QCOMPARE(edit->cursorPosition(), text.size());
    QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(edit->selectedText(), QStringLiteral("(7)"));
    QApplication::clipboard()->clear();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("(7)"));
    // Read-only: typing changes nothing.
    QTest::keyClick(edit, Qt::Key_X);
    QCOMPARE(edit->text(), text);
}

// The focused text box keeps focus and selection while its row scrolls out
// of sight and back, and the copy command still copies that selection.
void GraphsTest::focusSurvivesScrolling() {
    TGraphs list;
    QVERIFY(ShowList(list, 417, 200));
    list.BeginUpdate();
    for (int i = 0; i < 1000; ++i) {
        list.AddGraph(QStringLiteral("row %1").arg(i), 0);
    }
    list.EndUpdate();

    TGraph* row = list.RowWidget(1);
    QLineEdit* edit = row->Edit;
    QCOMPARE(edit->text(), QStringLiteral("row 998"));
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(3, edit->height() / 2));
    QCOMPARE(QApplication::focusWidget(), edit);
    edit->setSelection(4, 3);
    QCOMPARE(edit->selectedText(), QStringLiteral("998"));

    list.SetScrollPosition(41 * 500);
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(edit->selectedText(), QStringLiteral("998"));
    QCOMPARE(edit->text(), QStringLiteral("row 998"));
    QVERIFY(!row->geometry().intersects(list.viewport()->rect())); // out of sight
    QCOMPARE(list.RowWidget(1), row);
    for (std::int64_t k = 500; k < 505; ++k) {
        QCOMPARE(list.RowWidget(k)->Edit->text(), QStringLiteral("row %1").arg(999 - k));
    }
    QApplication::clipboard()->clear();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("998"));

    list.SetScrollPosition(0);
    QCOMPARE(list.RowWidget(1), row);
    QCOMPARE(row->y(), 41);
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(edit->selectedText(), QStringLiteral("998"));
}

// Tab goes down the rows as the list shows them, Shift+Tab up, round the
// list, each scrolling the row it reaches into view.
void GraphsTest::tabMovesBetweenRows() {
    TGraphs list;
    QVERIFY(ShowList(list, 417, 3 * 41));
    for (int i = 0; i < 10; ++i) {
        list.AddGraph(QStringLiteral("row %1").arg(i), 0);
    }
    QLineEdit* top = list.RowWidget(0)->Edit;
    QTest::mouseClick(top, Qt::LeftButton, {}, QPoint(3, top->height() / 2));
    QCOMPARE(top->text(), QStringLiteral("row 9"));

    struct Step {
        Qt::Key key;
        std::int64_t k;        // the row reached, top to bottom
        std::int64_t position; // the scroll position then
    };
    const Step steps[] = {
        {Qt::Key_Tab, 1, 0}, // the row below, in view already
        {Qt::Key_Tab, 2, 0},      {Qt::Key_Tab, 3, 4 * 41 - 3 * 41}, // scrolled just far enough
        {Qt::Key_Backtab, 2, 41}, {Qt::Key_Backtab, 1, 41},
        {Qt::Key_Backtab, 0, 0},  {Qt::Key_Backtab, 9, 10 * 41 - 3 * 41}, // round to the bottom row
        {Qt::Key_Tab, 0, 0},                                              // and back to the top
    };
    for (const Step& step : steps) {
        QTest::keyClick(QApplication::focusWidget(), step.key,
                        step.key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        auto* focus = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(focus != nullptr);
        QCOMPARE(focus->text(), QStringLiteral("row %1").arg(9 - step.k));
        QCOMPARE(list.ScrollPosition(), step.position);
        QCOMPARE(list.RowWidget(step.k)->Edit, focus);
        QVERIFY(list.RowWidget(step.k)->geometry().top() >= 0);
        QVERIFY(list.RowWidget(step.k)->geometry().bottom() < list.viewport()->height());
    }
}

void GraphsTest::countStart_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("valueSize");
    QTest::newRow("value and count") << QByteArray("/index.htm(12)") << 10;
    QTest::newRow("parentheses in the value") << QByteArray("a(b)(3)") << 4;
    QTest::newRow("empty value") << QByteArray("(12)") << 0;
    QTest::newRow("two counts") << QByteArray("(1)(2)") << 3;
    QTest::newRow("no count") << QByteArray("row 9") << 5;
    QTest::newRow("no digits") << QByteArray("abc()") << 5;
    QTest::newRow("no opening parenthesis") << QByteArray("12)") << 3;
    QTest::newRow("not at the end") << QByteArray("a(1)x") << 5;
    QTest::newRow("not digits") << QByteArray("a(1a)") << 5;
    QTest::newRow("empty") << QByteArray() << 0;
}

void GraphsTest::countStart() {
    QFETCH(QByteArray, text);
    QFETCH(int, valueSize);
    QCOMPARE(RowCountStart(std::string_view(text.constData(), text.size())),
             std::size_t(valueSize));
    QCOMPARE(RowCountStart(QString::fromLatin1(text)), qsizetype(valueSize));
}

void GraphsTest::rowTexts_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown"); // the text box's text
    QTest::addColumn<QString>("whole"); // the row's text as read and copied

    QTest::newRow("ASCII") << QByteArray("/index.htm(12)") << "/index.htm(12)"
                           << "/index.htm(12)";
    QTest::newRow("parentheses in the value") << QByteArray("a(b)(3)") << "a(b)(3)"
                                              << "a(b)(3)";
    QTest::newRow("empty value") << QByteArray("(12)") << "(12)"
                                 << "(12)";
    QTest::newRow("no count") << QByteArray("row 9") << "row 9"
                              << "row 9";
    QTest::newRow("Shift-JIS value") << QByteArray("/\x83\x8d\x83\x4f(3)")
                                     << QStringLiteral("/ログ(3)") << QStringLiteral("/ログ(3)");
    QTest::newRow("invalid bytes")
        << QByteArray("/\xff(1)") << QStringLiteral("/\uFFFD(1)") << QStringLiteral("/\uFFFD(1)");
    QTest::newRow("bidi override")
        << QByteArray("x\xe2\x80\xaetxt.exe(7)")
        << Isolate(QStringLiteral("x\u202Etxt.exe")) + "(7)" << QStringLiteral("x\u202Etxt.exe(7)");
    QTest::newRow("Hebrew") << QByteArray("\xd7\x90\xd7\x91(2)")
                            << QStringLiteral("\u2068\u05D0\u05D1\u2069(2)")
                            << QStringLiteral("\u05D0\u05D1(2)");
    QTest::newRow("stray isolate closer") << QByteArray("\xe2\x81\xa9\xe2\x80\xaex(4)")
                                          << QStringLiteral("\u2068\u2068\u2069\u202Ex\u2069(4)")
                                          << QStringLiteral("\u2069\u202Ex(4)");
    QTest::newRow("paragraph separator")
        << QByteArray("a\xe2\x80\xa9\xe2\x80\xae"
                      "b(5)")
        << QStringLiteral("\u2068a \u202Eb\u2069(5)") << QStringLiteral("a\u2029\u202Eb(5)");
    // Nothing follows the value that it could turn round.
    QTest::newRow("override without a count")
        << QByteArray("x\xe2\x80\xaey") << QStringLiteral("x\u202Ey") << QStringLiteral("x\u202Ey");
}

// The text box shows the value decoded and, where it could reorder the
// count, isolated from it; the list keeps the bytes, and every way of
// copying gives the row's text without isolation marks.
void GraphsTest::rowTexts() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QFETCH(QString, whole);

    TGraphs list;
    QVERIFY(ShowList(list, 417, 100));
    list.AddGraph(std::string_view(bytes.constData(), bytes.size()), 50);
    QCOMPARE(list.GraphList().Bytes(0), std::string_view(bytes.constData(), bytes.size()));
    QCOMPARE(list.RowText(0), whole);
    TRowEdit* edit = list.RowWidget(0)->Edit;
    QCOMPARE(edit->text(), shown);
    QCOMPARE(edit->WholeText(), whole);
    QCOMPARE(edit->cursorPosition(), 0);

    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(3, edit->height() / 2));
    QCOMPARE(QApplication::focusWidget(), edit);
    QClipboard* clipboard = QApplication::clipboard();
    edit->selectAll();
    clipboard->clear();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), whole);
    // What the main window's copy command calls.
    clipboard->clear();
    static_cast<QLineEdit*>(edit)->copy();
    QCOMPARE(clipboard->text(), whole);

    // The count alone, and everything before it.
    const qsizetype countSize = whole.size() - RowCountStart(whole);
    edit->setSelection(shown.size() - countSize, countSize);
    clipboard->clear();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), whole.right(countSize));
    edit->setSelection(0, shown.size() - countSize);
    QCOMPARE(edit->SelectedWholeText(), whole.left(whole.size() - countSize));
}

void GraphsTest::unfocusedLooksLikeLineEdit_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("selected");
    QTest::newRow("short, selected") << "/index.htm(12)" << true;
    QTest::newRow("long, elided") << LongValue() + "(28)" << false;
    QTest::newRow("long, elided, selected") << LongValue() + "(28)" << true;
    // Long enough to be elided whatever font draws it.
    QTest::newRow("Japanese, elided")
        << QStringLiteral("/ログ/日本語のとても長いページの名前です").repeated(3) +
               QStringLiteral("/索引.htm(3)")
        << false;
    QTest::newRow("bidi, elided") << QStringLiteral("x\u202E") + LongValue() + "(9)" << false;
}

// Without the focus a row's text box draws exactly what a plain line edit
// draws for its ShownText(): the same place, font and colours, no selection.
void GraphsTest::unfocusedLooksLikeLineEdit() {
    QFETCH(QString, text);
    QFETCH(bool, selected);
    TGraphs list;
    QVERIFY(ShowList(list, 417, 100));
    list.AddGraph(text, 50);
    TRowEdit* edit = list.RowWidget(0)->Edit;
    QVERIFY(!edit->hasFocus());
    if (selected) {
        edit->selectAll();
    }
    const QString shown = edit->ShownText();
    QCOMPARE(shown == edit->text(), text.size() < 20);

    QLineEdit plain(list.viewport());
    plain.setFrame(false);
    plain.setReadOnly(true);
    plain.setPalette(edit->palette());
    plain.setGeometry(edit->geometry());
    plain.setText(shown);
    plain.setCursorPosition(0);
    plain.show();
    QCOMPARE(edit->grab().toImage(), plain.grab().toImage());
}

// A platform edit box hides its selection while it does not have the focus
// and shows it again when the focus comes back; the selection itself stays.
void GraphsTest::selectionHiddenWhileUnfocused() {
    TGraphs list;
    QVERIFY(ShowList(list, 417, 200));
    list.AddGraph("/index.htm(12)", 50);
    list.AddGraph(LongValue() + "(28)", 50);
    TRowEdit* edit = list.RowWidget(0)->Edit;
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(3, edit->height() / 2));
    QCOMPARE(QApplication::focusWidget(), edit);
    edit->setSelection(0, 10);
    QVERIFY(ShowsSelection(edit));

    // Another window active: this one keeps its focus widget, inactive.
    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!edit->hasFocus());
    QVERIFY(!ShowsSelection(edit));
    QCOMPARE(edit->selectedText(), LongValue().left(10));

    list.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&list));
    QCOMPARE(QApplication::focusWidget(), edit);
    QVERIFY(ShowsSelection(edit));
    QCOMPARE(edit->selectedText(), LongValue().left(10));

    // The focus in another row: that row shows its selection, this one none.
    TRowEdit* below = list.RowWidget(1)->Edit;
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), below);
    QVERIFY(below->hasSelectedText()); // Tab selects the whole text
    QVERIFY(ShowsSelection(below));
    QVERIFY(!ShowsSelection(edit));
}

void GraphsTest::toolTips_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("tip"); // the text the tooltip shows
    QTest::newRow("short") << QByteArray("/index.htm(12)") << "/index.htm(12)";
    QTest::newRow("long") << (LongValue() + "(28)").toUtf8() << LongValue() + "(28)";
    QTest::newRow("Shift-JIS") << QByteArray("/\x83\x8d\x83\x4f(3)") << QStringLiteral("/ログ(3)");
    QTest::newRow("markup") << QByteArray("<b>x</b>(2)") << "<b>x</b>(2)";
    QTest::newRow("picture from a FIFO")
        << QByteArray("<img\tsrc=FIFO>(2)") << "<img\tsrc=FIFO>(2)";
    QTest::newRow("bidi override") << QByteArray("x\xe2\x80\xaetxt.exe(7)")
                                   << Isolate(QStringLiteral("x\u202Etxt.exe")) + "(7)";
}

// Each row shows its whole text as a tooltip, over the text box and over the
// gauge alike, as plain text: markup in a value is not rendered, nothing
// that it names is read.
void GraphsTest::toolTips() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, tip);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("pipe")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    bytes.replace("FIFO", fifo);
    tip.replace("FIFO", QFile::decodeName(fifo));
    const FifoWatch watch(fifo);

    TGraphs list;
    QVERIFY(ShowList(list, 417, 100));
    list.AddGraph(std::string_view(bytes.constData(), bytes.size()), 50);
    TGraph* row = list.RowWidget(0);
    QStringList shown;
    for (QWidget* part : {static_cast<QWidget*>(row->Edit), static_cast<QWidget*>(row->Gauge)}) {
        QToolTip::hideText();
        const QPoint pos = part->rect().center();
        QHelpEvent help(QEvent::ToolTip, pos, part->mapToGlobal(pos));
        QApplication::sendEvent(part, &help);
        QTRY_VERIFY(QToolTip::isVisible());
        shown.append(QToolTip::text());
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->inherits("QTipLabel")) {
                top->grab(); // lays the tip's text out and paints it
            }
        }
    }
    QToolTip::hideText();
    QVERIFY(!watch.Opened());
    QCOMPARE(row->toolTip(), PlainToolTip(tip));
    QCOMPARE(shown, QStringList(2, PlainToolTip(tip)));
}

void GraphsTest::elisionKeepsCountInSight_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("count");
    QTest::newRow("user agent") << LongValue() << "(28)";
    // Long enough not to fit at 700 px whatever font draws it, a narrow
    // fallback's or a missing glyph's box included.
    QTest::newRow("Japanese")
        << QStringLiteral("/ログ/日本語のとても長いページの名前です/その下の長い名前のページ").repeated(3) +
               QStringLiteral("/索引.htm")
        << "(3)";
    QTest::newRow("bidi override") << QStringLiteral("x\u202E") + LongValue() << "(9)";
    QTest::newRow("large count") << LongValue() << "(2147483647)";
}

// Without the focus a long value is elided in the middle so that its count
// shows; the box is elided afresh for each width. With the focus the box
// holds and shows the whole text from its beginning and the caret reaches
// all of it. Copying gives the whole text either way.
void GraphsTest::elisionKeepsCountInSight() {
    QFETCH(QString, value);
    QFETCH(QString, count);
    TGraphs list;
    QVERIFY(ShowList(list, 417, 100));
    list.AddGraph(value + count, 50);
    TRowEdit* edit = list.RowWidget(0)->Edit;
    const QString text = edit->text();
    const QString whole = value + count;
    QVERIFY(!edit->hasFocus());

    QList<qsizetype> sizes;
    for (const int width : {417, 700}) {
        list.resize(width, 100);
        const QString shown = edit->ShownText();
        const qsizetype ellipsis = shown.indexOf(QChar(0x2026));
        QVERIFY(ellipsis > 0);
        QVERIFY(shown.endsWith(count));
        QCOMPARE(shown.left(ellipsis), text.left(ellipsis));
        QVERIFY(edit->fontMetrics().horizontalAdvance(shown) < edit->width());
        if (MayReorder(value)) {
            QVERIFY(shown.endsWith(QChar(0x2069) + count));
        }
        QCOMPARE(edit->text(), text);
        sizes.append(shown.size());
    }
    QVERIFY(sizes[1] > sizes[0]);
    list.resize(3000, 100);
    QCOMPARE(edit->ShownText(), text);

    list.resize(417, 100);

    // With the focus: the whole text from its beginning; End reaches the
    // count.
    edit->setFocus();
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(edit->ShownText(), text);
    QCOMPARE(edit->cursorPosition(), 0);
    QTest::keyClick(edit, Qt::Key_End);
    QCOMPARE(edit->cursorPosition(), text.size());
    for (int i = 0; i < count.size(); ++i) {
        QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier);
    }
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), count);
    edit->selectAll();
    clipboard->clear();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), whole);

    // The window inactive: elided again, the selection kept, and a copy of
    // it still the whole text.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(edit->ShownText().contains(QChar(0x2026)));
    QCOMPARE(edit->selectedText(), text);
    clipboard->clear();
    static_cast<QLineEdit*>(edit)->copy();
    QCOMPARE(clipboard->text(), whole);
}

QTEST_MAIN(GraphsTest)
#include "graphs_test.moc"
