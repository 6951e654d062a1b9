// SPDX-License-Identifier: MIT
// The access logs Apache httpd and nginx write by default: the Common Log
// Format
//
//   host ident authuser [day/Mon/year:HH:MM:SS zone] "request" status bytes
//
// and the Combined Log Format, which adds ` "referer" "user-agent"`. Their
// fields get the names a W3C extended log gives the same data, so that a
// field is chosen and counted the same way in either kind of log.
//
// The shape of a line, exactly:
//  - host, ident and authuser: one or more bytes other than space, each
//    followed by one space;
//  - the time: "[", dd/Mon/yyyy:HH:MM:SS, a space, a zone +hhmm or -hhmm,
//    "]", then a space. Mon is Jan..Dec as written; the day must exist in
//    its month (Gregorian leap years), HH is 00-23, MM and SS 00-59, the
//    zone's hours 00-23 and minutes 00-59, and the time in UTC must fall in
//    the years 0000-9999;
//  - the request: a quoted value (below) whose bytes hold a method (the
//    bytes before the first space, at least one), a target (the bytes
//    between the first and the last space, at least one) and a version (the
//    bytes after the last space, beginning with "HTTP/"). So a "-" request,
//    an HTTP/0.9 request and the binary bytes a scanner sends do not have
//    the shape;
//  - a space, the status as three digits, a space, and the bytes sent as
//    "-" or one or more digits;
//  - for the Combined format: a space, the quoted referer, a space, the
//    quoted user agent;
//  - then the line ends, or a space begins further fields, which are not
//    read (nginx's "main" format adds "$http_x_forwarded_for", for one).
// A quoted value is a '"', then bytes in which a backslash pairs with the
// byte after it, then the first '"' that is not the second byte of such a
// pair.
//
// Values keep their bytes, except that in quoted values the format's own
// escapes are undone: \" gives ", \\ gives \, and \xHH (two hex digits,
// nginx's escape of a byte) gives that byte; any other backslash pair, and a
// lone backslash at the end of a value, stays as it is. The request is cut
// into its method, target and version, and the target into cs-uri-stem and
// cs-uri-query at its first '?', before escapes are undone, so an escaped
// byte is never taken for a separator. date and time are the line's time
// converted to UTC, as YYYY-MM-DD and HH:MM:SS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnoki::combined {

// What a log is read as: a W3C extended log or something else (None), or one
// of the two formats.
enum class Kind : std::uint8_t { None, Common, Combined };

// The fields, in the order their names are listed.
enum Field : int {
    kHost,
    kIdent,
    kUser,
    kDate,
    kTime,
    kMethod,
    kStem,
    kQuery,
    kVersion,
    kStatus,
    kBytes,
    kReferer,
    kAgent,
    kFieldCount
};

inline constexpr std::string_view kFieldNames[kFieldCount] = {
    "c-ip",      "x-ident",     "cs-username",  "date",       "time",
    "cs-method", "cs-uri-stem", "cs-uri-query", "cs-version", "sc-status",
    "sc-bytes",  "cs(Referer)", "cs(User-Agent)"};

// How many of the fields (the first ones) a log of `kind` has.
constexpr int FieldCount(Kind kind) noexcept {
    return kind == Kind::Combined ? kFieldCount : kind == Kind::Common ? kReferer : 0;
}

// Where the fields of one line lie in it, escapes not undone.
struct Line {
    std::string_view host;
    std::string_view ident;
    std::string_view user;
    std::string_view stamp; // the 26 bytes between [ and ]
    std::string_view method;
    std::string_view target;
    std::string_view version;
    std::string_view status;
    std::string_view bytes;
    std::string_view referer; // Combined only: between the quotes
    std::string_view agent;
};

// Whether `line` (without its line break) has the shape of `kind` (Common or
// Combined); fills `out` when it has. Nothing after the line plays a part;
// where the caller's bytes go on after it, `readable` (their end) lets the
// scans read ahead of the line's end in blocks. Reads nothing past the
// line, or past `readable` when given.
bool Split(std::string_view line, Kind kind, Line& out,
           const char* readable = nullptr) noexcept;

// The bytes of `field` as they stand in `line` (the target split at its
// first ?, "-" for no query): Value without the quoting undone. Empty for
// the date and time, which Value converts.
std::string_view RawValue(const Line& line, Field field) noexcept;

// How many bytes of scratch Value needs for `field` of `line`: at most the
// size of the line, and 10 for date and time; 0 when the value is a view of
// the line itself.
std::size_t ValueBound(const Line& line, Field field) noexcept;

// The value of `field` of a split line: a view of the line, or the value
// written into `scratch` (ValueBound(line, field) bytes or more).
std::string_view Value(const Line& line, Field field, char* scratch) noexcept;

// Whether the line's method, escapes undone, is exactly "GET".
bool IsGet(const Line& line) noexcept;

// Whether the 26 bytes at `stamp` (those between [ and ]) are a time of the
// shape above, its UTC time within the years 0000-9999.
bool StampValid(const char* stamp) noexcept;

// Tells a log's kind by its first lines: fed one line after another from
// the top, it skips the header lines (those that begin with '#' before any
// other line) and empty lines, and looks at the first kLines lines left (fewer
// when the log ends sooner). The log is Common when the first of them and
// at least half of them have the Common shape, and Combined when the first
// of them and at least half of them have the Combined shape. A log with a
// "#Fields:" directive is a W3C log, whatever its lines; that is for the
// caller to tell.
class Probe {
public:
    static constexpr int kLines = 10;

    // Takes the next line; true once the kind is known, so that no further
    // line changes Result.
    bool Add(std::string_view line) noexcept;
    // The kind by the lines taken so far.
    Kind Result() const noexcept;

private:
    bool started_ = false;
    bool decided_ = false;
    bool firstCommon_ = false;
    bool firstCombined_ = false;
    int seen_ = 0;
    int common_ = 0;
    int combined_ = 0;
};

} // namespace varnoki::combined
