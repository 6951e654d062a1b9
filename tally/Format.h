// SPDX-License-Identifier: MIT
// How varnoki-tally writes outside text (values, field names, file names):
// raw, escaped for a terminal, or quoted for a machine format. Pure
// functions on bytes; each appends to `out` and never fails but for memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnoki::tally {

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF) that starts at bytes[at], or 0 when
// the byte there starts none.
std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t at) noexcept;

bool IsValidUtf8(std::string_view bytes) noexcept;

// True when ForTerminal would change `bytes`.
bool NeedsTerminalEscape(std::string_view bytes) noexcept;

// The bytes as a terminal may show them: "\\" for a backslash, "\t" for a
// TAB, and "\xHH" (lowercase hex) for every byte of a C0 control (below
// 0x20), of DEL (0x7f), of a C1 control (U+0080..U+009F, encoded C2 80..C2 9F),
// of a bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069; U+202E is "\xe2\x80\xae") and for every byte that is not
// part of a well-formed UTF-8 sequence. The result is printable UTF-8, so a
// log cannot send an escape sequence (title, clear screen, clipboard) to the
// terminal nor turn the rest of the line round, and it reads back
// unambiguously.
void AppendForTerminal(std::string& out, std::string_view bytes);

// One TSV field: "\\", "\t", "\n" and "\r" for backslash, TAB, LF and CR;
// every other byte as it is.
void AppendTsvField(std::string& out, std::string_view bytes);

// One CSV field by RFC 4180: in double quotes, with quotes doubled, when it
// holds a comma, a double quote, CR or LF; otherwise as it is.
void AppendCsvField(std::string& out, std::string_view bytes);

// A JSON string literal (with its quotes) for `bytes`: well-formed UTF-8 is
// kept; each byte outside a well-formed sequence becomes U+FFFD. '"' and '\'
// are escaped, and so are C0 controls, DEL and C1 controls (\b \f \n \r \t or
// \u00XX), so the text is inert on a terminal as well. With `forTerminal`,
// the bidirectional controls that AppendForTerminal escapes are \uXXXX too
// (the same string to a JSON reader).
void AppendJsonString(std::string& out, std::string_view bytes, bool forTerminal = false);

// Base64 with padding (RFC 4648, section 4).
void AppendBase64(std::string& out, std::string_view bytes);

// count / total divided in binary64 (exact for counts below 2^53, so the
// number nearest to the exact quotient), written in the fewest decimal digits
// that read back to that number, in fixed notation (no exponent): 0.4, 1,
// 0.000125. Requires 0 <= count <= total and total > 0.
void AppendShare(std::string& out, std::int64_t count, std::int64_t total);

} // namespace varnoki::tally
