// SPDX-License-Identifier: MIT
// A slow reading of Apache and nginx access log lines, written from the rules
// of the format alone (see analysis/scan/CombinedLog.h) without the parser's
// code: byte by byte, with std::string and the calendar of <chrono>. The
// line tests and the fuzz target hold the parser to it.
#pragma once

#include "Lines.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// 11 values for Common, 13 for Combined, in the order of the field names:
// c-ip x-ident cs-username date time cs-method cs-uri-stem cs-uri-query
// cs-version sc-status sc-bytes [cs(Referer) cs(User-Agent)].
using Values = std::vector<std::string>;

inline const std::vector<std::string> kNames = {
    "c-ip",      "x-ident",     "cs-username",  "date",       "time",
    "cs-method", "cs-uri-stem", "cs-uri-query", "cs-version", "sc-status",
    "sc-bytes",  "cs(Referer)", "cs(User-Agent)"};

inline bool Digit(char c) {
    return c >= '0' && c <= '9';
}

inline int Hex(char c) {
    const std::string digits = "0123456789abcdef";
    const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    const auto at = digits.find(lower);
    return at == std::string::npos || c == '\0' ? -1 : static_cast<int>(at);
}

// The escapes of a quoted value undone: \" \\ \xHH; any other pair kept.
inline std::string Unescape(const std::string& raw) {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '\\') {
            out += raw[i];
            i += 1;
        } else if (i + 1 == raw.size()) {
            out += '\\';
            i += 1;
        } else if (raw[i + 1] == '"' || raw[i + 1] == '\\') {
            out += raw[i + 1];
            i += 2;
        } else if (raw[i + 1] == 'x' && i + 3 < raw.size() && Hex(raw[i + 2]) >= 0 &&
                   Hex(raw[i + 3]) >= 0) {
            out += static_cast<char>(Hex(raw[i + 2]) * 16 + Hex(raw[i + 3]));
            i += 4;
        } else {
            out += raw[i];
            out += raw[i + 1];
            i += 2;
        }
    }
    return out;
}

// A number of `n` decimal digits at `at`, or -1.
inline int Number(const std::string& s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!Digit(s[i])) {
            return -1;
        }
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

inline std::string Padded(long long n, int width) {
    std::string s = std::to_string(n);
    while (static_cast<int>(s.size()) < width) {
        s = "0" + s;
    }
    return s;
}

// "dd/Mon/yyyy:HH:MM:SS +hhmm" as UTC date and time.
inline bool Stamp(const std::string& s, std::string& date, std::string& time) {
    using namespace std::chrono;
    if (s.size() != 26 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' ||
        s[17] != ':' || s[20] != ' ' || !(s[21] == '+' || s[21] == '-')) {
        return false;
    }
    const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m) {
        if (s.substr(3, 3) == months[m]) {
            month = m + 1;
        }
    }
    const int d = Number(s, 0, 2);
    const int y = Number(s, 7, 4);
    const int hh = Number(s, 12, 2);
    const int mm = Number(s, 15, 2);
    const int ss = Number(s, 18, 2);
    const int zh = Number(s, 22, 2);
    const int zm = Number(s, 24, 2);
    if (month == 0 || d < 0 || y < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 ||
        ss > 59 || zh < 0 || zh > 23 || zm < 0 || zm > 59) {
        return false;
    }
    const year_month_day local{year{y}, std::chrono::month{month},
                               day{static_cast<unsigned>(d)}};
    if (!local.ok()) {
        return false;
    }
    const minutes zone{(s[21] == '+' ? 1 : -1) * (zh * 60 + zm)};
    const sys_seconds at =
        sys_days{local} + hours{hh} + minutes{mm} + seconds{ss} - zone;
    const sys_days utcDay = floor<days>(at);
    const year_month_day utc{utcDay};
    const int uy = static_cast<int>(utc.year());
    if (uy < 0 || uy > 9999) {
        return false;
    }
    const long long secs = (at - utcDay).count();
    date = Padded(uy, 4) + "-" + Padded(static_cast<unsigned>(utc.month()), 2) + "-" +
           Padded(static_cast<unsigned>(utc.day()), 2);
    time = Padded(secs / 3600, 2) + ":" + Padded(secs / 60 % 60, 2) + ":" + Padded(secs % 60, 2);
    return true;
}

// A quoted value starting at `at` (the opening quote): its raw bytes, and
// `at` moved past the closing quote.
inline bool Quoted(const std::string& s, std::size_t& at, std::string& raw) {
    if (at >= s.size() || s[at] != '"') {
        return false;
    }
    std::size_t i = at + 1;
    raw.clear();
    while (i < s.size()) {
        if (s[i] == '\\') {
            raw += s[i];
            if (i + 1 < s.size()) {
                raw += s[i + 1];
            }
            i += 2;
        } else if (s[i] == '"') {
            at = i + 1;
            return true;
        } else {
            raw += s[i];
            i += 1;
        }
    }
    return false;
}

