// SPDX-License-Identifier: MIT
#include "scan/CombinedLog.h"

#include "scan/Scan.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnoki::combined {
namespace {

constexpr std::string_view kGet = "GET";
constexpr std::string_view kVersionStart = "HTTP/";
constexpr std::size_t kStampSize = 26; // dd/Mon/yyyy:HH:MM:SS +hhmm
constexpr std::size_t kDateSize = 10;  // YYYY-MM-DD
constexpr std::size_t kTimeSize = 8;   // HH:MM:SS
// A decoded byte comes from at most four escaped ones (\xHH).
constexpr std::size_t kMostEscapedBytes = 4;

// The first `c` in [p, end), or nullptr; the bytes up to `limit` (at or
// after `end`) may be read 16 at a time, so that a short rest of the line
// needs no byte-by-byte loop.
inline const char* FindBefore(const char* p, const char* end, const char* limit,
                              char c) noexcept {
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    while (p < end && limit - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)));
        if (m != 0) {
            const char* at = p + __builtin_ctz(m);
            return at < end ? at : nullptr;
        }
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == c) {
            return p;
        }
    }
    return nullptr;
}

// The two digits at `p` as a number, or -1.
inline int TwoDigits(const char* p) noexcept {
    const unsigned a = static_cast<unsigned char>(p[0]) - '0';
    const unsigned b = static_cast<unsigned char>(p[1]) - '0';
    return a < 10 && b < 10 ? static_cast<int>(a * 10 + b) : -1;
}

inline bool IsDigit(char c) noexcept {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0' < 10u;
}

inline bool IsLeap(int year) noexcept {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

inline int DaysIn(int year, int month) noexcept {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// 1..12 for the English month abbreviation at `p`, or 0.
inline int MonthOf(const char* p) noexcept {
    const auto key = static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 16 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
                     static_cast<unsigned char>(p[2]);
    constexpr auto k = [](const char* m) {
        return static_cast<std::uint32_t>(m[0]) << 16 | static_cast<std::uint32_t>(m[1]) << 8 |
               static_cast<std::uint32_t>(m[2]);
    };
    switch (key) {
    case k("Jan"): return 1;
    case k("Feb"): return 2;
    case k("Mar"): return 3;
    case k("Apr"): return 4;
    case k("May"): return 5;
    case k("Jun"): return 6;
    case k("Jul"): return 7;
    case k("Aug"): return 8;
    case k("Sep"): return 9;
    case k("Oct"): return 10;
    case k("Nov"): return 11;
    case k("Dec"): return 12;
    default: return 0;
    }
}

// A stamp's time, and the same time in UTC.
struct Stamp {
    int year, month, day, hour, minute, second;
};

// Reads and checks the 26 bytes of a stamp; false when they are not one.
// `utc` gets the time less the zone's offset.
// Without `convert`, `utc` is left alone where the check does not need it.
bool ReadStamp(const char* p, Stamp& utc, bool convert) noexcept {
    if (p[2] != '/' || p[6] != '/' || p[11] != ':' || p[14] != ':' || p[17] != ':' ||
        p[20] != ' ' || (p[21] != '+' && p[21] != '-')) {
        return false;
    }
    const int day = TwoDigits(p);
    const int month = MonthOf(p + 3);
    const int century = TwoDigits(p + 7);
    const int yy = TwoDigits(p + 9);
    const int hour = TwoDigits(p + 12);
    const int minute = TwoDigits(p + 15);
    const int second = TwoDigits(p + 18);
    const int zoneHours = TwoDigits(p + 22);
    const int zoneMinutes = TwoDigits(p + 24);
    if (month == 0 || century < 0 || yy < 0 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59 || zoneHours < 0 || zoneHours > 23 ||
        zoneMinutes < 0 || zoneMinutes > 59) {
        return false;
    }
    int year = century * 100 + yy;
    if (day > DaysIn(year, month)) {
        return false;
    }
    if (!convert && year != 0 && year != 9999) {
        return true; // in UTC still within the years 0000-9999
    }
    // A zone is less than a day: the date moves by one day at most.
    const int offset = (zoneHours * 60 + zoneMinutes) * 60;
    int t = hour * 3600 + minute * 60 + second + (p[21] == '+' ? -offset : offset);
    int m = month;
    int d = day;
    if (t < 0) {
        t += 86400;
        if (--d == 0) {
            if (--m == 0) {
                m = 12;
                --year;
            }
            d = DaysIn(year < 0 ? 0 : year, m);
        }
    } else if (t >= 86400) {
        t -= 86400;
        if (++d > DaysIn(year, m)) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++year;
            }
        }
    }
    if (year < 0 || year > 9999) {
        return false;
    }
    utc = Stamp{year, m, d, t / 3600, t / 60 % 60, t % 60};
    return true;
}

