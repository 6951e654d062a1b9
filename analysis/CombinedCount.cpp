// SPDX-License-Identifier: MIT
#include "CombinedCount.h"

#include "Memory.h"
#include "Parallel.h"
#include "Scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The start of the first line that begins at or after `at` in `bytes`.
std::size_t NextLineStart(std::string_view bytes, std::size_t at) noexcept {
    const char* data = bytes.data();
    const char* brk = scan::FindBreak(data + at, data + bytes.size());
    if (brk == nullptr) {
        return bytes.size();
    }
    auto q = static_cast<std::size_t>(brk - data);
    if (*brk == '\n' && q > 0 && data[q - 1] == '\r' && q == at) {
        return q + 1; // `at` is the LF of a CR LF: its line starts after it
    }
    if (*brk == '\r' && q + 1 < bytes.size() && data[q + 1] == '\n') {
        ++q;
    }
    return q + 1;
}

// Bit i set when byte i of the 64 at `p` is at most CR (13): the line
// breaks, NUL, and the few other control bytes, which the caller tells apart.
inline std::uint64_t LowBytes(const char* p) noexcept {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        m |= static_cast<std::uint64_t>(static_cast<unsigned>(
                 _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, cr), v))))
             << (16 * k);
    }
    return m;
#else
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i) {
        m |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]) <= '\r') << i;
    }
    return m;
#endif
}

// `line` is the caller's, so that its fields are not set up again for every
// line of the log.
inline void CountLine(const char* p, const char* end, const char* readable, Kind kind, int field,
                      Batch& batch, std::int64_t& bad, Line& line) {
    if (p == end) {
        return;
    }
    if (!Split({p, static_cast<std::size_t>(end - p)}, kind, line, readable)) {
        ++bad;
    } else if (field >= 0 && IsGet(line)) {
        batch.Add(line, static_cast<Field>(field));
    }
}

// Counts the lines of [begin, end), which starts at a line start; returns
// where a NUL ended the text, or end. The line ends are found 64 bytes at a
// time from one mask per block.
template <bool kStopAtNul>
const char* CountRange(const char* begin, const char* end, Kind kind, int field, Batch& batch,
                       std::int64_t& bad) {
    constexpr std::size_t kBlock = 64;
    const char* lineStart = begin;
    Line line;
    char pad[kBlock];
    for (const char* base = begin; base < end; base += kBlock) {
        const auto avail = static_cast<std::size_t>(end - base);
        std::uint64_t m;
        if (avail < kBlock) {
            // The last block is copied so that nothing past `end` is read.
            std::memcpy(pad, base, avail);
            std::memset(pad + avail, 'x', kBlock - avail);
            m = LowBytes(pad);
        } else {
            m = LowBytes(base);
        }
        if (lineStart > base) {
            m &= ~((std::uint64_t{1} << (lineStart - base)) - 1);
        }
        while (m != 0) {
            const char* at = base + __builtin_ctzll(m);
            m &= m - 1;
            const char c = *at;
            if (c != '\n' && c != '\r' && !(kStopAtNul && c == '\0')) {
                continue; // a control byte inside the line
            }
            CountLine(lineStart, at, end, kind, field, batch, bad, line);
            if (kStopAtNul && c == '\0') {
                return at;
            }
            const char* next = at + 1;
            if (c == '\r' && next < end && *next == '\n') {
                ++next;
            }
            lineStart = next;
            const auto offset = static_cast<std::size_t>(next - base);
            if (offset >= kBlock) {
                break;
            }
            m &= ~((std::uint64_t{1} << offset) - 1);
        }
    }
    if (lineStart < end) {
        CountLine(lineStart, end, end, kind, field, batch, bad, line); // a last line without a break
    }
    return end;
}

void CountInPieces(std::string_view bytes, Kind kind, int field, bool stopAtNul, unsigned workers,
                   TURLLIST& tally, TProgress* progress, std::int64_t& bad) {
    std::vector<std::size_t> cuts(workers + 1, bytes.size());
    cuts[0] = 0;
    for (unsigned k = 1; k < workers; ++k) {
        cuts[k] = std::max(cuts[k - 1], NextLineStart(bytes, bytes.size() / workers * k));
    }
    std::vector<std::unique_ptr<TURLLIST>> parts(workers);
    for (unsigned k = 1; k < workers; ++k) {
        parts[k] = std::make_unique<TURLLIST>();
    }
    std::vector<std::int64_t> bads(workers, 0);
    std::vector<char> endedEarly(workers, 0); // one byte each: set at the same time
    parallel::For(workers, [&](unsigned k) {
        const std::string_view piece = bytes.substr(cuts[k], cuts[k + 1] - cuts[k]);
        const char* stop = CountLines(piece, kind, field, stopAtNul, k == 0 ? tally : *parts[k],
                                      progress, true, bads[k]);
        endedEarly[k] = stop != piece.data() + piece.size();
    });
    // The pieces after one that a NUL ended count nothing.
    unsigned merged = 1;
    while (merged < workers && !endedEarly[merged - 1]) {
        ++merged;
    }
    for (unsigned k = 0; k < merged; ++k) {
        bad += bads[k];
    }
    tally.MergeParts(std::span(parts).subspan(1, merged - 1), workers);
}

} // namespace

const char* CountLines(std::string_view bytes, Kind kind, int field, bool stopAtNul,
                       TURLLIST& tally, TProgress* progress, bool settle, std::int64_t& bad) {
    constexpr std::size_t kChunk = std::size_t{8} << 20;
    Batch batch(tally);
    const char* stop = bytes.data() + bytes.size();
    for (std::size_t from = 0; from < bytes.size();) {
        const std::size_t to =
            bytes.size() - from <= kChunk ? bytes.size() : NextLineStart(bytes, from + kChunk);
        const char* begin = bytes.data() + from;
        const char* end = bytes.data() + to;
        const char* at = stopAtNul ? CountRange<true>(begin, end, kind, field, batch, bad)
                                   : CountRange<false>(begin, end, kind, field, batch, bad);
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

std::int64_t Count(std::string_view bytes, Kind kind, int field, bool stopAtNul,
                   TURLLIST& tally, TProgress* progress) {
    tally.Clear();
    std::int64_t bad = 0;
    const unsigned workers = parallel::Workers(bytes.size(), std::size_t{16} << 20, 8);
    if (workers > 1) {
        try {
            CountInPieces(bytes, kind, field, stopAtNul, workers, tally, progress, bad);
            return bad;
        } catch (const std::bad_alloc&) {
            tally.Clear();
            bad = 0;
        }
        if (progress != nullptr) {
            progress->Restart(bytes.size());
        }
    }
    CountLines(bytes, kind, field, stopAtNul, tally, progress, true, bad);
    return bad;
}

std::int64_t CountLineByLine(const TStringList& lines, std::int64_t first, Kind kind, int field,
                             TURLLIST& tally) {
    tally.Clear();
    std::int64_t bad = 0;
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
