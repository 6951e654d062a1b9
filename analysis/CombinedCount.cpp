// SPDX-License-Identifier: MIT
#include "CombinedCount.h"

#include "count/SharedTally.h"
#include "source/Memory.h"
#include "Parallel.h"
#include "scan/FieldLayout.h"
#include "scan/Scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnoki::combined {
namespace {

// The values of up to kBatch counted lines, handed to the tally together so
// that it can overlap its look-ups. A value that needs its escapes undone or
// its time converted is written into the batch's own bytes, which the batch
// empties into the tally before they would overflow.
class Batch {
public:
    static constexpr std::size_t kBatch = 256;
    static constexpr std::size_t kBytes = std::size_t{64} << 10;

    explicit Batch(TURLLIST& tally) : tally_(tally) { store_.resize(kBytes); }

    void Add(const Line& line, Field field) {
        const std::size_t bound = ValueBound(line, field);
        char* scratch = nullptr;
        if (bound > 0) {
            if (bound > store_.size() - used_) {
                Flush();
                if (bound > store_.size()) {
                    store_.resize(bound); // a line longer than the store
                }
            }
            scratch = store_.data() + used_;
        }
        const std::string_view value = Value(line, field, scratch);
        if (value.data() == scratch) {
            used_ += value.size();
        }
        values_[pending_++] = value;
        if (pending_ == kBatch) {
            Flush();
        }
    }

    // A value that is a view of the log.
    void Add(std::string_view value) {
        values_[pending_++] = value;
        if (pending_ == kBatch) {
            Flush();
        }
    }

    void Flush() {
        tally_.AddURLs(values_, pending_);
        pending_ = 0;
        used_ = 0;
    }

private:
    TURLLIST& tally_;
    std::string_view values_[kBatch];
    std::size_t pending_ = 0;
    memory::Vector<char> store_;
    std::size_t used_ = 0;
};

using scan::NextLineStart;

constexpr std::size_t kBlock = 64;
constexpr std::size_t kStampSize = 26; // dd/Mon/yyyy:HH:MM:SS +hhmm
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

#if defined(__SSE2__)
// The masks of Masks (below) for the 16 bytes at p + 16 k, into bits 16 k on.
[[gnu::always_inline]] inline void Sixteen(const char* p, int k, std::uint64_t& low,
                                           std::uint64_t& spaces, std::uint64_t& quotes) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto lm = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8('\r')), v)));
    const auto sm = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    const auto qm = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
    low |= static_cast<std::uint64_t>(lm) << (16 * k);
    spaces |= static_cast<std::uint64_t>(sm) << (16 * k);
    quotes |= static_cast<std::uint64_t>(qm) << (16 * k);
}
#endif

// The three masks of the 64 bytes at `p`: bit i of `low` is set when byte i
// is at most CR (13): the line breaks, NUL, and the few other control bytes,
// which the caller tells apart; of `spaces` when it is a space; of `quotes`
// when it is a '"' or a backslash, the two bytes that decide where a quoted
// value ends.
[[gnu::always_inline]] inline void Masks(const char* p, std::uint64_t& low, std::uint64_t& spaces,
                                         std::uint64_t& quotes) noexcept {
#if defined(__SSE2__)
    std::uint64_t l = 0;
    std::uint64_t s = 0;
    std::uint64_t q = 0;
    // Four times by hand: the compiler does not unroll the loop.
    Sixteen(p, 0, l, s, q);
    Sixteen(p, 1, l, s, q);
    Sixteen(p, 2, l, s, q);
    Sixteen(p, 3, l, s, q);
    low = l;
    spaces = s;
    quotes = q;
#else
    low = spaces = quotes = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        low |= static_cast<std::uint64_t>(c <= '\r') << i;
        spaces |= static_cast<std::uint64_t>(c == ' ') << i;
        quotes |= static_cast<std::uint64_t>(c == '"' || c == '\\') << i;
    }
#endif
}

inline bool IsDigit(char c) noexcept {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0' < 10u;
}

// The names of a log's fields as a "#Fields:" directive line would give
// them, for a filter's rules to find their fields by: the same names, in
// the same order, as a W3C log of the same data names them.
std::string DirectiveOf(Kind kind) {
    std::string line(kDirectiveWord);
    for (int i = 0; i < FieldCount(kind); ++i) {
        line.push_back(' ');
        line.append(kFieldNames[i]);
    }
    return line;
}

