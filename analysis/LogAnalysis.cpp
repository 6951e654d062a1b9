// SPDX-License-Identifier: MIT
// The count of a loaded log: its bytes past the header block, in pieces over
// the cores, merged into the tally of one pass; an Apache or nginx log's too.
#include "LogAnalysis.h"

#include "CombinedCount.h"
#include "LogCount.h"
#include "count/SharedTally.h"
#include "Parallel.h"
#include "scan/Scan.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace varnoki {
namespace {

using scan::NextLineStart;

// Counts `bytes` in `workers` pieces cut at line starts, each into tallies
// of its own, then merges them in order into `tally`, which gives exactly
// the records, counts and order of one pass from top to bottom. A NUL ends
// the text: pieces after the one that holds it count nothing.
//
// Which layout is in force at a piece's start depends on the directives of
// the pieces before it. So every piece is first counted as far as its first
// later directive as if the layout at the start of the data held there (as
// it does in a log of one directive); the rest of a piece that has one is
// counted from the layout it gives; then the layout in force at each
// piece's start is known, and a piece counted by another one is counted
// again as far as its first directive.
template <bool kStopAtNul>
void CountInPieces(std::string_view bytes, Layout start, const CountRules& rules,
                   unsigned workers, TURLLIST& tally, TCountNotes& notes, TProgress* progress,
                   bool share = true) {
    // The pieces count into one table shared by hash partition; a text whose
    // pieces must be counted again (a later directive changes the layout) or
    // left out (after a NUL) is counted with a tally per piece instead.
    std::optional<TSharedTally> shared;
    if (share) {
        shared.emplace(workers);
    }
    // Into the shared table, the text goes in many more pieces than there
    // are workers, taken in turn (parallel::TakeInTurn); a worker counts
    // its pieces into one feed, reranked at each.
    const unsigned count = shared ? parallel::PiecesFor(bytes.size(), workers) : workers;
    std::vector<std::size_t> cuts(count + 1, bytes.size());
    cuts[0] = 0;
    for (unsigned k = 1; k < count; ++k) {
        cuts[k] = std::max(cuts[k - 1], NextLineStart(bytes, bytes.size() / count * k));
    }
    struct Piece {
        std::unique_ptr<TURLLIST> head; // piece 0 counts into `tally` itself
        std::unique_ptr<TURLLIST> body; // the part after its first later directive
        TCountNotes headNotes;
        TCountNotes bodyNotes;
        std::size_t resume = 0; // where the body begins; 0 when there is none
        Layout layout;          // in force at its end, when it has a body
        bool nul = false;       // a NUL ended the text in this piece
    };
    std::vector<Piece> pieces(count);
    // The shared table's feeds, one per worker; without it, a tally per
    // piece (the first piece's is `tally` itself).
    std::vector<std::unique_ptr<TURLLIST>> lanes;
    if (shared) {
        for (unsigned w = 0; w < workers; ++w) {
            lanes.push_back(std::make_unique<TURLLIST>());
            shared->Attach(*lanes.back(), 2 * w);
        }
    } else {
        for (unsigned k = 1; k < count; ++k) {
            pieces[k].head = std::make_unique<TURLLIST>();
        }
    }
    const auto countHead = [&](unsigned k, Layout layout, TProgress* heard, TURLLIST& into) {
        Piece& piece = pieces[k];
        const std::size_t end = piece.resume != 0 ? piece.resume : cuts[k + 1];
        const Stretch s = CountBytes<kStopAtNul>(bytes.substr(cuts[k], end - cuts[k]), layout,
                                                 rules, into, piece.headNotes, heard, true, true);
        piece.nul = s.nul;
        if (s.resume != nullptr) {
            piece.resume = static_cast<std::size_t>(s.resume - bytes.data());
            piece.layout = layout;
        }
    };
    if (shared) {
        parallel::TakeInTurn(workers, count, [&](unsigned w, unsigned k) {
            shared->Rerank(*lanes[w], 2 * k);
            countHead(k, start, progress, *lanes[w]);
        });
    } else {
        parallel::For(workers, [&](unsigned k) {
            countHead(k, start, progress, k == 0 ? tally : *pieces[k].head);
        });
    }

    std::vector<unsigned> bodies;
    for (unsigned k = 0; k < count; ++k) {
        if (pieces[k].resume != 0 && !pieces[k].nul) {
            bodies.push_back(k);
        }
    }
    const auto forEach = [](const std::vector<unsigned>& ks, const auto& task) {
        if (!ks.empty()) {
            parallel::For(static_cast<unsigned>(ks.size()), [&](unsigned i) { task(ks[i]); });
        }
    };
    const auto countBody = [&](unsigned k, TURLLIST& into) {
        Piece& piece = pieces[k];
        const std::size_t end = cuts[k + 1];
        piece.nul = CountBytes<kStopAtNul>(bytes.substr(piece.resume, end - piece.resume),
                                           piece.layout, rules, into, piece.bodyNotes, progress)
                        .nul;
    };
    // Into the shared table, the bodies too are taken in turn, by workers
    // of feeds of their own: a worker's feed must meet its pieces in the
    // order of the text, and a log may hold a later directive in every
    // piece.
    std::vector<std::unique_ptr<TURLLIST>> bodyLanes;
    if (shared && !bodies.empty()) {
        const auto n = static_cast<unsigned>(std::min<std::size_t>(workers, bodies.size()));
        for (unsigned w = 0; w < n; ++w) {
            bodyLanes.push_back(std::make_unique<TURLLIST>());
            shared->Attach(*bodyLanes.back(), 2 * w + 1);
        }
        parallel::TakeInTurn(n, static_cast<unsigned>(bodies.size()),
                             [&](unsigned w, unsigned i) {
                                 shared->Rerank(*bodyLanes[w], 2 * bodies[i] + 1);
                                 countBody(bodies[i], *bodyLanes[w]);
                             });
    } else {
        forEach(bodies, [&](unsigned k) {
            pieces[k].body = std::make_unique<TURLLIST>();
            countBody(k, *pieces[k].body);
        });
    }

    // The pieces after one that a NUL ended are left out.
    unsigned used = 0;
    while (used < count && !pieces[used++].nul) {
    }
    std::vector<Layout> inForce(used, start);
    std::vector<unsigned> again;
    for (unsigned k = 1; k < used; ++k) {
        inForce[k] = pieces[k - 1].resume != 0 ? pieces[k - 1].layout : inForce[k - 1];
        if (inForce[k] != start) {
            again.push_back(k);
        }
    }
    if (shared && (!again.empty() || used < count)) {
        pieces.clear();
        lanes.clear();
        bodyLanes.clear();
        shared.reset();
        if (progress != nullptr) {
            progress->Restart(bytes.size());
        }
        CountInPieces<kStopAtNul>(bytes, start, rules, workers, tally, notes, progress, false);
        return;
    }
    if (shared) {
        for (unsigned k = 0; k < used; ++k) {
            notes.Add(pieces[k].headNotes);
            notes.Add(pieces[k].bodyNotes);
        }
        shared->Finish(tally);
        return;
    }
    forEach(again, [&](unsigned k) {
        pieces[k].head->Clear();
        pieces[k].headNotes = {};
        countHead(k, inForce[k], nullptr, *pieces[k].head);
    });

    std::vector<std::unique_ptr<TURLLIST>> parts;
    for (unsigned k = 0; k < used; ++k) {
        if (k > 0) {
            parts.push_back(std::move(pieces[k].head));
        }
        notes.Add(pieces[k].headNotes);
        if (pieces[k].body != nullptr) {
            parts.push_back(std::move(pieces[k].body));
            notes.Add(pieces[k].bodyNotes);
        }
    }
    tally.MergeParts(parts, workers);
}

template <bool kStopAtNul>
void Count(std::string_view bytes, Layout start, const CountRules& rules, TURLLIST& tally,
           TCountNotes& notes, TProgress* progress) {
    // Long logs are counted in pieces on several cores, at most eight. Each
    // piece's tally may hold most of the distinct values; when the pieces'
    // tallies do not fit in memory, one pass alone may still.
    const unsigned workers = parallel::Workers(bytes.size(), std::size_t{16} << 20, 8);
    if (workers > 1) {
        TCountNotes found;
        try {
            CountInPieces<kStopAtNul>(bytes, start, rules, workers, tally, found, progress);
            notes.Add(found);
            return;
        } catch (const std::bad_alloc&) {
            tally.Clear();
        }
        if (progress != nullptr) {
            progress->Restart(bytes.size());
        }
    }
    CountBytes<kStopAtNul>(bytes, start, rules, tally, notes, progress);
}

} // namespace

