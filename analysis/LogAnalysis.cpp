// SPDX-License-Identifier: MIT
#include "LogAnalysis.h"

#include "CombinedCount.h"
#include "count/SharedTally.h"
#include "scan/ExtractField.h"
#include "scan/FieldLayout.h"
#include "Filter.h"
#include "scan/LineFields.h"
#include "scan/LineScan.h"
#include "Parallel.h"
#include "scan/Scan.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace varnoki {
namespace {

constexpr char kSpace = ' ';
constexpr std::string_view kDirective = "#Fields:";
constexpr std::string_view kGet = "GET";
constexpr std::string_view kMethodName = "cs-method";
// Field indexes are 8 bits wide, so a directive names at most fields 1..255.
constexpr int kMaxNameIndex = 255;

bool IsHeaderLine(std::string_view line) noexcept {
    return !line.empty() && line.front() == '#';
}

// A position in FieldNames as the 8-bit field index the splitter takes: its
// low 8 bits, so an absent name (-1) becomes 255.
std::uint8_t FieldIndexOf(std::int64_t position) noexcept {
    return static_cast<std::uint8_t>(position & 0xFF);
}

} // namespace

namespace {

bool IsDirectiveLine(std::string_view line) noexcept {
    return line.find(kDirective) != std::string_view::npos;
}

// Where the head of a log ends: at its directive, or at the line by which
// its first lines tell an Apache or nginx log. A fresh one for every load.
std::function<bool(std::string_view)> HeadEnd() {
    return [probe = combined::Probe()](std::string_view line) mutable {
        return IsDirectiveLine(line) ||
               (probe.Add(line) && probe.Result() != combined::Kind::None);
    };
}

} // namespace

void TLogAnalysis::LoadLog(const std::string& fileName) {
    LogLines.LoadFromFile(fileName, HeadEnd(), Progress);
    if (Progress != nullptr) {
        Progress->ThrowIfCancelled();
    }
}

void TLogAnalysis::ReadFieldNames() {
    FieldNames.Clear();
    AddedNames.Clear();
    DirectiveLine = -1;
    Format = combined::Kind::None;

    // Line 0 is read before the line count is looked at, so an empty log
    // fails here with the index 0.
    const std::string_view first = LogLines[0];
    TStringList::Cursor cursor = LogLines.LinesFrom(0);
    std::string_view line;
    bool found = false;
    // As far as the head of LoadLog: the directive, or the lines that tell
    // an Apache or nginx log.
    combined::Probe probe;
    while (cursor.Next(line)) {
        if (line.find(kDirective) != std::string_view::npos) {
            found = true;
            break;
        }
        if (probe.Add(line) && probe.Result() != combined::Kind::None) {
            break;
        }
    }
    LogLines.ThrowIfDamaged();
    if (!found) {
        // No directive: no names, unless an Apache or nginx log's.
        Format = probe.Result();
        for (int i = 0; i < combined::FieldCount(Format); ++i) {
            FieldNames.Add(combined::kFieldNames[i]);
        }
        return;
    }
    DirectiveLine = cursor.Index() - 1;

    // The loop ends on a field that is exactly "ERROR"; it starts from field 0
    // of the first line, so a log whose first line begins with "ERROR" has no
    // names.
    std::string_view current;
    ExtractField(kSpace, first, 0, current);
    for (int index = 1; index <= kMaxNameIndex && current != kExtractError; ++index) {
        std::string_view field;
        if (!ExtractField(kSpace, line, static_cast<std::uint8_t>(index), field)) {
            break;
        }
        current = field;
        FieldNames.Add(field);
    }
    LogLines.ThrowIfDamaged();
}