const TFieldLayout& LayoutOf(Kind kind) {
    static const std::string kCombinedLine = DirectiveOf(Kind::Combined);
    static const std::string kCommonLine = DirectiveOf(Kind::Common);
    static const TFieldLayout kCombined(kCombinedLine);
    static const TFieldLayout kCommon(kCommonLine);
    return kind == Kind::Combined ? kCombined : kCommon;
}

// A filter at work on the lines of one count: for each line of the shape,
// the values at the positions its rules need are taken as Value gives them
// (views of the line where it has no escapes), and the run decides; the
// counted value goes to the batch. Neighbouring lines mostly share their
// time, so the date and time in UTC are kept for the last one.
class Filtering {
public:
    Filtering(Kind kind, TFilterRun& run, Batch& batch) noexcept
        : kind_(kind), fields_(static_cast<unsigned>(FieldCount(kind))), run_(run), batch_(batch) {}

    // A line that has the shape, split. `plain`: no quoted value of it holds
    // a backslash, so every value but the date and time is a view of the
    // line, as Value gives it.
    void Take(const combined::Line& line, bool plain) {
        const std::uint8_t* positions = run_.Positions();
        const unsigned count = run_.PositionCount();
        // The positions are ascending: those of the log's fields come first,
        // the rest (a name the log lacks stands at 255) are absent.
        unsigned present = 0;
        while (present < count && positions[present] < fields_) {
            ++present;
        }
        char* scratch = nullptr;
        if (!plain) {
            std::size_t bound = 0;
            for (unsigned k = 0; k < present; ++k) {
                bound += ValueBound(line, static_cast<Field>(positions[k]));
            }
            if (bound > scratch_.size()) {
                scratch_.resize(bound);
            }
            scratch = scratch_.data();
        }
        std::string_view* const values = values_; // a member: not cleared for every line
        for (unsigned k = 0; k < present; ++k) {
            const auto field = static_cast<Field>(positions[k]);
            if (field == kDate || field == kTime) {
                values[k] = When(line, field);
            } else if (plain) {
                values[k] = View(line, field);
            } else {
                values[k] = Value(line, field, scratch);
                if (values[k].data() == scratch) {
                    scratch += values[k].size();
                }
            }
        }
        if (run_.Accept(values, present)) {
            // The counted value is at the position of its slot, which is
            // present. Unless it is a view of the log, it is taken again
            // into the batch's own bytes.
            const unsigned slot = run_.ValueSlot();
            const auto field = static_cast<Field>(positions[slot]);
            if (plain && field != kDate && field != kTime) {
                batch_.Add(values[slot]);
            } else {
                batch_.Add(line, field);
            }
        }
    }

    // One line without its break: split, then taken or told as bad.
    void Line(std::string_view text, std::int64_t& bad) {
        if (text.empty()) {
            return;
        }
        combined::Line line;
        if (!Split(text, kind_, line)) {
            ++bad;
        } else {
            Take(line, false);
        }
    }

private:
    // Every field of the log and the position past them.
    static constexpr unsigned kMostValues = kFieldCount + 1;
    static constexpr std::size_t kDateSize = 10;
    static constexpr std::size_t kTimeSize = 8;
    static constexpr std::size_t kSeconds = 18; // where the stamp's seconds are

    // The value of `field` (not the date or time) of a line whose quoted
    // values hold no backslash: Value without escapes to undo.
    static std::string_view View(const combined::Line& line, Field field) noexcept {
        return combined::RawValue(line, field);
    }

    // The line's date or time in UTC, from the last line's when its stamp
    // is the same but for the seconds: a zone is whole minutes, so the
    // seconds are those of the UTC time.
    std::string_view When(const combined::Line& line, Field field) noexcept {
        const char* stamp = line.stamp.data();
        if (haveStamp_ && std::memcmp(stamp_, stamp, kSeconds) == 0 &&
            std::memcmp(stamp_ + kSeconds + 2, stamp + kSeconds + 2,
                        kStampSize - kSeconds - 2) == 0) {
            when_[kDateSize + 6] = stamp[kSeconds];
            when_[kDateSize + 7] = stamp[kSeconds + 1];
        } else {
            Value(line, kDate, when_);
            Value(line, kTime, when_ + kDateSize);
            std::memcpy(stamp_, stamp, kStampSize);
            haveStamp_ = true;
        }
        return field == kDate ? std::string_view(when_, kDateSize)
                              : std::string_view(when_ + kDateSize, kTimeSize);
    }

