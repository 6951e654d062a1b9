// SPDX-License-Identifier: MIT
// Turning the bytes of a log or a file name into text for the screen. The
// bytes themselves are never changed: tallies, clipboard copies and file
// access keep them exact; only what is painted is decoded.
#pragma once

#include <QString>
#include <QStringView>
#include <string_view>

// The bytes as text: UTF-8 where they are valid UTF-8, else Shift-JIS (CP932)
// where they decode as such without a bad sequence, else UTF-8 with U+FFFD
// for each bad sequence. An initial byte order mark is kept as U+FEFF, so the
// text has one character for every character of the bytes.
QString DisplayText(std::string_view bytes);

// DisplayText wrapped in a Unicode first-strong isolate (U+2068 ... U+2069),
// so that bidi controls inside a value cannot reorder what follows it.
QString IsolatedText(std::string_view bytes);

// `text` (already decoded) wrapped in a first-strong isolate that nothing
// inside it can leave: for ordinary text that is U+2068 + text + U+2069. A
// stray U+2069 in the text would close the isolate early and an unclosed
// isolate inside it would swallow the closing mark, so each stray closer gets
// one more U+2068 in front and each unclosed opener one more U+2069 behind. A
// paragraph separator would end every isolate; it is shown as a space.
QString Isolate(QStringView text);

// How many U+2068 Isolate puts before `text` and how many U+2069 after it.
struct TIsolationMarks {
    qsizetype before = 1;
    qsizetype after = 1;
};
TIsolationMarks IsolationMarks(QStringView text);

// Whether `text` holds a character that can change the visual order of the
// text after it: a right-to-left letter or mark, an Arabic digit, or an
// explicit embedding, override or isolate control. Text without one lays out
// left to right in logical order, isolated or not.
bool MayReorder(QStringView text);

// A tooltip showing `text` literally. A tooltip guesses rich text from what
// it is given, so outside text goes in escaped, as one paragraph that keeps
// its spaces.
QString PlainToolTip(const QString& text);