void TLogAnalysis::ReadLaterFieldNames() {
    AddedNames.Clear();
    if (DirectiveLine < 0 || DirectiveLine >= LogLines.Count()) {
        return; // no directive: no later ones
    }
    TFieldNameUnion names(FieldNames);
    const auto add = [&](std::string_view line) { names.Add(TFieldLayout(line), AddedNames); };
    if (LogLines.Count() > LogLines.LoadedCount()) {
        TStringList::Cursor cursor = LogLines.LinesFrom(DirectiveLine + 1);
        std::string_view line;
        while (cursor.Next(line)) {
            if (BeginsDirective(line)) {
                add(line);
            }
        }
        return;
    }
    // The lines that begin with "#Fields:": a "#" at the start of the bytes
    // or after a break. The text ends at a NUL.
    const std::string_view bytes = LogLines.BytesFrom(DirectiveLine + 1);
    if (Progress != nullptr) {
        Progress->Restart(bytes.size());
    }
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    constexpr std::size_t kChunk = std::size_t{8} << 20;
    for (const char* from = p; from < end;) {
        const char* to = end - from <= static_cast<std::ptrdiff_t>(kChunk) ? end : from + kChunk;
        const char* hit = from;
        while ((hit = scan::FindEither(hit, to, '#', '\0')) != nullptr) {
            if (*hit == '\0') {
                LogLines.ThrowIfDamaged();
                return;
            }
            if ((hit == p || hit[-1] == '\n' || hit[-1] == '\r') &&
                linescan::AtDirective(hit, end)) {
                const char* stop = scan::FindBreakOrNul(hit, end);
                add(std::string_view(hit, static_cast<std::size_t>((stop != nullptr ? stop : end) - hit)));
            }
            ++hit;
        }
        if (Progress != nullptr) {
            Progress->Add(static_cast<std::size_t>(to - from));
            Progress->ThrowIfCancelled();
        }
        from = to;
    }
    LogLines.ThrowIfDamaged();
}

namespace {

// Finds fields `a` and `b` (a <= b) of `line`, cut at `separator`, in one
// left-to-right walk. Returns how many of them exist: 0, 1 (only a) or 2.
int TwoFields(std::string_view line, char separator, unsigned a, unsigned b,
              std::string_view& fa, std::string_view& fb) noexcept {
    const char* const end = line.data() + line.size();
    const char* start = scan::SkipPast(line.data(), end, separator, a);
    if (start == nullptr) {
        return 0;
    }
    const char* sep = scan::Find(start, end, separator);
    fa = std::string_view(start, static_cast<std::size_t>((sep != nullptr ? sep : end) - start));
    if (b == a) {
        fb = fa;
        return 2;
    }
    if (sep == nullptr) {
        return 1;
    }
    start = scan::SkipPast(sep + 1, end, separator, b - a - 1);
    if (start == nullptr) {
        return 1;
    }
    sep = scan::Find(start, end, separator);
    fb = std::string_view(start, static_cast<std::size_t>((sep != nullptr ? sep : end) - start));
    return 2;
}

// What a data line is cut at: the space, or the TAB for a line that holds
// no space but a TAB (as some servers write their data lines).
char SeparatorOf(std::string_view line) noexcept {
    return line.find(kSpace) == std::string_view::npos &&
                   line.find('\t') != std::string_view::npos
               ? '\t'
               : kSpace;
}

// Where the method and the value stand on the data lines under one
// directive, and how many names it gives.
struct Layout {
    std::uint8_t method = TFieldLayout::kAbsent;
    std::uint8_t value = TFieldLayout::kAbsent;
    std::int32_t names = 0;
    // Under a filter: the later directive's line the layout comes from,
    // empty for the first directive. Two layouts of the same line bind the
    // filter alike; without a filter it stays empty.
    std::string_view directive;
    bool operator==(const Layout&) const = default;