    const Kind kind_;
    const unsigned fields_;
    TFilterRun& run_;
    Batch& batch_;
    memory::Vector<char> scratch_;
    std::string_view values_[kMostValues]; // the line's values at the run's positions
    char stamp_[kStampSize] = {};
    char when_[kDateSize + kDateSize] = {}; // the date, then the time
    bool haveStamp_ = false;
};

// Counts the lines of one range, which starts at a line start. Each block of
// 64 bytes is turned into its masks once; the line ends are walked from the
// low-byte mask, and a ring keeps the space and quote masks of the last kRing
// blocks. A line is read in one left-to-right pass that checks exactly the
// shape Split does, at the same positions, each separator taken from a window
// of the bits of (at least) kReach bytes from some position on: the three
// spaces from the line's start, the request's closing quote and its spaces
// from its opening quote, and so on; where a value is longer, from further
// windows. Where the first window falls short of the three spaces (a long
// host, ident or authuser), where a quoted value holds a backslash, or where
// a line is longer than the ring, the line goes to Split. The time is checked
// against the last good time first, as neighbouring lines mostly share all of
// it but the seconds. With kFiltered, every line of the shape goes to
// `filtering` in place of the GET test.
template <bool kFiltered = false> class Walk {
public:
    static constexpr std::size_t kRing = 32; // blocks: lines of up to 2 KiB

    Walk(const char* begin, const char* end, Kind kind, int field, Batch& batch, std::int64_t& bad,
         Filtering* filtering = nullptr) noexcept
        : d_(begin), end_(end), kind_(kind), field_(field), batch_(batch), bad_(bad),
          filtering_(filtering) {
        Keep("[01/Jan/2000:00:00:00 +0000] "); // any good time
        static constexpr unsigned char kNotSeconds[8] = {0xff, 0xff, 0xff, 0, 0, 0xff, 0xff, 0xff};
        std::memcpy(&notSeconds_, kNotSeconds, sizeof notSeconds_);
    }

    // Counts the lines; returns where a NUL ended the text, or the end.
    template <bool kStopAtNul> const char* Run() {
        const std::size_t size = static_cast<std::size_t>(end_ - d_);
        std::size_t lineStart = 0;
        char pad[kBlock];
        for (std::size_t base = 0; base < size; base += kBlock) {
            const std::size_t avail = size - base;
            std::uint64_t low;
            std::uint64_t spaces;
            std::uint64_t quotes;
            if (avail < kBlock) {
                // The last block is copied so that nothing past the end is
                // read; the filler is in none of the masks.
                std::memcpy(pad, d_ + base, avail);
                std::memset(pad + avail, 'x', kBlock - avail);
                Masks(pad, low, spaces, quotes);
            } else {
                if (avail > kPrefetchAhead) {
                    __builtin_prefetch(d_ + base + kPrefetchAhead);
                }
                Masks(d_ + base, low, spaces, quotes);
            }
            const std::size_t block = base / kBlock;
            const std::size_t slot = block % kRing;
            spaces_[slot] = spaces;
            quotes_[slot] = quotes;
            // The first slot again after the last, so that a window is
            // eight bytes of the ring wherever it starts.
            if (slot == 0) {
                spaces_[kRing] = spaces;
                quotes_[kRing] = quotes;
            }
            if (lineStart > base) {
                low &= ~((std::uint64_t{1} << (lineStart - base)) - 1);
            }
            while (low != 0) {
                const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(low));
                low &= low - 1;
                const char c = d_[at];
                if (c != '\n' && c != '\r' && !(kStopAtNul && c == '\0')) {
                    continue; // a control byte inside the line
                }
                Line(lineStart, at, block);
                if (kStopAtNul && c == '\0') {
                    return d_ + at;
                }
                std::size_t next = at + 1;
                if (c == '\r' && next < size && d_[next] == '\n') {
                    ++next;
                }
                lineStart = next;
                if (next - base >= kBlock) {
                    break;
                }
                low &= ~((std::uint64_t{1} << (next - base)) - 1);
            }
        }
        if (lineStart < size) {
            Line(lineStart, size, (size - 1) / kBlock); // a last line without a break
        }
        return end_;
    }

