// SPDX-License-Identifier: MIT
// TLogStream: a log counted while it is read or decoded, chunk by chunk, the
// line in progress carried from one chunk to the next.
#include "LogAnalysis.h"

#include "CombinedCount.h"
#include "LogCount.h"
#include "Parallel.h"
#include "count/SharedTally.h"
#include "scan/Scan.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>
#include <stdexcept>
#include <utility>

namespace varnoki {

namespace {

// Where the line that is in progress at the end of `bytes` begins: just past
// the last break that is surely whole (a CR at the very end may yet be the
// first half of a CR LF). 0 when there is none.
std::size_t LastLineStart(std::string_view bytes) noexcept {
    std::size_t n = bytes.size();
    if (n > 0 && bytes[n - 1] == '\r') {
        --n;
    }
    while (n > 0 && bytes[n - 1] != '\n' && bytes[n - 1] != '\r') {
        --n;
    }
    return n;
}

// Where the first line of `bytes` that begins in it begins, when the bytes
// before it are the start of a line that `tailCR` tells whether it ended in
// a CR; npos when that is not yet known.
std::size_t FirstLineStart(std::string_view bytes, bool tailCR) noexcept {
    if (tailCR) {
        return !bytes.empty() && bytes[0] == '\n' ? 1 : 0;
    }
    const char* brk = scan::FindBreak(bytes.data(), bytes.data() + bytes.size());
    if (brk == nullptr) {
        return std::string_view::npos;
    }
    const auto q = static_cast<std::size_t>(brk - bytes.data());
    if (*brk == '\n') {
        return q + 1;
    }
    if (q + 1 == bytes.size()) {
        return std::string_view::npos;
    }
    return bytes[q + 1] == '\n' ? q + 2 : q + 1;
}

// Whether `lines` (whole lines, from a line start) hold a directive or a
// NUL: what only a count line by line can follow.
bool HoldsDirectiveOrNul(std::string_view lines) noexcept {
    if (lines.empty()) {
        return false;
    }
    if (lines[0] == '#' || std::memchr(lines.data(), '\0', lines.size()) != nullptr) {
        return true;
    }
    const char* const end = lines.data() + lines.size();
    for (const char* p = lines.data() + 1;
         (p = static_cast<const char*>(std::memchr(p, '#', static_cast<std::size_t>(end - p)))) !=
         nullptr;
         ++p) {
        if (p[-1] == '\n' || p[-1] == '\r') {
            return true;
        }
    }
    return false;
}

void CountBatches(TLogSource& source, std::string_view rest, unsigned workers,
                  std::string_view first, Layout& layout, const CountRules& rules,
                  TCountNotes& notes, TURLLIST& tally) {
    // The chunks are taken a batch at a time (as many as there are workers,
    // while the reader goes on filling the next ones), their whole lines
    // counted where they lie and a line across two chunks copied whole. Each
    // batch is counted in pieces by the workers into one tally shared by
    // all, each piece a feed ranked by its place in the stream, so that the
    // records come in the order of one pass. A batch that holds a later
    // directive or a NUL is counted on this thread as one feed, line by line
    // as before, since the layout in force there, or the end of the text,
    // is known only from the lines before.
    TSharedTally shared(workers);
    std::uint32_t rank = 0;
    std::vector<std::unique_ptr<TURLLIST>> feeds;
    std::vector<std::string_view> items;      // the batch's whole lines, in order
    std::vector<memory::Vector<char>> seams;  // lines across chunks, reused
    std::size_t seamsUsed = 0;
    memory::Vector<char> carry;
    CountRules pieceRules = rules;
    pieceRules.shared = nullptr; // each piece runs its filter itself
    bool ended = false;          // a NUL ended the text

    const auto addSeam = [&](std::string_view line) {
        if (seamsUsed == seams.size()) {
            seams.emplace_back();
        }
        memory::Vector<char>& seam = seams[seamsUsed++];
        seam.assign(line.begin(), line.end());
        items.emplace_back(seam.data(), seam.size());
    };
    const auto take = [&](std::string_view bytes) {
        if (!carry.empty()) {
            const std::size_t from = FirstLineStart(bytes, carry.back() == '\r');
            if (from == std::string_view::npos) {
                carry.insert(carry.end(), bytes.begin(), bytes.end());
                return;
            }
            carry.insert(carry.end(), bytes.begin(),
                         bytes.begin() + static_cast<std::ptrdiff_t>(from));
            addSeam({carry.data(), carry.size()});
            carry.clear();
            bytes.remove_prefix(from);
        }
        const std::size_t cut = LastLineStart(bytes);
        if (cut > 0) {
            items.push_back(bytes.substr(0, cut));
        }
        carry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end());
    };
    // One feed for each worker, ranked again for each batch: batch b's
    // piece k has rank b * workers + k.
    const auto feedFor = [&](unsigned k, std::uint32_t r) -> TURLLIST& {
        if (feeds.size() <= k) {
            feeds.push_back(std::make_unique<TURLLIST>());
            shared.Attach(*feeds.back(), r);
        } else {
            TSharedTally::Rerank(*feeds[k], r);
        }
        return *feeds[k];
    };
    std::vector<TCountNotes> found(workers);
    std::vector<std::size_t> bounds(workers + 1);
    const auto countBatch = [&] {
        if (items.empty() || ended) {
            return;
        }
        std::size_t total = 0;
        for (const std::string_view item : items) {
            total += item.size();
        }
        // Pieces of about equal size, each some of the items in order.
        const auto n = static_cast<unsigned>(std::min<std::size_t>(workers, items.size()));
        bounds[0] = 0;
        std::size_t i = 0;
        std::size_t sum = 0;
        for (unsigned k = 1; k < n; ++k) {
            const std::size_t want = total / n * k;
            while (i < items.size() && (sum < want || i <= bounds[k - 1])) {
                sum += items[i++].size();
            }
            bounds[k] = i;
        }
        bounds[n] = items.size();
        std::atomic<bool> odd{false};
        parallel::For(n, [&](unsigned k) {
            for (std::size_t j = bounds[k]; j < bounds[k + 1] && !odd.load(); ++j) {
                if (HoldsDirectiveOrNul(items[j])) {
                    odd.store(true);
                }
            }
        });
        const std::uint32_t base = rank;
        rank += workers;
        if (odd.load()) {
            TURLLIST& feed = feedFor(0, base);
            for (const std::string_view item : items) {
                if (!ended) {
                    ended = CountBytes<true>(item, layout, rules, feed, notes, nullptr, false).nul;
                }
            }
            feed.Settle();
            return;
        }
        std::vector<TURLLIST*> pieces(n);
        for (unsigned k = 0; k < n; ++k) {
            pieces[k] = &feedFor(k, base + k);
            found[k] = {};
        }
        parallel::For(n, [&](unsigned k) {
            for (std::size_t j = bounds[k]; j < bounds[k + 1]; ++j) {
                Layout in = layout; // no directive: the layout stays
                CountBytes<true>(items[j], in, pieceRules, *pieces[k], found[k], nullptr, false);
            }
            pieces[k]->Settle();
        });
        for (unsigned k = 0; k < n; ++k) {
            notes.Add(found[k]);
        }
    };

