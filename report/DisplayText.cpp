// SPDX-License-Identifier: MIT
#include "DisplayText.h"

#include <QStringDecoder>
#include <algorithm>

namespace {

// Turns raw bytes into a QString and keeps decoded text from reordering what follows it.
// DisplayText picks the decoding, IsolatedText passes its result to Isolate, and Isolate takes its
// mark counts from IsolationMarks. MayReorder lets a caller skip the wrapping. The functions share
// no state, so no order of calls is needed.
constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

bool IsAscii(std::string_view bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes without state, so a sequence cut off at the end counts as an error,
// and keeps an initial byte order mark.
QString Decode(QStringDecoder& decoder, std::string_view bytes, bool& failed) {
    QString text =
        decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    failed = decoder.hasError();
    return text;
}

constexpr auto kFlags =
    QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;

// Embeddings and overrides are left out: U+2069 does not pair with them, and closing an isolate
// also ends those opened inside it.
bool IsIsolateOpener(QChar c) noexcept {
    const QChar::Direction d = c.direction();
    return d == QChar::DirLRI || d == QChar::DirRLI || d == QChar::DirFSI;
}

} // namespace

QString DisplayText(std::string_view bytes) {
    // Bytes below 0x80 mean the same in Latin-1 and UTF-8, so no decoder is needed. Empty input
    // takes this path too.
    if (IsAscii(bytes)) {
        return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    QStringDecoder utf8(QStringDecoder::Utf8, kFlags);
    bool failed = false;
    QString text = Decode(utf8, bytes, failed);
    if (!failed) {
        return text;
    }
    // ICU's Shift_JIS converter (also known as windows-31j, cp932) is the
    // Windows code page 932, NEC and IBM extensions included.
    QStringDecoder shiftJis("Shift_JIS", kFlags);
    // Without a converter of that name the decoder is invalid, and the UTF-8 text with its
    // replacement characters is returned.
    if (shiftJis.isValid()) {
        bool sjisFailed = false;
        QString sjis = Decode(shiftJis, bytes, sjisFailed);
        if (!sjisFailed) {
            return sjis;
        }
    }
    return text;
}

QString IsolatedText(std::string_view bytes) {
    return Isolate(DisplayText(bytes));
}

TIsolationMarks IsolationMarks(QStringView text) {
    qsizetype strayClosers = 0;
    qsizetype open = 0;
    // Order matters, as a closer cannot match a later opener: U+2069 then U+2067 gives
    // strayClosers 1 and open 1, so {2, 2}.
    for (const QChar c : text) {
        if (IsIsolateOpener(c)) {
            ++open;
        } else if (c.direction() == QChar::DirPDI) {
            if (open > 0) {
                --open;
            } else {
                ++strayClosers;
            }
        }
    }
    return {strayClosers + 1, open + 1};
}

QString Isolate(QStringView text) {
    const TIsolationMarks marks = IsolationMarks(text);
    QString isolated;
    isolated.reserve(marks.before + text.size() + marks.after);
    isolated.append(QString(marks.before, QChar(kFirstStrongIsolate)));
    for (const QChar c : text) {
        // One character replaces one, so the length stays the same and TRowEdit::WholeIndex can
        // map positions by the mark counts alone.
        isolated.append(c.direction() == QChar::DirB ? QChar(u' ') : c);
    }
    isolated.append(QString(marks.after, QChar(kPopDirectionalIsolate)));
    return isolated;
}

bool MayReorder(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Right-to-left scripts live outside the first plane too.
        char32_t code = text[i].unicode();
        // A pair is judged as one character: D802 DC00 becomes U+10800. A lone surrogate is looked
        // up as it stands, and the bound check stops a read past the end.
        if (QChar::isHighSurrogate(code) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
            ++i;
        }
        switch (QChar::direction(code)) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirPDF:
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirPDI:
            return true;
        default:
            break;
        }
    }
    return false;
}

QString PlainToolTip(const QString& text) {
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}