private:
    // How far ahead of its block the walk asks for the bytes, as the tally's
    // look-ups disturb the hardware's sequential prefetch.
    static constexpr std::size_t kPrefetchAhead = 8 * kBlock;

    // How many bytes from its start a window surely covers.
    static constexpr std::size_t kReach = 57;

    // The bits of `ring` for the kReach bytes from `from` on (or more; those
    // after them are 0). The block after that of `from` may not have been
    // reached yet: its bits then stand for bytes past the line, which the
    // callers never take.
    [[gnu::always_inline]] static std::uint64_t Window(const std::uint64_t* ring,
                                                       std::size_t from) noexcept {
        if constexpr (std::endian::native == std::endian::little) {
            // Bit i of the ring is bit i % 8 of its byte i / 8: one load of
            // the eight bytes that hold bit `from`, then a shift of at most 7.
            const std::size_t bit = from % (kRing * kBlock);
            std::uint64_t w;
            std::memcpy(&w, reinterpret_cast<const unsigned char*>(ring) + bit / 8, sizeof w);
            return w >> (bit % 8);
        } else {
            const std::size_t block = from / kBlock;
            const unsigned shift = from % kBlock;
            return ring[block % kRing] >> shift | (ring[(block + 1) % kRing] << 1) << (63 - shift);
        }
    }

    // The first bit of `ring` in [from, to), or `to`.
    [[gnu::always_inline]] static std::size_t Next(const std::uint64_t* ring, std::size_t from,
                                                   std::size_t to) noexcept {
        for (;;) {
            const std::uint64_t m = Window(ring, from);
            if (m != 0) {
                return std::min(from + static_cast<std::size_t>(__builtin_ctzll(m)), to);
            }
            from += kReach;
            if (from >= to) {
                return to;
            }
        }
    }

    // The first `c` in [p, to), or nullptr; reads ahead in blocks of 16
    // where the range's bytes go on.
    [[gnu::always_inline]] const char* Find(const char* p, const char* to, char c) const noexcept {
#if defined(__SSE2__)
        const __m128i needle = _mm_set1_epi8(c);
        for (; p < to && end_ - p >= 16; p += 16) {
            const auto m = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), needle)));
            if (m != 0) {
                const char* at = p + __builtin_ctz(m);
                return at < to ? at : nullptr;
            }
        }