// The field of an Apache or nginx log that `log` counts by, or -1.
int CombinedFieldOf(const TLogAnalysis& log) {
    const std::int64_t i = log.FieldNames.IndexOf(log.FieldName);
    return i >= 0 && i < combined::FieldCount(log.Format) ? static_cast<int>(i) : -1;
}

namespace {

// CountRequests for an Apache or nginx log.
void CountCombined(TLogAnalysis& log) {
    const int field = CombinedFieldOf(log);
    // Its fields bear W3C names, so a filter's rules bind to them as to a
    // directive's.
    const TLineFilter* filter =
        log.Filter != nullptr && !log.Filter->IsPlainGet() ? log.Filter : nullptr;
    log.URLList.Clear();
    log.BadLines = 0;
    // Such a log always names its method; the field, when it is one of its.
    log.Notes = {};
    log.Notes.MethodNamed = true;
    log.Notes.ValueNamed = field >= 0;
    TStringList& lines = log.LogLines;
    if (lines.Count() > lines.LoadedCount()) {
        if (lines.Partial()) {
            throw std::logic_error("lines added to a partly loaded log");
        }
        std::int64_t first = 0;
        while (IsHeaderLine(lines[first])) {
            ++first;
        }
        log.BadLines =
            combined::CountLineByLine(lines, first, log.Format, field, log.URLList, filter);
        return;
    }
    const DataStart start = FindDataStart(lines);
    if (start.rest.empty()) {
        lines.ThrowIfDamaged();
        throw EStringListError(start.first);
    }
    if (log.Progress != nullptr) {
        log.Progress->Restart(start.rest.size());
    }
    log.BadLines = combined::Count(start.rest, log.Format, field, lines.Partial(), log.URLList,
                                   log.Progress, filter);
    lines.ThrowIfDamaged();
    if (log.Progress != nullptr) {
        log.Progress->ThrowIfCancelled();
    }
}

} // namespace