// The closing quote of a quoted value whose bytes begin at `p`: the first
// '"' that no backslash pairs with, which is one after an even run of
// backslashes; nullptr when there is none before `end`.
inline const char* CloseQuote(const char* p, const char* end, const char* limit) noexcept {
    const char* const from = p;
    for (;;) {
        const char* q = FindBefore(p, end, limit, '"');
        if (q == nullptr) {
            return nullptr;
        }
        const char* b = q;
        while (b > from && b[-1] == '\\') {
            --b;
        }
        if (((q - b) & 1) == 0) {
            return q;
        }
        p = q + 1;
    }
}

inline int HexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Writes the bytes of `raw` to `out` with its escapes undone; returns the
// end of what it wrote (at most raw.size() bytes).
char* Unescape(std::string_view raw, char* out) noexcept {
    const char* p = raw.data();
    const char* const end = p + raw.size();
    while (p < end) {
        const char* slash = scan::Find(p, end, '\\');
        if (slash == nullptr) {
            slash = end;
        }
        std::memcpy(out, p, static_cast<std::size_t>(slash - p));
        out += slash - p;
        p = slash;
        if (p == end) {
            break;
        }
        if (p + 1 == end) {
            *out++ = '\\'; // a lone backslash at the end stays
            break;
        }
        const char c = p[1];
        if (c == '"' || c == '\\') {
            *out++ = c;
            p += 2;
            continue;
        }
        if (c == 'x' && end - p >= 4) {
            const int high = HexDigit(p[2]);
            const int low = HexDigit(p[3]);
            if (high >= 0 && low >= 0) {
                *out++ = static_cast<char>(high * 16 + low);
                p += 4;
                continue;
            }
        }
        *out++ = '\\';
        *out++ = c;
        p += 2;
    }
    return out;
}

// `raw` with its escapes undone: itself when it has none.
inline std::string_view Unquoted(std::string_view raw, char* scratch) noexcept {
    if (scan::Find(raw.data(), raw.data() + raw.size(), '\\') == nullptr) {
        return raw;
    }
    return {scratch, static_cast<std::size_t>(Unescape(raw, scratch) - scratch)};
}

// A field that a space ends: from `p` to the space, at least one byte.
// Returns the byte after the space, or nullptr.
inline const char* Word(const char* p, const char* end, const char* limit,
                        std::string_view& out) noexcept {
    const char* sp = FindBefore(p, end, limit, ' ');
    if (sp == nullptr || sp == p) {
        return nullptr;
    }
    out = {p, static_cast<std::size_t>(sp - p)};
    return sp + 1;
}

// A quoted value at `p`: returns the byte after its closing quote, or
// nullptr.
inline const char* Quoted(const char* p, const char* end, const char* limit,
                          std::string_view& out) noexcept {
    if (p >= end || *p != '"') {
        return nullptr;
    }
    const char* close = CloseQuote(p + 1, end, limit);
    if (close == nullptr) {
        return nullptr;
    }
    out = {p + 1, static_cast<std::size_t>(close - (p + 1))};
    return close + 1;
}

inline char* TwoDigitsOut(char* out, int n) noexcept {
    out[0] = static_cast<char>('0' + n / 10);
    out[1] = static_cast<char>('0' + n % 10);
    return out + 2;
}

} // namespace

bool Split(std::string_view line, Kind kind, Line& out, const char* readable) noexcept {
    const char* p = line.data();
    const char* const end = p + line.size();
    const char* const limit = readable != nullptr && readable > end ? readable : end;
    if ((p = Word(p, end, limit, out.host)) == nullptr ||
        (p = Word(p, end, limit, out.ident)) == nullptr ||
        (p = Word(p, end, limit, out.user)) == nullptr) {
        return false;
    }
    // [stamp] and a space
    if (static_cast<std::size_t>(end - p) < kStampSize + 3 || p[0] != '[' ||
        p[kStampSize + 1] != ']' || p[kStampSize + 2] != ' ') {
        return false;
    }
    Stamp utc;
    if (!ReadStamp(p + 1, utc, false)) {
        return false;
    }
    out.stamp = {p + 1, kStampSize};
    p += kStampSize + 3;

    std::string_view request;
    if ((p = Quoted(p, end, limit, request)) == nullptr) {
        return false;
    }
    const char* const rb = request.data();
    const char* const re = rb + request.size();
    const char* first = FindBefore(rb, re, limit, ' ');
    if (first == nullptr || first == rb) {
        return false;
    }
    const char* last = re - 1;
    while (*last != ' ') {
        --last; // stops at `first` at the latest
    }
    if (last - first < 2 || static_cast<std::size_t>(re - (last + 1)) < kVersionStart.size() ||
        std::memcmp(last + 1, kVersionStart.data(), kVersionStart.size()) != 0) {
        return false;
    }
    out.method = {rb, static_cast<std::size_t>(first - rb)};
    out.target = {first + 1, static_cast<std::size_t>(last - (first + 1))};
    out.version = {last + 1, static_cast<std::size_t>(re - (last + 1))};

    // " sss " and the bytes
    if (end - p < 6 || p[0] != ' ' || TwoDigits(p + 1) < 0 ||
        !IsDigit(p[3]) || p[4] != ' ') {
        return false;
    }
    out.status = {p + 1, 3};
    p += 5;
    const char* bytes = p;
    if (*p == '-') {
        ++p;
    } else {
        while (p < end && IsDigit(*p)) {
            ++p;
        }
        if (p == bytes) {
            return false;
        }
    }
    out.bytes = {bytes, static_cast<std::size_t>(p - bytes)};
    out.referer = {};
    out.agent = {};
    if (kind != Kind::Combined) {
        return p == end || *p == ' ';
    }
    if (p == end || *p != ' ' || (p = Quoted(p + 1, end, limit, out.referer)) == nullptr) {
        return false;
    }
    if (p == end || *p != ' ' || (p = Quoted(p + 1, end, limit, out.agent)) == nullptr) {
        return false;
    }
    return p == end || *p == ' ';
}

