// SPDX-License-Identifier: MIT
#include "DisplayText.h"

#include <QFont>
#include <QGlyphRun>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>
#include <algorithm>
#include <optional>

// Checks how raw log bytes become text that is fit to show: decoded, wrapped so that its writing
// direction cannot disturb what follows, and turned into a tooltip that displays markup literally.
// The decoding, isolation and tooltip tests compare or parse returned strings. The count test goes
// further and lays the text out, using VisualOrder to find where the characters land on screen.
// Each test slot takes its rows from the _data slot named after it.
class DisplayTextTest : public QObject {
    Q_OBJECT

private slots:
    void decoding_data();
    void decoding();
    void isolation_data();
    void isolation();
    void countStaysAfterValue_data();
    void countStaysAfterValue();
    void plainToolTip_data();
    void plainToolTip();
};

namespace {

// The view does not own the bytes, so the array must outlive it. Taking the size from the array
// keeps any NUL inside.
std::string_view View(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// The characters of a one-line layout of `text` that show something, as
// indexes into `text`, left to right on the screen. Each is placed where the
// layout put its glyphs, whatever font they came from; format controls (the
// bidi marks, embeddings and isolates) draw nothing and are left out.
QList<qsizetype> VisualOrder(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    QTextOption option;
    // A fixed base direction keeps a value that begins with Hebrew from turning the whole line
    // round.
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough that the test texts stay on one line; a wrapped line would leave characters out
    // of the result.
    line.setLineWidth(100000);
    layout.endLayout();
    QList<std::pair<qreal, qsizetype>> placed;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].category() == QChar::Other_Format) {
            continue;
        }
        std::optional<qreal> left;
        // Asks for the glyphs of one UTF-16 unit at a time. The answer may be empty or hold
        // several runs, so the leftmost position found is taken and a unit without glyphs is
        // skipped.
        for (const QGlyphRun& run : line.glyphRuns(static_cast<int>(i), 1)) {
            for (const QPointF& position : run.positions()) {
                left = std::min(left.value_or(position.x()), position.x());
            }
        }
        if (left) {
            placed.append({*left, i});
        }
    }
    // Only positions are compared; a stable sort keeps characters at the same position in text
    // order.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<qsizetype> order;
    for (const auto& character : placed) {
        order.append(character.second);
    }
    return order;
}

} // namespace

// The expected results show the order of attempts: valid UTF-8 wins, then code page 932, and if
// both fail, UTF-8 with replacement characters.
void DisplayTextTest::decoding_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ASCII") << QByteArray("/index.htm?a=1&b=<2>") << "/index.htm?a=1&b=<2>";
    QTest::newRow("UTF-8 Japanese")
        << QByteArray("/\xe3\x83\xad\xe3\x82\xb0.htm") << QStringLiteral("/ログ.htm");
    // 0x83 cannot start a UTF-8 character, so the bytes are read as two pairs, 83 8D and 83 4F.
    // The second byte of the last pair would be a plain "O" on its own.
    QTest::newRow("Shift-JIS Japanese")
        << QByteArray("/\x83\x8d\x83\x4f.htm") << QStringLiteral("/ログ.htm");
    QTest::newRow("Shift-JIS kanji")
        << QByteArray("\x93\xfa\x96\x7b\x8c\xea") << QStringLiteral("日本語");
    QTest::newRow("half-width katakana") << QByteArray("\xb1\xb2\xb3") << QStringLiteral("ｱｲｳ");
    // Code page 932 rather than plain Shift-JIS: NEC's row 13 and the
    // fullwidth tilde.
    QTest::newRow("CP932 extensions")
        << QByteArray("\x87\x40\x81\x60") << QStringLiteral("①\uFF5E");
    // The literal is split because "a" is a hex digit: joined on, it would become part of the \xbf
    // escape. The same goes for the "b" in the next row.
    QTest::newRow("UTF-8 byte order mark kept") << QByteArray("\xef\xbb\xbf"
                                                              "a")
                                                << QStringLiteral("\uFEFFa");
    QTest::newRow("bidi override kept") << QByteArray("a\xe2\x80\xae"
                                                      "b")
                                        << QStringLiteral("a\u202Eb");
    // Bytes that are not UTF-8 but read as Shift-JIS are shown that way.
    QTest::newRow("UTF-8 then Shift-JIS")
        << QByteArray("\xe3\x83\xad\x83\x8d") << QStringLiteral("\u7E5D\uFF6Dロ");
    // C0 AF is an overlong form that UTF-8 forbids. Read as Shift-JIS, it is two half-width
    // katakana.
    QTest::newRow("overlong UTF-8") << QByteArray("\xc0\xaf") << QStringLiteral("\uFF80\uFF6F");
    // Neither: UTF-8 with U+FFFD for each bad byte.
    QTest::newRow("invalid in both") << QByteArray("/\xff") << QStringLiteral("/\uFFFD");
    // The byte FF rules out both encodings, so the text falls back to UTF-8: the valid first three
    // bytes survive and only the last is replaced.
    QTest::newRow("UTF-8 with a bad byte")
        << QByteArray("\xe3\x83\xad\xff") << QStringLiteral("ロ\uFFFD");
    // The final 83 has no second byte, so Shift-JIS fails. In UTF-8 each of the three bytes is a
    // stray continuation byte, hence three replacements.
    QTest::newRow("Shift-JIS cut off at the end")
        << QByteArray("\x83\x8d\x83") << QStringLiteral("\uFFFD\uFFFD\uFFFD");
    // The fallback replaces 85 alone; 40 is ASCII and stays as "@".
    QTest::newRow("unassigned Shift-JIS pair") << QByteArray("\x85\x40") << "\uFFFD@";
}