void TCountNotes::Add(const TCountNotes& other) noexcept {
    LaterDirectives += other.LaterDirectives;
    MethodNamed = MethodNamed || other.MethodNamed;
    ValueNamed = ValueNamed || other.ValueNamed;
    EmptyName = EmptyName || other.EmptyName;
    Uncounted += other.Uncounted;
    SampledLines += other.SampledLines;
    OddLines += other.OddLines;
    Untimed += other.Untimed;
}

void TLogAnalysis::CountRequests() {
    if (Format != combined::Kind::None) {
        CountCombined(*this);
        return;
    }
    Notes = {};
    TCountNotes notes;
    const Layout first = FirstLayout(*this, notes);
    CountRules rules;
    rules.fieldName = FieldName;
    if (Filter != nullptr && !Filter->IsPlainGet()) {
        rules.filter = Filter;
        rules.firstNames = &FieldNames;
    }

    URLList.Clear();

    if (LogLines.Count() > LogLines.LoadedCount()) {
        if (LogLines.Partial()) {
            throw std::logic_error("lines added to a partly loaded log");
        }
        CountLineByLine(*this, first, rules, URLList, notes);
        Notes = notes;
        return;
    }

    // A file rewritten since it was opened is not counted as a mix of both.
    LogLines.ThrowIfDamaged();
    const DataStart start = FindDataStart(LogLines);
    const std::string_view rest = start.rest;
    if (rest.empty()) {
        LogLines.ThrowIfDamaged();
        throw EStringListError(start.first);
    }
    rules.firstDirective = FirstDirectiveOf(*this);
    const Layout layout = StartLayout(LogLines, rest, first, rules, notes);

    // The text is cut and split in one walk over its bytes; a partial list's
    // unread rest may hold a NUL, which ends the text.
    if (Progress != nullptr) {
        Progress->Restart(rest.size());
    }
    if (LogLines.Partial()) {
        Count<true>(rest, layout, rules, URLList, notes, Progress);
    } else {
        Count<false>(rest, layout, rules, URLList, notes, Progress);
    }
    LogLines.ThrowIfDamaged();
    // Counted: writers need not wait for this program any longer.
    LogLines.Unhold();
    if (Progress != nullptr) {
        Progress->ThrowIfCancelled();
    }
    Notes = notes;
}

} // namespace varnoki
