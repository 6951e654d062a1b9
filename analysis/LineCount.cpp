// SPDX-License-Identifier: MIT
// The walk of a W3C log's lines by the directive in force for each: the GET
// test or the filter, the layouts later directives give, the field samples.
#include "LogCount.h"

#include "scan/LineFields.h"
#include "scan/LineScan.h"
#include "scan/Scan.h"

#include <algorithm>
#include <optional>

namespace varnoki {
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

} // namespace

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

namespace {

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

} // namespace

using scan::NextLineStart;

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
                   TURLLIST& tally, TCountNotes& notes, TProgress* progress, bool settle,
                   bool stopAtDirective) {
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

template Stretch CountBytes<false>(std::string_view, Layout&, const CountRules&, TURLLIST&,
                                   TCountNotes&, TProgress*, bool, bool);
template Stretch CountBytes<true>(std::string_view, Layout&, const CountRules&, TURLLIST&,
                                  TCountNotes&, TProgress*, bool, bool);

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

} // namespace varnoki