#endif
        for (; p < to; ++p) {
            if (*p == c) {
                return p;
            }
        }
        return nullptr;
    }

    // Whether [p, to) is one or more digits.
    [[gnu::always_inline]] bool Digits(const char* p, const char* to) const noexcept {
        const auto n = static_cast<std::size_t>(to - p);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (n - 1 < 8 && end_ - p >= 8) {
            // Eight bytes at once: a digit is 0x30-0x39, so its high half is
            // 3, and still is with 6 added; no byte carries into the next.
            constexpr std::uint64_t kHigh = 0xf0f0f0f0f0f0f0f0;
            constexpr std::uint64_t kThrees = 0x3030303030303030;
            const std::uint64_t x = Load8(p);
            const std::uint64_t wrong =
                ((x & kHigh) ^ kThrees) | (((x + 0x0606060606060606) & kHigh) ^ kThrees);
            return (wrong & (~std::uint64_t{0} >> (64 - 8 * n))) == 0;
        }
#endif
        if (n == 0) {
            return false;
        }
        for (; p < to; ++p) {
            if (!IsDigit(*p)) {
                return false;
            }
        }
        return true;
    }

    // Whether the 29 bytes at `b` are "[", a good time and "] ": those of the
    // last good ones with other seconds, or good ones of their own.
    bool Stamp(const char* b) noexcept {
        // All but the seconds (bytes 19 and 20) against the last good ones,
        // eight at a time.
        const std::uint64_t same = (Load8(b) ^ good_[0]) | (Load8(b + 8) ^ good_[1]) |
                                   ((Load8(b + 16) ^ good_[2]) & notSeconds_) |
                                   (Load8(b + 21) ^ good_[3]);
        if (same == 0 && static_cast<unsigned char>(b[19] - '0') < 6 && IsDigit(b[20])) {
            return true;
        }
        if (b[0] != '[' || b[kStampSize + 1] != ']' || b[kStampSize + 2] != ' ' ||
            !StampValid(b + 1)) {
            return false;
        }
        // In the years 0000 and 9999 the seconds may carry the UTC time out
        // of range, so such a time is not kept for the comparison.
        if (!(Load4(b + 8) == Load4("0000") || Load4(b + 8) == Load4("9999"))) {
            Keep(b);
        }
        return true;
    }

    void Keep(const char* b) noexcept {
        good_[0] = Load8(b);
        good_[1] = Load8(b + 8);
        good_[2] = Load8(b + 16);
        good_[3] = Load8(b + 21);
    }

    static std::uint64_t Load8(const char* p) noexcept {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    static std::uint32_t Load4(const char* p) noexcept {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    // The line at [a, e) by Split: for the lines the walk does not read.
    [[gnu::noinline]] void Split(std::size_t a, std::size_t e) {
        combined::Line line;
        if (!combined::Split({d_ + a, e - a}, kind_, line, end_)) {
            ++bad_;
        } else if constexpr (kFiltered) {
            filtering_->Take(line, false);
        } else if (field_ >= 0 && IsGet(line)) {
            batch_.Add(line, static_cast<Field>(field_));
        }
    }

    // The line at [a, e), whose end lies in block `last`.
    [[gnu::always_inline]] void Line(std::size_t a, std::size_t e, std::size_t last) {
        if (a == e) {
            return;
        }
        if (last - a / kBlock >= kRing) {
            Split(a, e);
            return;
        }
        const char* const d = d_;
        const std::uint64_t* const S = spaces_;
        const std::uint64_t* const Q = quotes_;
        // host, ident and authuser: the first three spaces, mostly within
        // one window from the line's start.
        std::uint64_t m = Window(S, a);
        const std::size_t s1 = a + static_cast<std::size_t>(__builtin_ctzll(m | kTop));
        m &= m - 1;
        const std::size_t s2 = a + static_cast<std::size_t>(__builtin_ctzll(m | kTop));
        m &= m - 1;
        if (m == 0) {
            Split(a, e); // a long host, ident or authuser
            return;
        }
        const std::size_t s3 = a + static_cast<std::size_t>(__builtin_ctzll(m));
        if (s3 >= e || s1 == a || s2 == s1 + 1 || s3 == s2 + 1) {
            ++bad_;
            return;
        }
        // [stamp] and a space
        const std::size_t u = s3 + 1;
        if (e - u < kStampSize + 3 || !Stamp(d + u)) {
            ++bad_;
            return;
        }
        // the request: its quotes, and its first and last spaces, mostly
        // within one window from its opening quote
        const std::size_t r = u + kStampSize + 3;
        if (r == e || d[r] != '"') {
            ++bad_;
            return;
        }
        const std::uint64_t quotes = Window(Q, r + 1);
        std::size_t q;
        std::size_t first;
        std::size_t lastSpace;
        if (quotes != 0) {
            const auto inside = static_cast<unsigned>(__builtin_ctzll(quotes));
            q = r + 1 + inside;
            if (q >= e) {
                ++bad_;
                return;
            }
            if (d[q] == '\\') {
                Split(a, e);
                return;
            }
            const std::uint64_t spaces = Window(S, r + 1) & ((std::uint64_t{1} << inside) - 1);
            if (spaces == 0) {
                ++bad_;
                return;
            }
            first = r + 1 + static_cast<std::size_t>(__builtin_ctzll(spaces));
            lastSpace = r + 1 + 63 - static_cast<std::size_t>(__builtin_clzll(spaces));
        } else {
            // A long request: its closing quote further on, and its spaces
            // one after another.
            q = Next(Q, r + 1 + kReach, e);
            if (q >= e) {
                ++bad_;
                return;
            }
            if (d[q] == '\\') {
                Split(a, e);
                return;
            }
            first = Next(S, r + 1, q);
            if (first == q) {
                ++bad_;
                return;
            }
            lastSpace = first;
            for (std::size_t at; (at = Next(S, lastSpace + 1, q)) < q;) {
                lastSpace = at;
            }
        }
        if (first == r + 1 || lastSpace - first < 2 || q - (lastSpace + 1) < 5 ||
            Load4(d + lastSpace + 1) != Load4("HTTP") || d[lastSpace + 5] != '/') {
            ++bad_;
            return;
        }
        // " sss " and the bytes
        const std::size_t t = q + 1;
        if (e - t < 6 || d[t] != ' ' || !IsDigit(d[t + 1]) || !IsDigit(d[t + 2]) ||
            !IsDigit(d[t + 3]) || d[t + 4] != ' ') {
            ++bad_;
            return;
        }
        // The bytes run to the next space or the line's end, and are "-" or
        // digits.
        const std::size_t bytes = t + 5;
        const std::uint64_t after = Window(S, bytes);
        if (after == 0) {
            Split(a, e);
            return;
        }
        const std::size_t bytesEnd =
            std::min(bytes + static_cast<std::size_t>(__builtin_ctzll(after)), e);
        if (!(d[bytes] == '-' ? bytesEnd == bytes + 1 : Digits(d + bytes, d + bytesEnd))) {
            ++bad_;
            return;
        }
        std::size_t p = bytesEnd;
        std::size_t referer = 0;
        std::size_t refererEnd = 0;
        std::size_t agent = 0;
        std::size_t agentEnd = 0;
        if (kind_ == Kind::Combined) {
            if (e - p < 2 || d[p] != ' ' || d[p + 1] != '"') {
                ++bad_;
                return;
            }
            // Both values' quotes, mostly within one window from the
            // referer on: its closing quote, the agent's opening one, and the
            // agent's closing one.
            referer = p + 2;
            std::uint64_t ahead = Window(Q, referer);
            refererEnd =
                ahead != 0 ? std::min(referer + static_cast<std::size_t>(__builtin_ctzll(ahead)), e)
                           : Next(Q, referer + kReach, e);
            if (refererEnd == e) {
                ++bad_;
                return;
            }
            if (d[refererEnd] == '\\') {
                Split(a, e);
                return;
            }
            p = refererEnd + 1;
            if (e - p < 2 || d[p] != ' ' || d[p + 1] != '"') {
                ++bad_;
                return;
            }
            agent = p + 2;
            // The bit after the referer's closing quote is the agent's
            // opening one, p + 1.
            ahead &= ahead - 1;
            ahead &= ahead - 1;
            agentEnd = ahead != 0
                           ? std::min(referer + static_cast<std::size_t>(__builtin_ctzll(ahead)), e)
                           : Next(Q, agent, e);
            if (agentEnd == e) {
                ++bad_;
                return;
            }
            if (d[agentEnd] == '\\') {
                Split(a, e);
                return;
            }
            p = agentEnd + 1;
        }
        if (p != e && d[p] != ' ') {
            ++bad_;
            return;
        }
        // The line has the shape; no quoted value holds a backslash, so no
        // value but the time needs more than a view of the line.
        const auto view = [d](std::size_t from, std::size_t to) {
            return std::string_view(d + from, to - from);
        };
        if constexpr (kFiltered) {
            combined::Line line;
            line.host = view(a, s1);
            line.ident = view(s1 + 1, s2);
            line.user = view(s2 + 1, s3);
            line.stamp = view(u + 1, u + 1 + kStampSize);
            line.method = view(r + 1, first);
            line.target = view(first + 1, lastSpace);
            line.version = view(lastSpace + 1, q);
            line.status = view(t + 1, t + 4);
            line.bytes = view(bytes, bytesEnd);
            line.referer = view(referer, refererEnd);
            line.agent = view(agent, agentEnd);
            filtering_->Take(line, true);
            return;
        }
        if (field_ < 0 || first - r != 4 || Load4(d + r + 1) != Load4("GET ")) {
            return;
        }
        std::string_view value;
        switch (field_) {
        case kHost:
            value = view(a, s1);
            break;
        case kIdent:
            value = view(s1 + 1, s2);
            break;
        case kUser:
            value = view(s2 + 1, s3);
            break;
        case kMethod:
            value = view(r + 1, first);
            break;
        case kStem:
        case kQuery: {
            const char* mark = Find(d + first + 1, d + lastSpace, '?');
            const std::size_t at = mark == nullptr ? lastSpace : static_cast<std::size_t>(mark - d);
            value = field_ == kStem   ? view(first + 1, at)
                    : mark == nullptr ? std::string_view("-")
                                      : view(at + 1, lastSpace);
            break;
        }
        case kVersion:
            value = view(lastSpace + 1, q);
            break;
        case kStatus:
            value = view(t + 1, t + 4);
            break;
        case kBytes:
            value = view(bytes, bytesEnd);
            break;
        case kReferer:
            value = view(referer, refererEnd);
            break;
        case kAgent:
            value = view(agent, agentEnd);
            break;
        default: {
            combined::Line line; // date and time: the time converted
            line.stamp = view(u + 1, u + 1 + kStampSize);
            batch_.Add(line, static_cast<Field>(field_));
            return;
        }
        }
        batch_.Add(value);
    }

    const char* const d_;
    const char* const end_;
    const Kind kind_;
    const int field_;
    Batch& batch_;
    std::int64_t& bad_;
    Filtering* const filtering_;
    std::uint64_t spaces_[kRing + 1] = {};
    std::uint64_t quotes_[kRing + 1] = {};
    std::uint64_t good_[4];    // the last good time, as Stamp compares it
    std::uint64_t notSeconds_; // the bytes of good_[3] other than the seconds
};

void CountInPieces(std::string_view bytes, Kind kind, int field, bool stopAtNul, unsigned workers,
                   TURLLIST& tally, TProgress* progress, std::int64_t& bad,
                   const TLineFilter* filter, bool share = true) {
    // The pieces count into one table shared by hash partition; when a NUL
    // ends the text before the last piece, with a tally per piece instead.
    std::optional<TSharedTally> shared;
    if (share) {
        shared.emplace(workers);
    }
    // Into the shared table, in many more pieces than there are workers,
    // taken in turn; a worker counts its pieces into one feed, reranked at
    // each. Without it, a tally per worker's piece.
    const unsigned count = shared ? parallel::PiecesFor(bytes.size(), workers) : workers;
    std::vector<std::size_t> cuts(count + 1, bytes.size());
    cuts[0] = 0;
    for (unsigned k = 1; k < count; ++k) {
        cuts[k] = std::max(cuts[k - 1], NextLineStart(bytes, bytes.size() / count * k));
    }
    std::vector<std::unique_ptr<TURLLIST>> parts(workers);
    for (unsigned k = shared ? 0 : 1; k < workers; ++k) {
        parts[k] = std::make_unique<TURLLIST>();
        if (shared) {
            shared->Attach(*parts[k], k);
        }
    }
    std::vector<std::int64_t> bads(count, 0);
    std::vector<char> endedEarly(count, 0); // one byte each: set at the same time
    const auto countPiece = [&](unsigned k, TURLLIST& into) {
        const std::string_view piece = bytes.substr(cuts[k], cuts[k + 1] - cuts[k]);
        std::optional<TFilterRun> run; // a filter's run of this piece's own
        if (filter != nullptr) {
            Bind(run.emplace(*filter), kind, field);
        }
        const char* stop = CountLines(piece, kind, field, stopAtNul, into, progress, true, bads[k],
                                      run ? &*run : nullptr);
        endedEarly[k] = stop != piece.data() + piece.size();
    };
    if (shared) {
        parallel::TakeInTurn(workers, count, [&](unsigned w, unsigned k) {
            shared->Rerank(*parts[w], k);
            countPiece(k, *parts[w]);
        });
    } else {
        parallel::For(workers, [&](unsigned k) { countPiece(k, k == 0 ? tally : *parts[k]); });
    }
    // The pieces after one that a NUL ended count nothing.
    unsigned merged = 1;
    while (merged < count && !endedEarly[merged - 1]) {
        ++merged;
    }
    if (shared && merged < count) {
        parts.clear();
        shared.reset();
        if (progress != nullptr) {
            progress->Restart(bytes.size());
        }
        CountInPieces(bytes, kind, field, stopAtNul, workers, tally, progress, bad, filter, false);
        return;
    }
    for (unsigned k = 0; k < merged; ++k) {
        bad += bads[k];
    }
    if (shared) {
        shared->Finish(tally);
        return;
    }
    tally.MergeParts(std::span(parts).subspan(1, merged - 1), workers);
}

} // namespace