std::size_t ValueBound(const Line& line, Field field) noexcept {
    switch (field) {
    case kDate:
    case kTime:
        return kDateSize;
    case kMethod:
        return line.method.size();
    case kStem:
    case kQuery:
        return line.target.size();
    case kVersion:
        return line.version.size();
    case kReferer:
        return line.referer.size();
    case kAgent:
        return line.agent.size();
    default:
        return 0;
    }
}

std::string_view RawValue(const Line& line, Field field) noexcept {
    switch (field) {
    case kHost:
        return line.host;
    case kIdent:
        return line.ident;
    case kUser:
        return line.user;
    case kMethod:
        return line.method;
    case kStem:
    case kQuery: {
        const std::string_view target = line.target;
        const char* mark = scan::Find(target.data(), target.data() + target.size(), '?');
        if (mark == nullptr) {
            return field == kStem ? target : std::string_view("-");
        }
        const auto at = static_cast<std::size_t>(mark - target.data());
        return field == kStem ? target.substr(0, at) : target.substr(at + 1);
    }
    case kVersion:
        return line.version;
    case kStatus:
        return line.status;
    case kBytes:
        return line.bytes;
    case kReferer:
        return line.referer;
    case kAgent:
        return line.agent;
    default:
        return {};
    }
}

std::string_view Value(const Line& line, Field field, char* scratch) noexcept {
    switch (field) {
    case kDate:
    case kTime: {
        Stamp utc{};
        ReadStamp(line.stamp.data(), utc, true);
        char* out = scratch;
        if (field == kDate) {
            out = TwoDigitsOut(out, utc.year / 100);
            out = TwoDigitsOut(out, utc.year % 100);
            *out++ = '-';
            out = TwoDigitsOut(out, utc.month);
            *out++ = '-';
            TwoDigitsOut(out, utc.day);
            return {scratch, kDateSize};
        }
        out = TwoDigitsOut(out, utc.hour);
        *out++ = ':';
        out = TwoDigitsOut(out, utc.minute);
        *out++ = ':';
        TwoDigitsOut(out, utc.second);
        return {scratch, kTimeSize};
    }
    case kMethod:
    case kStem:
    case kQuery:
    case kVersion:
    case kReferer:
    case kAgent:
        // Quoted, or inside the quoted request: its escapes undone.
        return Unquoted(RawValue(line, field), scratch);
    default:
        return RawValue(line, field);
    }
}

bool IsGet(const Line& line) noexcept {
    const std::string_view method = line.method;
    if (method == kGet) {
        return true;
    }
    if (method.size() > kGet.size() * kMostEscapedBytes ||
        scan::Find(method.data(), method.data() + method.size(), '\\') == nullptr) {
        return false;
    }
    char scratch[kGet.size() * kMostEscapedBytes];
    return Unquoted(method, scratch) == kGet;
}

bool StampValid(const char* stamp) noexcept {
    Stamp utc;
    return ReadStamp(stamp, utc, false);
}

bool Probe::Add(std::string_view line) noexcept {
    if (decided_) {
        return true;
    }
    if (!started_ && !line.empty() && line.front() == '#') {
        return false; // a header line at the top
    }
    started_ = true;
    if (line.empty()) {
        return false;
    }
    Line fields;
    const bool common = Split(line, Kind::Common, fields);
    const bool combined = common && Split(line, Kind::Combined, fields);
    if (seen_ == 0) {
        firstCommon_ = common;
        firstCombined_ = combined;
    }
    ++seen_;
    common_ += common ? 1 : 0;
    combined_ += combined ? 1 : 0;
    decided_ = !firstCommon_ || seen_ == kLines;
    return decided_;
}

Kind Probe::Result() const noexcept {
    if (seen_ == 0 || !firstCommon_) {
        return Kind::None;
    }
    if (firstCombined_ && combined_ * 2 >= seen_) {
        return Kind::Combined;
    }
    if (common_ * 2 >= seen_) {
        return Kind::Common;
    }
    return Kind::None;
}

} // namespace varnoki::combined