    take(first);
    take(rest);
    for (bool end = false; !end && !ended;) {
        for (unsigned got = 0; got < workers; ++got) {
            bool starved = false;
            const std::string_view chunk = source.Next(&starved);
            if (chunk.empty()) {
                end = !starved;
                break;
            }
            take(chunk);
        }
        if (end && !carry.empty()) {
            addSeam({carry.data(), carry.size()}); // the last line, which no break ends
            carry.clear();
        }
        countBatch();
        items.clear();
        seamsUsed = 0;
        source.Release();
    }
    // After a NUL the rest is only read, for its failure.
    source.Hold(0);
    source.Release();
    while (!source.Next().empty()) {
    }
    shared.Finish(tally);
    tally.Settle();
}

} // namespace

TLogStream::TLogStream(TLogAnalysis& log, const std::string& fileName)
    : log_(log),
      source_(std::make_unique<TLogSource>(fileName, TLogSource::Decode::Streamed)) {
    LoadHead();
}

TLogStream::TLogStream(TLogAnalysis& log, std::unique_ptr<TDecodeStream> stream,
                       const std::string& name)
    : log_(log), source_(std::make_unique<TLogSource>(std::move(stream), name)) {
    LoadHead();
}

void TLogStream::LoadHead() {
    const Head head = ReadHead(log_, *source_);
    streaming_ = head.streaming;
    rest_ = head.rest;
}

TLogStream::~TLogStream() = default;

void TLogStream::ThrowIfUnreadable() {
    drained_ = true;
    rest_ = {};
    source_->Drain();
}