void Bind(TFilterRun& run, Kind kind, int field) {
    // A name no field has, for a counted field the log lacks: its position
    // is then that of an absent name, as in a W3C log.
    run.Bind(LayoutOf(kind), field >= 0 ? kFieldNames[field] : std::string_view());
}

const char* CountLines(std::string_view bytes, Kind kind, int field, bool stopAtNul,
                       TURLLIST& tally, TProgress* progress, bool settle, std::int64_t& bad,
                       TFilterRun* run) {
    constexpr std::size_t kChunk = std::size_t{8} << 20;
    Batch batch(tally);
    std::optional<Filtering> filtering;
    if (run != nullptr) {
        filtering.emplace(kind, *run, batch);
    }
    const char* stop = bytes.data() + bytes.size();
    for (std::size_t from = 0; from < bytes.size();) {
        const std::size_t to =
            bytes.size() - from <= kChunk ? bytes.size() : NextLineStart(bytes, from + kChunk);
        const char* begin = bytes.data() + from;
        const char* end = bytes.data() + to;
        const char* at;
        if (filtering) {
            Walk<true> walk(begin, end, kind, field, batch, bad, &*filtering);
            at = stopAtNul ? walk.Run<true>() : walk.Run<false>();
        } else {
            Walk walk(begin, end, kind, field, batch, bad);
            at = stopAtNul ? walk.Run<true>() : walk.Run<false>();
        }
        if (progress != nullptr) {
            progress->Add(to - from);
            progress->ThrowIfCancelled();
        }
        if (at != end) {
            stop = at;
            break;
        }
        from = to;
    }
    batch.Flush();
    if (settle) {
        tally.Settle();
    }
    return stop;
}