// The values of `text` read as a line of the Combined format (or the Common
// one), or nothing when it lacks the shape.
inline std::optional<Values> Parse(std::string_view text, bool combined) {
    const std::string s(text);
    Values v;
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        const std::size_t sp = s.find(' ', at);
        if (sp == std::string::npos || sp == at) {
            return std::nullopt;
        }
        v.push_back(s.substr(at, sp - at));
        at = sp + 1;
    }
    if (at + 29 > s.size() || s[at] != '[' || s[at + 27] != ']' || s[at + 28] != ' ') {
        return std::nullopt;
    }
    std::string date;
    std::string time;
    if (!Stamp(s.substr(at + 1, 26), date, time)) {
        return std::nullopt;
    }
    v.push_back(date);
    v.push_back(time);
    at += 29;
    std::string request;
    if (!Quoted(s, at, request)) {
        return std::nullopt;
    }
    const std::size_t first = request.find(' ');
    const std::size_t last = request.rfind(' ');
    if (first == std::string::npos || first == 0 || last <= first + 1 ||
        request.compare(last + 1, 5, "HTTP/") != 0) {
        return std::nullopt;
    }
    const std::string target = request.substr(first + 1, last - first - 1);
    const std::size_t mark = target.find('?');
    v.push_back(Unescape(request.substr(0, first)));
    v.push_back(Unescape(target.substr(0, mark)));
    v.push_back(mark == std::string::npos ? "-" : Unescape(target.substr(mark + 1)));
    v.push_back(Unescape(request.substr(last + 1)));
    // " sss bytes"
    if (at + 6 > s.size() || s[at] != ' ' || Number(s, at + 1, 3) < 0 || s[at + 4] != ' ') {
        return std::nullopt;
    }
    v.push_back(s.substr(at + 1, 3));
    at += 5;
    std::string bytes;
    if (s[at] == '-') {
        bytes = "-";
    } else {
        while (at + bytes.size() < s.size() && Digit(s[at + bytes.size()])) {
            bytes += s[at + bytes.size()];
        }
        if (bytes.empty()) {
            return std::nullopt;
        }
    }
    v.push_back(bytes);
    at += bytes.size();
    if (combined) {
        for (int k = 0; k < 2; ++k) {
            std::string raw;
            if (at >= s.size() || s[at] != ' ') {
                return std::nullopt;
            }
            ++at;
            if (!Quoted(s, at, raw)) {
                return std::nullopt;
            }
            v.push_back(Unescape(raw));
        }
    }
    if (at < s.size() && s[at] != ' ') {
        return std::nullopt;
    }
    return v;
}

// The lines of a log: CR LF, CR or LF ends one; a NUL ends the text.
using varnoki::reference::Lines;

// How a log is read, by its lines from the top: -1 for a W3C log, 0 for
// neither, 1 for Common, 2 for Combined. A line holding "#Fields:" makes it a
// W3C log, unless the log's kind was told before it: by the first ten lines
// past the '#' lines at the top and empty lines (or all of them, when there
// are fewer), of which the first and at least half must have the shape.
inline int KindOf(const std::vector<std::string>& lines) {
    std::vector<std::string> probe;
    std::size_t i = 0;
    bool top = true;
    for (; i < lines.size(); ++i) {
        if (lines[i].find("#Fields:") != std::string::npos) {
            return -1;
        }
        if (top && !lines[i].empty() && lines[i][0] == '#') {
            continue;
        }
        top = false;
        if (!lines[i].empty()) {
            probe.push_back(lines[i]);
        }
        if (probe.size() == 10) {
            break;
        }
    }
    if (probe.empty()) {
        return 0;
    }
    for (const bool combined : {true, false}) {
        std::size_t good = 0;
        for (const std::string& line : probe) {
            good += Parse(line, combined) ? 1 : 0;
        }
        if (Parse(probe[0], combined) && good * 2 >= probe.size()) {
            return combined ? 2 : 1;
        }
    }
    // Not told: a directive further on still makes it a W3C log.
    for (++i; i < lines.size(); ++i) {
        if (lines[i].find("#Fields:") != std::string::npos) {
            return -1;
        }
    }
    return 0;
}

using Records = std::vector<std::pair<std::string, std::int64_t>>;

// What counting a log by a field gives.
struct Counted {
    int kind = 0;                   // as KindOf gives it
    std::vector<std::string> names; // of its fields
    Records records;                // in order of first appearance
    std::int64_t bad = 0;           // lines without the shape, empty ones aside
};

inline bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The GET requests of an Apache or nginx log by `field` (named ignoring
// letter case), from the first line past the '#' lines at the top.
inline Counted Count(std::string_view log, const std::string& field) {
    Counted e;
    const std::vector<std::string> lines = Lines(log);
    e.kind = KindOf(lines);
    if (e.kind <= 0) {
        return e;
    }
    const std::size_t count = e.kind == 2 ? 13 : 11;
    e.names.assign(kNames.begin(), kNames.begin() + static_cast<std::ptrdiff_t>(count));
    std::size_t f = 0;
    while (f < count && !SameName(e.names[f], field)) {
        ++f;
    }
    std::size_t i = 0;
    while (i < lines.size() && !lines[i].empty() && lines[i][0] == '#') {
        ++i;
    }
    std::unordered_map<std::string, std::size_t> at;
    for (; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            continue;
        }
        const auto values = Parse(lines[i], e.kind == 2);
        if (!values) {
            ++e.bad;
        } else if (f < count && (*values)[5] == "GET") {
            const auto [it, added] = at.emplace((*values)[f], e.records.size());
            if (added) {
                e.records.emplace_back((*values)[f], 0);
            }
            ++e.records[it->second].second;
        }
    }
    return e;
}

} // namespace reference
