// SPDX-License-Identifier: MIT
// The two hot loops over a log's bytes, 64 bytes at a time: finding where the
// lines begin (the index built at load) and finding the wanted fields of
// every line (the count; WalkFields, for two fields here and for any number
// in LineFields.h). Each block is turned into bit masks of its line breaks
// and separators once, and the loops then walk the set bits, so the cost per
// line is a few bit operations and not a scan per field.
//
// Line model: CR LF is one break, any other CR or LF a break of its own, and
// the text ends at its first NUL.
//
// The masks use SSE2, the baseline of x86-64, so the program runs on every
// such machine. Copies built for AVX2 and AVX-512BW and chosen at run time
// were tried and measured: on the count they gave nothing beyond the noise,
// as the walk spent its time on the set bits of a line's separators, not
// making the masks. The bits of the fields between wanted ones are now
// cleared at once, with plain 64-bit operations (no pdep or popcnt, which
// baseline x86-64 lacks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnoki::linescan {

constexpr std::size_t kBlock = 64;

// Bit i of each mask is set when byte i of the block is that character.
inline std::uint64_t MaskOf(const char* p, char c) noexcept {
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        m |= static_cast<std::uint64_t>(
                 static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle))))
             << (16 * k);
    }
    return m;
#else
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        m |= static_cast<std::uint64_t>(p[i] == c) << i;
    }
    return m;
#endif
}

// Line breaks and separators of one block. With kNul the break mask also
// holds NUL bytes, and with kLoose any byte up to CR (13): one compare then
// finds them all, and the caller tells them apart by the byte, as bytes other
// than CR, LF and NUL below 14 (TAB and the like) are rare in logs.
template <bool kNul = false, bool kLoose = false>
inline void BreaksAndSeparators(const char* p, char separator, std::uint64_t& breaks,
                                std::uint64_t& separators) noexcept {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i sep = _mm_set1_epi8(separator);
    std::uint64_t b = 0;
    std::uint64_t s = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        __m128i ends;
        if constexpr (kLoose) {
            ends = _mm_cmpeq_epi8(_mm_min_epu8(v, cr), v);
        } else {
            ends = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
            if constexpr (kNul) {
                ends = _mm_or_si128(ends, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
            }
        }
        const auto bm = static_cast<unsigned>(_mm_movemask_epi8(ends));
        const auto sm = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, sep)));
        b |= static_cast<std::uint64_t>(bm) << (16 * k);
        s |= static_cast<std::uint64_t>(sm) << (16 * k);
    }
    breaks = b;
    separators = s;
#else
    std::uint64_t b = MaskOf(p, '\n') | MaskOf(p, '\r') | (kNul ? MaskOf(p, '\0') : 0);
    if (kLoose) {
        for (char c = 0; c < '\r'; ++c) {
            b |= MaskOf(p, c);
        }
    }
    breaks = b;
    separators = MaskOf(p, separator);
#endif
}

inline int CountBits(std::uint64_t m) noexcept {
    return __builtin_popcountll(m);
}

// What indexing one range of the text found.
template <class Marks> struct RangeIndex {
    Marks marks;                // start of every stride-th line begun in the range
    std::int64_t lines = 0;     // lines begun in the range
    std::size_t lastStart = 0;  // start of the last of them
    std::size_t nul = SIZE_MAX; // the first NUL of the range, if any
};