std::int64_t Count(std::string_view bytes, Kind kind, int field, bool stopAtNul, TURLLIST& tally,
                   TProgress* progress, const TLineFilter* filter) {
    tally.Clear();
    std::int64_t bad = 0;
    const unsigned workers = parallel::Workers(bytes.size(), std::size_t{16} << 20, 8);
    if (workers > 1) {
        try {
            CountInPieces(bytes, kind, field, stopAtNul, workers, tally, progress, bad, filter);
            return bad;
        } catch (const std::bad_alloc&) {
            tally.Clear();
            bad = 0;
        }
        if (progress != nullptr) {
            progress->Restart(bytes.size());
        }
    }
    std::optional<TFilterRun> run;
    if (filter != nullptr) {
        Bind(run.emplace(*filter), kind, field);
    }
    CountLines(bytes, kind, field, stopAtNul, tally, progress, true, bad, run ? &*run : nullptr);
    return bad;
}

std::int64_t CountLineByLine(const TStringList& lines, std::int64_t first, Kind kind, int field,
                             TURLLIST& tally, const TLineFilter* filter) {
    tally.Clear();
    std::int64_t bad = 0;
    if (filter != nullptr) {
        TFilterRun run(*filter);
        Bind(run, kind, field);
        Batch batch(tally);
        Filtering filtering(kind, run, batch);
        TStringList::Cursor cursor = lines.LinesFrom(first);
        for (std::string_view text; cursor.Next(text);) {
            filtering.Line(text, bad);
        }
        batch.Flush();
        tally.Settle();
        return bad;
    }
    std::string scratch;
    TStringList::Cursor cursor = lines.LinesFrom(first);
    std::string_view text;
    while (cursor.Next(text)) {
        Line line;
        if (text.empty()) {
            continue;
        }
        if (!Split(text, kind, line)) {
            ++bad;
        } else if (field >= 0 && IsGet(line)) {
            scratch.resize(std::max<std::size_t>(ValueBound(line, static_cast<Field>(field)), 1));
            tally.AddURL(Value(line, static_cast<Field>(field), scratch.data()));
        }
    }
    return bad;
}

} // namespace varnoki::combined