void TLogStream::CountRequests() {
    if (!streaming_) {
        // The whole text is loaded; only the stream's end is still to be
        // read, for its failure.
        ThrowIfUnreadable();
        log_.CountRequests();
        return;
    }
    try {
        CountStream();
    } catch (...) {
        // A stream that does not decode is what a log decoded whole reports.
        ThrowIfUnreadable();
        throw;
    }
}

void TLogStream::CountStream() {
    TStringList& lines = log_.LogLines;
    TURLLIST& tally = log_.URLList;
    log_.Notes = {};
    TCountNotes notes;
    const Layout first = FirstLayout(log_, notes);
    tally.Clear();
    if (lines.Count() > lines.LoadedCount()) {
        throw std::logic_error("lines added to a partly loaded log");
    }
    if (drained_) {
        throw std::logic_error("a log counted after its stream was drained");
    }
    const DataStart start = FindDataStart(lines);
    if (start.rest.empty()) {
        throw EStringListError(start.first);
    }
    // The later directives are read only now: their names are gathered on
    // the way.
    log_.AddedNames.Clear();
    TFieldNameUnion names(log_.FieldNames);
    CountRules rules;
    rules.fieldName = log_.FieldName;
    rules.firstDirective = FirstDirectiveOf(log_);
    rules.names = &names;
    rules.added = &log_.AddedNames;
    // Under a filter, one run for every chunk, bound to the layout in force
    // as the directives come.
    std::optional<TFilterRun> run;
    if (log_.Filter != nullptr && !log_.Filter->IsPlainGet()) {
        rules.filter = log_.Filter;
        rules.firstNames = &log_.FieldNames;
        run.emplace(*rules.filter);
        BindRun(*run, first, rules);
        rules.shared = &*run;
    }
    Layout layout = StartLayout(lines, start.rest, first, rules, notes);
    const int combinedField = CombinedFieldOf(log_);
    log_.BadLines = 0;
    if (log_.Format != combined::Kind::None) {
        notes.MethodNamed = true;
        notes.ValueNamed = combinedField >= 0;
    }
    if (log_.Format != combined::Kind::None && run) {
        combined::Bind(*run, log_.Format, combinedField);
    }

    const unsigned workers =
        log_.Format == combined::Kind::None ? parallel::Workers(~std::size_t{0}, 1, 8) : 1;
    if (workers > 1 && source_->Hold(workers)) {
        const std::string_view rest = rest_;
        rest_ = {};
        CountBatches(*source_, rest, workers, start.rest, layout, rules, notes, tally);
        log_.Notes = notes;
        return;
    }

    // Whole lines are counted where they lie in each chunk; the line in
    // progress at a chunk's end is carried over and completed from the next.
    memory::Vector<char> carry;
    bool ended = false; // a NUL ended the text
    const auto count = [&](std::string_view bytes) {
        if (!ended && !bytes.empty()) {
            if (log_.Format != combined::Kind::None) {
                const char* stop =
                    combined::CountLines(bytes, log_.Format, combinedField, true, tally, nullptr,
                                         false, log_.BadLines, run ? &*run : nullptr);
                ended = stop != bytes.data() + bytes.size();
            } else {
                ended = CountBytes<true>(bytes, layout, rules, tally, notes, nullptr, false).nul;
            }
        }
    };
    const auto feed = [&](std::string_view bytes) {
        if (ended) {
            return;
        }
        if (!carry.empty()) {
            const std::size_t from = FirstLineStart(bytes, carry.back() == '\r');
            if (from == std::string_view::npos) {
                carry.insert(carry.end(), bytes.begin(), bytes.end());
                return;
            }
            carry.insert(carry.end(), bytes.begin(),
                         bytes.begin() + static_cast<std::ptrdiff_t>(from));
            count({carry.data(), carry.size()});
            carry.clear();
            bytes.remove_prefix(from);
        }
        const std::size_t cut = LastLineStart(bytes);
        count(bytes.substr(0, cut));
        carry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end());
    };
    feed(start.rest);
    feed(rest_);
    rest_ = {};
    for (std::string_view chunk; !(chunk = source_->Next()).empty();) {
        feed(chunk);
    }
    count({carry.data(), carry.size()}); // the last line, which no break ends
    tally.Settle();
    log_.Notes = notes;
}

bool TLogStream::ReadLaterFieldNames() {
    if (streaming_) {
        return false;
    }
    log_.ReadLaterFieldNames();
    return true;
}

} // namespace varnoki