// Indexes the lines that begin in [from, to) of data[0, size): the line at 0
// itself when `from` is 0, and the line after every break in the range (a
// start at `size` begins nothing). A CR followed by an LF is one break, so
// such an LF begins nothing: this needs no state from earlier bytes, so
// ranges are indexed independently: a break ends at its LF, or at a CR that
// no LF follows, and the next line begins after it. Stops at the range's
// first NUL.
template <class Marks>
void IndexRange(const char* data, std::size_t from, std::size_t to, std::size_t size,
                std::int64_t stride, RangeIndex<Marks>& out) {
    const auto begin = [&](std::size_t start) {
        if (out.lines % stride == 0) {
            out.marks.push_back(start);
        }
        ++out.lines;
        out.lastStart = start;
    };
    if (from == 0 && to > 0 && data[0] != '\0') {
        begin(0);
    }
    // One byte at a time, for the tail of the range and blocks with a NUL.
    // Returns false at a NUL.
    const auto bytes = [&](std::size_t i, std::size_t end) -> bool {
        for (; i < end; ++i) {
            const char c = data[i];
            if (c == '\0') {
                out.nul = i;
                return false;
            }
            if (c != '\n' && c != '\r') {
                continue;
            }
            // The break ends at its LF, or at a CR that no LF follows.
            if (c == '\r' && i + 1 < size && data[i + 1] == '\n') {
                continue;
            }
            if (i + 1 < size) {
                begin(i + 1);
            }
        }
        return true;
    };
    std::size_t pos = from;
    for (; pos + kBlock <= to; pos += kBlock) {
        const char* p = data + pos;
        if (MaskOf(p, '\0') != 0) {
            bytes(pos, to);
            return;
        }
        const std::uint64_t lf = MaskOf(p, '\n');
        const std::uint64_t cr = MaskOf(p, '\r');
        // A break ends at every LF, and at every CR that no LF follows.
        const bool lfAfter = pos + kBlock < size && data[pos + kBlock] == '\n';
        std::uint64_t ends = lf | (cr & ~((lf >> 1) | (static_cast<std::uint64_t>(lfAfter) << 63)));
        if (pos + kBlock == size) {
            ends &= ~(std::uint64_t{1} << 63); // a start at the very end begins nothing
        }
        if (ends == 0) {
            continue;
        }
        const int n = CountBits(ends);
        // The line starts of this block that fall on a stride: at most one,
        // as a block holds at most 64 starts and the stride is larger.
        const std::int64_t toMark = (stride - out.lines % stride) % stride;
        if (toMark < n) {
            std::uint64_t m = ends;
            for (std::int64_t k = 0; k < toMark; ++k) {
                m &= m - 1;
            }
            out.marks.push_back(pos + static_cast<std::size_t>(__builtin_ctzll(m)) + 1);
        }
        out.lines += n;
        out.lastStart = pos + static_cast<std::size_t>(63 - __builtin_clzll(ends)) + 1;
    }
    bytes(pos, to);
}

// How far ahead of its block the field walk asks for the bytes.
constexpr std::size_t kPrefetchAhead = 8 * kBlock;