void DisplayTextTest::decoding() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(DisplayText(View(bytes)), shown);
    // U+2068 opens an isolate whose direction comes from its content and U+2069 closes it. The
    // plain wrapping is right for these rows because none holds isolate controls or a paragraph
    // separator.
    QCOMPARE(IsolatedText(View(bytes)), QChar(0x2068) + shown + QChar(0x2069));
}

void DisplayTextTest::isolation_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("isolated");
    QTest::addColumn<bool>("mayReorder");

    // The pair is added even around empty or plain text, where mayReorder is false.
    QTest::newRow("empty") << QString() << QStringLiteral("\u2068\u2069") << false;
    QTest::newRow("ASCII") << "exe.txt" << QStringLiteral("\u2068exe.txt\u2069") << false;
    QTest::newRow("Japanese") << QStringLiteral("ログ") << QStringLiteral("\u2068ログ\u2069")
                              << false;
    QTest::newRow("right-to-left override")
        << QStringLiteral("a\u202Etxt.exe") << QStringLiteral("\u2068a\u202Etxt.exe\u2069") << true;
    QTest::newRow("Hebrew") << QStringLiteral("\u05D0\u05D1")
                            << QStringLiteral("\u2068\u05D0\u05D1\u2069") << true;
    QTest::newRow("Arabic digit") << QStringLiteral("\u0661")
                                  << QStringLiteral("\u2068\u0661\u2069") << true;
    // This character takes two UTF-16 units, so looking at single units would not recognise it as
    // right-to-left.
    QTest::newRow("right-to-left outside the first plane")
        << QStringLiteral("\U00010800") << QStringLiteral("\u2068\U00010800\u2069") << true;
    QTest::newRow("balanced isolate inside")
        << QStringLiteral("\u2067x\u2069") << QStringLiteral("\u2068\u2067x\u2069\u2069") << true;
    // The stray closer would end the outer isolate early and let the override out. A second opener
    // in front gives it a partner: two openers, two closers.
    QTest::newRow("stray closer") << QStringLiteral("\u2069\u202Ex")
                                  << QStringLiteral("\u2068\u2068\u2069\u202Ex\u2069") << true;
    // The opposite case: the value's own opener would use up the outer closer, so one more closer
    // is added at the end.
    QTest::newRow("unclosed opener")
        << QStringLiteral("\u2067x") << QStringLiteral("\u2068\u2067x\u2069\u2069") << true;
    // A paragraph separator ends every open isolate, so it is replaced by a space and the wrapping
    // holds to the end.
    QTest::newRow("paragraph separator")
        << QStringLiteral("a\u2029\u202Eb") << QStringLiteral("\u2068a \u202Eb\u2069") << true;
}

void DisplayTextTest::isolation() {
    QFETCH(QString, text);
    QTEST(Isolate(text), "isolated");
    QTEST(MayReorder(text), "mayReorder");
}

