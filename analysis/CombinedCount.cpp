// SPDX-License-Identifier: MIT
#include "CombinedCount.h"

#include "Memory.h"
#include "Parallel.h"
#include "Scan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// Counts the lines of [p, end); returns where a NUL ended the text, or end.
template <bool kStopAtNul>
const char* CountRange(const char* p, const char* end, Kind kind, int field, Batch& batch,
                       std::int64_t& bad) {
    while (p < end) {
        const char* brk = kStopAtNul ? scan::FindBreakOrNul(p, end) : scan::FindBreak(p, end);
        const char* lineEnd = brk != nullptr ? brk : end;
        if (lineEnd != p) {
            Line line;
            if (!Split({p, static_cast<std::size_t>(lineEnd - p)}, kind, line)) {
                ++bad;
            } else if (field >= 0 && IsGet(line)) {
                batch.Add(line, static_cast<Field>(field));
            }
        }
        if (brk == nullptr) {
            break;
        }
        if (kStopAtNul && *brk == '\0') {
            return brk;
        }
        p = brk + 1;
        if (*brk == '\r' && p < end && *p == '\n') {
            ++p;
        }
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