// The number of set bits, without the popcnt instruction that baseline
// x86-64 lacks (the builtin would call a library function).
inline unsigned BitCount(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

// The fewest fields the walk skips at once; a single one is stepped over.
constexpr unsigned kJump = 2;

// True when the line at `p` (which ends at or before `end`) begins with the
// word of a directive, "#Fields:". The word holds no break, so a match lies
// inside the line.
inline bool AtDirective(const char* p, const char* end) noexcept {
    constexpr char kWord[] = "#Fields:";
    constexpr std::size_t kSize = sizeof kWord - 1;
    return static_cast<std::size_t>(end - p) >= kSize && std::memcmp(p, kWord, kSize) == 0;
}

// The walk under both field loops: cuts every line of [begin, end), which
// starts at a line start, into fields at every `separator`, and hands the
// fields a line wants to `take`. The fields wanted are told by `take`, one at
// a time, by number:
// - take.First() is the first wanted field of a line (called at its start);
// - take.Take(start, end, next) receives the field numbered `next` and
//   returns true when the line wants no further field, else sets `next` to
//   the next one wanted (larger);
// - take.Line(done, field) ends a line: `done` when every wanted field was
//   taken, `field` the number of its last field.
// A line with n separators has n + 1 fields, empty ones included. With
// kStopAtNul, a NUL ends the text: the line in progress ends there and the
// NUL's position is returned; otherwise (and when there is none) the result
// is `end`. With kLogRules, the walk stops at the start of a line that begins
// with "#Fields:" and returns that start, and a line without a separator that
// holds a TAB goes to tabLine(lineStart, lineEnd) instead of take.Line; the
// separator must then be above CR, as the space is.
//
// The fields between two wanted ones are not stepped through one by one:
// the separators of the block up to its next break are the set bits of a
// mask, and the walk clears as many of them as it skips at once, so a line
// costs a few bit operations per wanted field, not per field.
template <bool kStopAtNul, bool kLogRules, class Take, class TabLine>
const char* WalkFields(const char* begin, const char* end, char separator, Take& take,
                       TabLine&& tabLine) {
    if constexpr (kLogRules) {
        if (begin < end && *begin == '#' && AtDirective(begin, end)) {
            return begin;
        }
    }
    const char* lineStart = begin;
    const char* fieldStart = begin;
    unsigned field = 0;          // number of the field that starts at fieldStart
    unsigned next = take.First(); // number of the next field the line wants
    bool done = false;           // every wanted field is known; only the line's end matters now
    // The line that began at lineStart ends at `at`. A line that has its
    // wanted fields before its end (every well-formed line) takes the same
    // path as without the rules of the log.
    const auto endLine = [&](const char* at) __attribute__((always_inline)) {
        if (!done) {
            if constexpr (kLogRules) {
                // No separator in the line, so the line is its field 0: a
                // TAB, if any, is found only now.
                if (field == 0 &&
                    std::memchr(fieldStart, '\t', static_cast<std::size_t>(at - fieldStart)) !=
                        nullptr) [[unlikely]] {
                    tabLine(fieldStart, at);
                    return;
                }
            }
            if (field == next) {
                done = take.Take(fieldStart, at, next);
            }
        }
        take.Line(done, field);
    };
    char pad[kBlock];
    for (const char* base = begin; base < end; base += kBlock) {
        const char* block = base;
        const auto avail = static_cast<std::size_t>(end - base);
        // The count stops for the tally every few hundred lines, whose hash
        // look-ups disturb the hardware's sequential prefetch; asking for the
        // bytes eight blocks ahead keeps the walk fed (10-15 % of a one-core
        // count of 1 GiB).
        if (avail > kPrefetchAhead) {
            __builtin_prefetch(base + kPrefetchAhead);
        }
        if (avail < kBlock) {
            // The last block is copied so that nothing past `end` is read.
            std::memcpy(pad, base, avail);
            std::memset(pad + avail, 0, kBlock - avail);
            block = pad;
        }
        std::uint64_t breaks = 0;
        std::uint64_t seps = 0;
        // The loose break mask may hold other low bytes, but never the
        // separator, which keeps its own mask; the space is the only
        // separator of the log passes, and any other takes the exact mask.
        const bool loose = kLogRules || static_cast<unsigned char>(separator) > '\r';
        if (loose) {
            BreaksAndSeparators<true, true>(block, separator, breaks, seps);
        } else {
            BreaksAndSeparators<kStopAtNul>(block, separator, breaks, seps);
        }
        if (avail < kBlock) {
            const std::uint64_t valid = (std::uint64_t{1} << avail) - 1;
            breaks &= valid;
            seps &= valid;
        }
        if (fieldStart > base) {
            // The line began after the start of this block (past the LF of a
            // CR LF that straddled the blocks).
            const std::uint64_t keep = ~((std::uint64_t{1} << (fieldStart - base)) - 1);
            breaks &= keep;
            seps &= keep;
        }
        // The breaks and separators not yet walked; once the line's fields
        // are known, its breaks only.
        std::uint64_t m = done ? breaks : (breaks | seps);
        while (m != 0) {
            if (!done && next - field >= kJump) {
                // Clear the bits of the separators before the field wanted
                // next at once, next - field of them or fewer when the block
                // runs out: when none of them is a break (or a byte that may
                // be one), they all end fields the line does not want.
                std::uint64_t rest = m;
                unsigned left = next - field;
                do {
                    rest &= rest - 1;
                } while (--left != 0 && rest != 0);
                const std::uint64_t skipped = m ^ rest;
                if ((skipped & breaks) == 0) [[likely]] {
                    field = next - left;
                    fieldStart = base + (63 - __builtin_clzll(skipped)) + 1;
                    m = rest;
                    if (m == 0) {
                        break;
                    }
                } else {
                    // The line (or the field, at a low byte that is no
                    // break) ends first: skip the separators before that
                    // byte only, which is then the lowest bit left.
                    const std::uint64_t first = skipped & breaks;
                    const std::uint64_t before = skipped & ((first & (0 - first)) - 1);
                    if (before != 0) {
                        field += BitCount(before);
                        fieldStart = base + (63 - __builtin_clzll(before)) + 1;
                        m &= ~before;
                    }
                }
            }
            const int j = __builtin_ctzll(m);
            const char* at = base + j;
            if ((breaks >> j & 1) == 0) {
                // A separator ends the current field.
                if (field == next) {
                    done = take.Take(fieldStart, at, next);
                }
                fieldStart = at + 1;
                ++field;
                m &= m - 1;
                if (done) {
                    m &= breaks;
                }
                continue;
            }
            if (loose && *at != '\n' && *at != '\r' && *at != '\0') {
                // A low byte that is no break: part of the field.
                breaks &= ~(std::uint64_t{1} << j);
                m &= m - 1;
                continue;
            }
            // The line ends here, or the text does, at a NUL.
            endLine(at);
            if (kStopAtNul && *at == '\0') {
                return at;
            }
            const char* nextLine = at + 1;
            if (*at == '\r' && nextLine < end && *nextLine == '\n') {
                ++nextLine;
            }
            if constexpr (kLogRules) {
                if (nextLine < end && *nextLine == '#' && AtDirective(nextLine, end)) {
                    return nextLine;
                }
            }
            lineStart = nextLine;
            fieldStart = nextLine;
            field = 0;
            next = take.First();
            done = false;
            const auto offset = static_cast<std::size_t>(nextLine - base);
            if (offset >= kBlock) {
                break;
            }
            m = (breaks | seps) & ~((std::uint64_t{1} << offset) - 1);
        }
    }
    if (lineStart < end) { // a last line without a break; its last field may be empty
        endLine(end);
    }
    return end;
}

// Finds fields `a` and `b` (a <= b, at most 255) of every line in
// [begin, end), which starts at a line start, and calls
// found(aStart, aEnd, bStart, bEnd) for each line that has field b. Lines,
// fields and the NUL are as WalkFields has them.
//
// With kLogRules, the walk also keeps the rules of the log's data lines
// (see WalkFields: it stops at a "#Fields:" line, and a line without a
// separator that holds a TAB goes to tabLine), and a line that has field a
// but not field b gives shortLine(aStart, aEnd).
template <bool kStopAtNul, bool kLogRules, class Found, class TabLine, class ShortLine>
const char* FieldsOfLines(const char* begin, const char* end, char separator, unsigned a,
                          unsigned b, Found&& found, TabLine&& tabLine, ShortLine&& shortLine) {
    struct Two {
        unsigned a;
        unsigned b;
        Found& found;
        ShortLine& shortLine;
        const char* aStart = nullptr;
        const char* aEnd = nullptr;
        const char* bStart = nullptr;
        const char* bEnd = nullptr;
        unsigned First() const { return a; }
        bool Take(const char* s, const char* e, unsigned& next) {
            if (next == a) {
                aStart = s;
                aEnd = e;
                if (a != b) {
                    next = b;
                    return false;
                }
            }
            bStart = s;
            bEnd = e;
            return true;
        }
        void Line(bool done, unsigned field) {
            if (done) {
                found(aStart, aEnd, bStart, bEnd);
            } else if constexpr (kLogRules) {
                if (field >= a) {
                    shortLine(aStart, aEnd);
                }
            }
        }
    } take{a, b, found, shortLine};
    return WalkFields<kStopAtNul, kLogRules>(begin, end, separator, take, tabLine);
}

// The walk without the rules of the log's data lines.
template <bool kStopAtNul, class Found>
const char* FieldsOfLines(const char* begin, const char* end, char separator, unsigned a,
                          unsigned b, Found&& found) {
    const auto none = [](const char*, const char*) {};
    return FieldsOfLines<kStopAtNul, false>(begin, end, separator, a, b, found, none, none);
}

} // namespace varnoki::linescan