void DisplayTextTest::countStaysAfterValue_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << "exe.txt";
    QTest::newRow("right-to-left override") << QStringLiteral("a\u202Etxt.exe");
    QTest::newRow("right-to-left embedding") << QStringLiteral("\u202Bx");
    QTest::newRow("Hebrew") << QStringLiteral("\u05D0\u05D1");
    QTest::newRow("stray closer") << QStringLiteral("\u2069\u202Ex");
    // 200 is more than the 125 embedding levels that the Unicode bidi algorithm allows, so this
    // tries the wrapping past that limit.
    QTest::newRow("many stray closers") << QString(200, QChar(0x2069)) + QStringLiteral("\u202Ex");
    QTest::newRow("override, then an unclosed opener") << QStringLiteral("\u202E\u2067x");
    QTest::newRow("paragraph separator") << QStringLiteral("a\u2029\u202Eb");
}

// Laid out as text, an isolated value is followed on screen by its count,
// in reading order, whatever the value holds.
void DisplayTextTest::countStaysAfterValue() {
    QFETCH(QString, value);
    const QFont font;
    const QString shown = Isolate(value);
    // "(", "7" and ")" follow the wrapped value in the string, at indexes n, n + 1 and n + 2.
    const qsizetype n = shown.size();
    const QList<qsizetype> order = VisualOrder(shown + "(7)", font);
    // Guards the subtraction below, and fails if the layout gave no glyphs for the count.
    QVERIFY(order.size() >= 3);
    QCOMPARE(order.mid(order.size() - 3), (QList<qsizetype>{n, n + 1, n + 2}));

    // The check sees the fault it guards against: an override that is not
    // isolated turns the count round. (An unclosed isolate of the value's own
    // shields the count without help, so such values are not tried bare.)
    const auto isolateControl = [](QChar c) {
        return c.unicode() >= 0x2066 && c.unicode() <= 0x2069;
    };
    // Of the rows above, the plain override and the paragraph separator pass this condition. For
    // the first, "a", U+202E and "txt.exe" make m = 9; the bare line reads "a)7(exe.txt", so its
    // last three indexes are 4, 3, 2 instead of 9, 10, 11.
    if (value.contains(QChar(0x202E)) && std::none_of(value.begin(), value.end(), isolateControl)) {
        const qsizetype m = value.size();
        const QList<qsizetype> bare = VisualOrder(value + "(7)", font);
        QVERIFY(bare.size() >= 3);
        QVERIFY(bare.mid(bare.size() - 3) != (QList<qsizetype>{m, m + 1, m + 2}));
    }
}

void DisplayTextTest::plainToolTip_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("markup") << "<b>x</b>(1)";
    // Loading this source would never reach an end, so the name must not be treated as a picture.
    QTest::newRow("image") << "<img src=/dev/zero>(2)";
    // The text already contains an entity; its "&" has to be escaped again, or "&lt;" would show
    // as "<".
    QTest::newRow("entity and quotes") << "&lt;a href=\"x\"&gt;(3)";
    // HTML normally merges runs of white space, so the tooltip must preserve them.
    QTest::newRow("tabs and runs of spaces") << "a\t\tb   c(4)";
    QTest::newRow("isolated value") << Isolate(QStringLiteral("a\u202Eb")) + "(5)";
}

// The tooltip's rich text holds `text` as text and nothing else.
void DisplayTextTest::plainToolTip() {
    QFETCH(QString, text);
    const QString tip = PlainToolTip(text);
    // Qt guesses a tooltip's format from its text; if this guess said plain, the tooltip's own
    // tags would be shown.
    QVERIFY(Qt::mightBeRichText(tip));
    QTextDocument document;
    document.setHtml(tip);
    // Parsing the tooltip back must return the original, which catches lost, merged or interpreted
    // characters.
    QCOMPARE(document.toPlainText(), text);
    // Equal text alone could hide formatting, so each fragment is also checked: an image, a link
    // or bold type would mean that markup was interpreted.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QVERIFY(!it.fragment().charFormat().isImageFormat());
            QVERIFY(!it.fragment().charFormat().isAnchor());
            QVERIFY(it.fragment().charFormat().fontWeight() == QFont::Normal);
        }
    }
}

// Supplies main with an application object, which fonts and text layout need.
QTEST_MAIN(DisplayTextTest)
#include "displaytext_test.moc"
