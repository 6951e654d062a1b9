// SPDX-License-Identifier: MIT
// Turning the bytes of a log or a file name into text for the screen. The
// bytes themselves are never changed: tallies, clipboard copies and file
// access keep them exact; only what is painted is decoded.
#pragma once

#include <QString>
#include <string_view>

// The bytes as text: UTF-8 where they are valid UTF-8, else Shift-JIS (CP932)
// where they decode as such, else UTF-8 with U+FFFD for each bad sequence.
QString DisplayText(std::string_view bytes);

// DisplayText wrapped in a Unicode first-strong isolate (U+2068 ... U+2069),
// so that bidi controls inside a value cannot reorder what follows it.
QString IsolatedText(std::string_view bytes);