    // A directive that does not name the value has it at 255; a line under
    // it that has the method but no field 255 holds a request not counted.
    bool ValueAbsent() const noexcept { return value == TFieldLayout::kAbsent; }
};

// The layout of the first directive, whose names are in FieldNames.
Layout FirstLayout(const TLogAnalysis& log, TCountNotes& notes) {
    const std::int64_t method = log.FieldNames.IndexOf(kMethodName);
    const std::int64_t value = log.FieldNames.IndexOf(log.FieldName);
    notes.MethodNamed = notes.MethodNamed || method != -1;
    notes.ValueNamed = notes.ValueNamed || value != -1;
    for (std::int64_t i = 0; i < log.FieldNames.Count() && !notes.EmptyName; ++i) {
        notes.EmptyName = log.FieldNames[i].empty();
    }
    return Layout{FieldIndexOf(method), FieldIndexOf(value),
                  static_cast<std::int32_t>(std::min<std::int64_t>(log.FieldNames.Count(), 255)),
                  {}};
}

// What every stretch of one count shares.
struct CountRules {
    std::string_view fieldName;
    // The first directive's line where it lies among the bytes counted: a
    // line that begins with "#Fields:" but changes nothing.
    const char* firstDirective = nullptr;
    // Where the names later directives bring are gathered, when they are.
    TFieldNameUnion* names = nullptr;
    TStringList* added = nullptr;
    // A filtered count: the rules, the first directive's names they bind to,
    // and a run that the calls of one thread share (the chunks of a stream),
    // kept bound to the layout in force; null: each call makes its own.
    const TLineFilter* filter = nullptr;
    const TStringList* firstNames = nullptr;
    TFilterRun* shared = nullptr;
};

// Binds `run` to the names of the directive `layout` comes from.
void BindRun(TFilterRun& run, const Layout& layout, const CountRules& rules) {
    if (layout.directive.empty()) {
        run.Bind(*rules.firstNames, rules.fieldName);
    } else {
        run.Bind(TFieldLayout(layout.directive), rules.fieldName);
    }
}

// The layout a later directive line gives, noted in `notes`.
Layout LaterLayout(std::string_view line, const CountRules& rules, TCountNotes& notes) {
    const TFieldLayout names(line);
    const int method = names.PositionOf(kMethodName);
    const int value = names.PositionOf(rules.fieldName);
    ++notes.LaterDirectives;
    notes.MethodNamed = notes.MethodNamed || method != -1;
    notes.ValueNamed = notes.ValueNamed || value != -1;
    notes.EmptyName = notes.EmptyName || names.HasEmptyName();
    if (rules.names != nullptr) {
        rules.names->Add(names, *rules.added);
    }
    Layout layout{FieldIndexOf(method), FieldIndexOf(value), names.Count(), {}};
    if (rules.filter != nullptr) {
        layout.directive = line;
        if (rules.shared != nullptr) {
            BindRun(*rules.shared, layout, rules);
        }
    }
    return layout;
}

// Counts one line under a filter, cut at its separator: `add` receives its
// value when it meets the rules.
template <class Add> void CountFilteredLine(std::string_view line, TFilterRun& run, const Add& add) {
    linescan::WantedFieldsOfLines<false>(
        line.data(), line.data() + line.size(), SeparatorOf(line), run.Positions(),
        run.PositionCount(), [&](const std::string_view* fields, unsigned present) {
            if (run.Accept(fields, present)) {
                add(fields[run.ValueSlot()]);
            }
        });
}

// Counts one line by `layout`, one field at a time: `add` receives its
// value when it is a GET request.
template <class Add>
void CountLine(std::string_view line, Layout layout, const Add& add, TCountNotes& notes) {
    const bool valueFirst = layout.value < layout.method;
    const unsigned a = valueFirst ? layout.value : layout.method;
    const unsigned b = valueFirst ? layout.method : layout.value;
    std::string_view fa;
    std::string_view fb;
    const int found = TwoFields(line, SeparatorOf(line), a, b, fa, fb);
    if (found == 2 && (valueFirst ? fb : fa) == kGet) {
        add(valueFirst ? fa : fb);
    } else if (found == 1 && a < b && layout.ValueAbsent() && fa == kGet) {
        ++notes.Uncounted;
    }
}

// How many lines at the start of the log, of each directive and of every
// chunk a count looks at for their number of fields.
constexpr int kSampleLines = 64;

// Notes whether the first data lines from `p` (a line start) hold as many
// fields as `layout` names, up to kSampleLines lines, `end` or a NUL.
void SampleFields(const char* p, const char* end, Layout layout, TCountNotes& notes) {
    if (layout.names == 0) {
        return; // no directive: nothing to compare with
    }
    for (int n = 0; n < kSampleLines && p < end; ++n) {
        const char* stop = scan::FindBreakOrNul(p, end);
        const char* lineEnd = stop != nullptr ? stop : end;
        const std::string_view line(p, static_cast<std::size_t>(lineEnd - p));
        if (!line.empty() && line.front() != '#') {
            const auto fields =
                std::count(line.begin(), line.end(), SeparatorOf(line)) + std::ptrdiff_t{1};
            ++notes.SampledLines;
            notes.OddLines += fields != layout.names ? 1 : 0;
        }
        if (stop == nullptr || *stop == '\0') {
            return;
        }
        p = stop + 1;
        if (*stop == '\r' && p < end && *p == '\n') {
            ++p;
        }
    }
}

using scan::NextLineStart;

// How a stretch of counting ended.
struct Stretch {
    bool nul = false;              // a NUL ended the text
    const char* resume = nullptr;  // it stopped past a later directive: the line after it
};

// Counts the GET requests of the lines in `bytes`, which starts at a line
// start, into `tally`, in order, reading each line by the layout in force
// for it: `layout` at the start, which every later directive replaces for
// the lines after it; `layout` is left as it is at the end. Values go to
// the tally in batches so that it can overlap its look-ups. With kStopAtNul
// the text ends at a NUL. The bytes are walked in chunks of whole lines,
// after each of which `progress` hears of it and may stop the count.
// Without `settle`, the tally is left for the caller to settle after
// further calls. With `stopAtDirective` the count stops past the first
// later directive line (which it counts as a data line of the layout before
// it) and says where the lines after it begin.
template <bool kStopAtNul>
Stretch CountBytes(std::string_view bytes, Layout& layout, const CountRules& rules,
                   TURLLIST& tally, TCountNotes& notes, TProgress* progress, bool settle = true,
                   bool stopAtDirective = false) {
    constexpr std::size_t kBatch = 256;
    constexpr std::size_t kChunk = std::size_t{8} << 20;
    std::string_view batch[kBatch];
    std::size_t pending = 0;
    const auto add = [&](std::string_view value) {
        batch[pending++] = value;
        if (pending == kBatch) {
            tally.AddURLs(batch, pending);
            pending = 0;
        }
    };
    // Out of line: the walk's loop stays as small as without the rule.
    const auto tabLine = [&](const char* start, const char* end) __attribute__((noinline, cold)) {
        CountLine(std::string_view(start, static_cast<std::size_t>(end - start)), layout, add,
                  notes);
    };
    const auto shortLine = [&](const char* as, const char* ae) {
        if (layout.ValueAbsent() && std::string_view(as, static_cast<std::size_t>(ae - as)) == kGet) {
            ++notes.Uncounted;
        }
    };
    // Under a filter, a run of it bound to the layout in force: the shared
    // one, kept bound by LaterLayout, or one of this call's own.
    std::optional<TFilterRun> own;
    TFilterRun* run = rules.shared;
    if (rules.filter != nullptr && run == nullptr) {
        own.emplace(*rules.filter);
        BindRun(*own, layout, rules);
        run = &*own;
    }
    const std::int64_t untimedBefore = run != nullptr ? run->Untimed() : 0;
    const auto filtered = [&](const char* p, const char* end) {
        const auto found = [&](const std::string_view* fields, unsigned present) {
            if (run->Accept(fields, present)) {
                add(fields[run->ValueSlot()]);
            }
        };
        const auto tab = [&](const char* start, const char* stop) {
            CountFilteredLine(std::string_view(start, static_cast<std::size_t>(stop - start)),
                              *run, add);
        };
        return linescan::WantedFieldsOfLines<kStopAtNul, true>(
            p, end, kSpace, run->Positions(), run->PositionCount(), found, tab);
    };
    // The walk over [p, end) by the layout in force; the positions are
    // fixed for the walk, so the compiler keeps them in registers.
    const auto walk = [&](const char* p, const char* end) {
        if (run != nullptr) {
            return filtered(p, end);
        }
        const bool valueFirst = layout.value < layout.method;
        const unsigned a = valueFirst ? layout.value : layout.method;
        const unsigned b = valueFirst ? layout.method : layout.value;
        const auto found = [&](const char* as, const char* ae, const char* bs, const char* be) {
            const std::string_view fa(as, static_cast<std::size_t>(ae - as));
            const std::string_view fb(bs, static_cast<std::size_t>(be - bs));
            if ((valueFirst ? fb : fa) == kGet) {
                add(valueFirst ? fa : fb);
            }
        };
        return linescan::FieldsOfLines<kStopAtNul, true>(p, end, kSpace, a, b, found, tabLine,
                                                         shortLine);
    };
    Stretch stretch;
    const char* const data = bytes.data();
    std::size_t from = 0; // the start of the current chunk
    std::size_t to = 0;   // its end
    std::size_t at = 0;   // where the walk goes on
    SampleFields(data, data + bytes.size(), layout, notes);
    for (;;) {
        if (at == to) {
            if (progress != nullptr && to > from) {
                progress->Add(to - from);
                progress->ThrowIfCancelled();
            }
            if (at == bytes.size()) {
                break;
            }
            from = to;
            to = bytes.size() - from <= kChunk ? bytes.size() : NextLineStart(bytes, from + kChunk);
            if (from > 0) {
                SampleFields(data + from, data + to, layout, notes);
            }
        }
        const char* stop = walk(data + at, data + to);
        if (stop == data + to) {
            at = to;
            continue;
        }
        if (kStopAtNul && *stop == '\0') {
            stretch.nul = true;
            break;
        }
        // A line that begins with "#Fields:": it is read as a data line of
        // the layout before it, and a later directive sets the layout of the
        // lines after it.
        const char* brk = kStopAtNul ? scan::FindBreakOrNul(stop, data + to)
                                     : scan::FindBreak(stop, data + to);
        const char* lineEnd = brk != nullptr ? brk : data + to;
        const std::string_view line(stop, static_cast<std::size_t>(lineEnd - stop));
        if (run != nullptr) {
            CountFilteredLine(line, *run, add);
        } else {
            CountLine(line, layout, add, notes);
        }
        if (brk != nullptr && *brk == '\0') {
            stretch.nul = true;
            break;
        }
        std::size_t next = static_cast<std::size_t>(lineEnd - data);
        if (brk != nullptr) {
            next += *brk == '\r' && next + 1 < to && data[next + 1] == '\n' ? 2 : 1;
        }
        at = next;
        if (stop == rules.firstDirective) {
            continue;
        }
        layout = LaterLayout(line, rules, notes);
        if (own) {
            BindRun(*own, layout, rules);
        }
        if (stopAtDirective) {
            stretch.resume = data + next;
            if (progress != nullptr) {
                progress->Add(next - from);
            }
            break;
        }
        SampleFields(data + next, data + to, layout, notes);
    }
    tally.AddURLs(batch, pending);
    if (settle) {
        tally.Settle();
    }
    if (run != nullptr) {
        notes.Untimed += run->Untimed() - untimedBefore;
    }
    return stretch;
}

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
    std::vector<std::size_t> cuts(workers + 1, bytes.size());
    cuts[0] = 0;
    for (unsigned k = 1; k < workers; ++k) {
        cuts[k] = std::max(cuts[k - 1], NextLineStart(bytes, bytes.size() / workers * k));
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
    std::vector<Piece> pieces(workers);
    for (unsigned k = shared ? 0 : 1; k < workers; ++k) {
        pieces[k].head = std::make_unique<TURLLIST>();
        if (shared) {
            shared->Attach(*pieces[k].head, 2 * k);
        }
    }
    const auto headOf = [&](unsigned k) -> TURLLIST& {
        return k == 0 && !shared ? tally : *pieces[k].head;
    };
    const auto countHead = [&](unsigned k, Layout layout, TProgress* heard) {
        Piece& piece = pieces[k];
        const std::size_t end = piece.resume != 0 ? piece.resume : cuts[k + 1];
        const Stretch s = CountBytes<kStopAtNul>(bytes.substr(cuts[k], end - cuts[k]), layout,
                                                 rules, headOf(k), piece.headNotes, heard,
                                                 true, true);
        piece.nul = s.nul;
        if (s.resume != nullptr) {
            piece.resume = static_cast<std::size_t>(s.resume - bytes.data());
            piece.layout = layout;
        }
    };
    parallel::For(workers, [&](unsigned k) { countHead(k, start, progress); });

    std::vector<unsigned> bodies;
    for (unsigned k = 0; k < workers; ++k) {
        if (pieces[k].resume != 0 && !pieces[k].nul) {
            bodies.push_back(k);
        }
    }
    const auto forEach = [](const std::vector<unsigned>& ks, const auto& task) {
        if (!ks.empty()) {
            parallel::For(static_cast<unsigned>(ks.size()), [&](unsigned i) { task(ks[i]); });
        }
    };
    forEach(bodies, [&](unsigned k) {
        Piece& piece = pieces[k];
        piece.body = std::make_unique<TURLLIST>();
        if (shared) {
            shared->Attach(*piece.body, 2 * k + 1);
        }
        const std::size_t end = cuts[k + 1];
        piece.nul = CountBytes<kStopAtNul>(bytes.substr(piece.resume, end - piece.resume),
                                           piece.layout, rules, *piece.body, piece.bodyNotes,
                                           progress)
                        .nul;
    });

    // The pieces after one that a NUL ended are left out.
    unsigned used = 0;
    while (used < workers && !pieces[used++].nul) {
    }
    std::vector<Layout> inForce(used, start);
    std::vector<unsigned> again;
    for (unsigned k = 1; k < used; ++k) {
        inForce[k] = pieces[k - 1].resume != 0 ? pieces[k - 1].layout : inForce[k - 1];
        if (inForce[k] != start) {
            again.push_back(k);
        }
    }
    if (shared && (!again.empty() || used < workers)) {
        pieces.clear();
        shared.reset();
        if (progress != nullptr) {
            progress->Restart(bytes.size());
        }
        CountInPieces<kStopAtNul>(bytes, start, rules, workers, tally, notes, progress, false);
        return;
    }
    forEach(again, [&](unsigned k) {
        pieces[k].head->Clear();
        pieces[k].headNotes = {};
        countHead(k, inForce[k], nullptr);
    });

    std::vector<std::unique_ptr<TURLLIST>> parts;
    for (unsigned k = 0; k < used; ++k) {
        if (k > 0 || shared) {
            parts.push_back(std::move(pieces[k].head));
        }
        notes.Add(pieces[k].headNotes);
        if (pieces[k].body != nullptr) {
            parts.push_back(std::move(pieces[k].body));
            notes.Add(pieces[k].bodyNotes);
        }
    }
    if (shared) {
        shared->Finish(tally);
        return;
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

// The rule of counting on any list, one line at a time: for lists that hold
// lines added after a load, which no log in the program has.
void CountLineByLine(const TLogAnalysis& log, Layout layout, const CountRules& rules,
                     TURLLIST& tally, TCountNotes& notes) {
    const TStringList& lines = log.LogLines;
    std::int64_t first = 0;
    while (IsHeaderLine(lines[first])) {
        ++first;
    }
    const auto add = [&](std::string_view value) { tally.AddURL(value); };
    std::optional<TFilterRun> run;
    if (rules.filter != nullptr) {
        run.emplace(*rules.filter);
        BindRun(*run, layout, rules);
    }
    TStringList::Cursor cursor = lines.LinesFrom(0);
    std::string_view line;
    while (cursor.Next(line)) {
        const std::int64_t index = cursor.Index() - 1;
        if (index >= first) {
            if (run) {
                CountFilteredLine(line, *run, add);
            } else {
                CountLine(line, layout, add, notes);
            }
            SampleFields(line.data(), line.data() + line.size(), layout, notes);
        }
        if (BeginsDirective(line) && index != log.DirectiveLine) {
            layout = LaterLayout(line, rules, notes);
            if (run) {
                BindRun(*run, layout, rules);
            }
        }
    }
    if (run) {
        notes.Untimed += run->Untimed();
    }
}

// Where the count of a loaded list begins: past the header block at the top.
struct DataStart {
    std::int64_t first = 0; // the lines of the header block
    std::string_view rest;  // from the first data line to the end of the bytes; empty at none
    bool open = false;      // the bytes end inside the header block
};

// Skips the header block at the top of `lines`. There is no end test of its
// own: a log of header lines only fails reading the line after the last one,
// whose index is the number of lines. When the loaded bytes are only the
// start of the log, `open` tells that they end before the block does, so
// that bytes still to come decide where the data begins.
DataStart FindDataStart(const TStringList& lines) {
    DataStart start;
    TStringList::Cursor cursor = lines.LinesFrom(0);
    std::string_view line;
    while (cursor.Next(line) && IsHeaderLine(line)) {
        ++start.first;
    }
    std::string_view rest = lines.BytesFrom(start.first);
    if (start.first == lines.LoadedCount() && lines.Partial()) {
        // The lines past a partly loaded head, one by one while they are
        // header lines. The text ends at a NUL.
        std::size_t pos = 0;
        bool nul = false;
        while (pos < rest.size() && rest[pos] == '#') {
            ++start.first;
            const char* stop = scan::FindBreakOrNul(rest.data() + pos, rest.data() + rest.size());
            if (stop == nullptr || *stop == '\0') {
                nul = stop != nullptr;
                pos = rest.size();
                break;
            }
            pos = NextLineStart(rest, static_cast<std::size_t>(stop - rest.data()));
            // A CR that ends the bytes may yet be the first half of a CR LF.
            if (*stop == '\r' && pos == rest.size()) {
                break;
            }
        }
        start.open = pos == rest.size() && !nul;
        rest = rest.substr(pos);
        if (!rest.empty() && rest.front() == '\0') {
            rest = {};
        }
    }
    start.rest = rest;
    return start;
}

// The first directive's line, when it is one of the loaded lines.
const char* FirstDirectiveOf(const TLogAnalysis& log) {
    if (log.DirectiveLine < 0 || log.DirectiveLine >= log.LogLines.LoadedCount()) {
        return nullptr;
    }
    return log.LogLines[log.DirectiveLine].data();
}

// The layout in force at the first data line: that of the last later
// directive among the header lines at the top (the bytes before `rest`),
// else `first`.
Layout StartLayout(const TStringList& lines, std::string_view rest, Layout first,
                   const CountRules& rules, TCountNotes& notes) {
    const std::string_view all = lines.BytesFrom(0);
    const char* p = all.data();
    const char* const end = rest.data();
    Layout layout = first;
    while (p < end) {
        const char* brk = scan::FindBreak(p, end);
        const char* lineEnd = brk != nullptr ? brk : end;
        const std::string_view line(p, static_cast<std::size_t>(lineEnd - p));
        if (BeginsDirective(line) && p != rules.firstDirective) {
            layout = LaterLayout(line, rules, notes);
        }
        if (brk == nullptr) {
            break;
        }
        p = brk + (*brk == '\r' && brk + 1 < end && brk[1] == '\n' ? 2 : 1);
    }
    return layout;
}

} // namespace

namespace {

// The field of an Apache or nginx log that `log` counts by, or -1.
int CombinedFieldOf(const TLogAnalysis& log) {
    const std::int64_t i = log.FieldNames.IndexOf(log.FieldName);
    return i >= 0 && i < combined::FieldCount(log.Format) ? static_cast<int>(i) : -1;
}

// CountRequests for an Apache or nginx log.
void CountCombined(TLogAnalysis& log) {
    const int field = CombinedFieldOf(log);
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
        log.BadLines = combined::CountLineByLine(lines, first, log.Format, field, log.URLList);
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
                                   log.Progress);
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
        // Filters bind to the fields of a directive's layout; an Apache or
        // nginx log has none of its own yet, and is not counted as if
        // unfiltered.
        if (Filter != nullptr && !Filter->IsPlainGet()) {
            throw std::invalid_argument(
                "filters do not apply to Apache or nginx logs in this version");
        }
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

} // namespace

TLogStream::TLogStream(TLogAnalysis& log, const std::string& fileName) : log_(log) {
    // A plain file is loaded as LoadLog loads it, from the same open.
    stream_ = TDecodeStream::Open(fileName, log_.LogLines, HeadEnd());
    if (stream_ == nullptr) {
        return;
    }
    if (!LoadHead(fileName, true)) {
        // A head this long is loaded whole, as without a stream.
        stream_.reset();
        log_.LoadLog(fileName);
    }
}

TLogStream::TLogStream(TLogAnalysis& log, std::unique_ptr<TDecodeStream> stream,
                       const std::string& name)
    : log_(log), stream_(std::move(stream)) {
    LoadHead(name, false);
}

bool TLogStream::LoadHead(const std::string& name, bool mayGiveUp) {
    // The head is loaded from the first bytes of the log, as many as hold
    // the directive and the end of the header block: 64 KiB, doubled while
    // that is not enough. Past kHeadMost, the head is either given up (the
    // caller loads the log whole instead) or gathered to the end of the log
    // and loaded once.
    constexpr std::size_t kHeadMost = std::size_t{64} << 20;
    memory::Vector<char> head;
    std::size_t want = std::size_t{64} << 10;
    std::string_view chunk; // what the head has not taken of the current chunk
    bool end = false;
    for (;;) {
        while (head.size() < want && !end) {
            if (chunk.empty()) {
                chunk = stream_->Next();
                end = chunk.empty();
                continue;
            }
            const std::size_t take = std::min(chunk.size(), want - head.size());
            head.insert(head.end(), chunk.begin(),
                        chunk.begin() + static_cast<std::ptrdiff_t>(take));
            chunk.remove_prefix(take);
        }
        log_.LogLines.SetHead({head.data(), head.size()}, HeadEnd(), name);
        if (end) {
            return true; // the head is all of the log
        }
        if (log_.LogLines.Partial()) {
            if (!FindDataStart(log_.LogLines).open) {
                streaming_ = true;
                rest_ = chunk;
                return true;
            }
        } else if (std::memchr(head.data(), '\0', head.size()) != nullptr) {
            return true; // a NUL ended the text: nothing after it is a line
        }
        if (head.size() >= kHeadMost) {
            if (mayGiveUp) {
                return false;
            }
            log_.LogLines.Clear();
            want = SIZE_MAX;
        } else {
            want *= 2;
        }
    }
}

TLogStream::~TLogStream() = default;

void TLogStream::ThrowIfUnreadable() {
    if (stream_ != nullptr) {
        drained_ = true;
        rest_ = {};
        stream_->Drain();
    }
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
    if (log_.Format != combined::Kind::None && log_.Filter != nullptr &&
        !log_.Filter->IsPlainGet()) {
        throw std::invalid_argument("filters do not apply to Apache or nginx logs in this version");
    }

    // Whole lines are counted where they lie in each chunk; the line in
    // progress at a chunk's end is carried over and completed from the next.
    memory::Vector<char> carry;
    bool ended = false; // a NUL ended the text
    const auto count = [&](std::string_view bytes) {
        if (!ended && !bytes.empty()) {
            if (log_.Format != combined::Kind::None) {
                const char* stop = combined::CountLines(bytes, log_.Format, combinedField, true,
                                                        tally, nullptr, false, log_.BadLines);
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
    for (std::string_view chunk; !(chunk = stream_->Next()).empty();) {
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

std::vector<std::string> FieldNamesOfFile(const std::string& fileName) {
    TLogAnalysis log;
    // The first directive's names come from it and line 0; the later ones
    // from the rest of the file.
    log.LoadLog(fileName);
    log.ReadFieldNames();
    log.ReadLaterFieldNames();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(log.FieldNames.Count() + log.AddedNames.Count()));
    for (const TStringList* list : {&log.FieldNames, &log.AddedNames}) {
        for (std::int64_t i = 0; i < list->Count(); ++i) {
            names.emplace_back((*list)[i]);
        }
    }
    return names;
}

int PercentOf(std::int64_t count, std::int64_t total) noexcept {
    if (total <= 0) {
        return 0;
    }
    // The extended-precision quotient times 100 truncates to the exact
    // integer part, except for the exact shares 53 % and 59 %, where the
    // rounded product lands just below the integer.
    // Split off whole multiples of the total first so that 100 times the
    // remainder cannot overflow for any count a log can hold.
    const std::int64_t remainder = count % total;
    const std::int64_t whole = count / total * 100 + remainder * 100 / total;
    const bool exact = remainder * 100 % total == 0;
    if (exact && (whole == 53 || whole == 59)) {
        return static_cast<int>(whole - 1);
    }
    return static_cast<int>(whole);
}

std::string RowText(std::string_view value, std::int64_t count) {
    std::string text;
    const std::string digits = std::to_string(count);
    text.reserve(value.size() + digits.size() + 2);
    text.append(value);
    text.push_back('(');
    text.append(digits);
    text.push_back(')');
    return text;
}

std::string StatusText(std::string_view fieldName, std::int64_t total) {
    std::string text(fieldName);
    text.append("( total:");
    text.append(std::to_string(total));
    text.push_back(')');
    return text;
}

} // namespace varnoki
