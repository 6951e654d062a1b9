// SPDX-License-Identifier: MIT
#include "LogAnalysis.h"

#include "ExtractField.h"
#include "Parallel.h"
#include "LineScan.h"
#include "Scan.h"

#include <algorithm>

#include <memory>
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

void TLogAnalysis::ReadFieldNames() {
    FieldNames.Clear();

    // Line 0 is read before the line count is looked at, so an empty log
    // fails here with the index 0.
    const std::string_view first = LogLines[0];
    TStringList::Cursor cursor = LogLines.LinesFrom(0);
    std::string_view line;
    bool found = false;
    while (cursor.Next(line)) {
        if (line.find(kDirective) != std::string_view::npos) {
            found = true;
            break;
        }
    }
    LogLines.ThrowIfDamaged();
    if (!found) {
        return; // no directive: no names
    }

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

namespace {

// Finds fields `a` and `b` (a <= b) of `line` in one left-to-right walk.
// Returns how many of them exist: 0, 1 (only a) or 2.
int TwoFields(std::string_view line, unsigned a, unsigned b, std::string_view& fa,
              std::string_view& fb) noexcept {
    const char* const end = line.data() + line.size();
    const char* start = scan::SkipPast(line.data(), end, kSpace, a);
    if (start == nullptr) {
        return 0;
    }
    const char* sep = scan::Find(start, end, kSpace);
    fa = std::string_view(start, static_cast<std::size_t>((sep != nullptr ? sep : end) - start));
    if (b == a) {
        fb = fa;
        return 2;
    }
    if (sep == nullptr) {
        return 1;
    }
    start = scan::SkipPast(sep + 1, end, kSpace, b - a - 1);
    if (start == nullptr) {
        return 1;
    }
    sep = scan::Find(start, end, kSpace);
    fb = std::string_view(start, static_cast<std::size_t>((sep != nullptr ? sep : end) - start));
    return 2;
}

// Where the method and the value stand on a data line.
struct Layout {
    std::uint8_t method;
    std::uint8_t value;
};

// Adds the value of every GET line in [from, to) to `tally`, in order, and
// settles it. Values go to the tally in batches so that it can overlap its
// look-ups.
void CountRange(const TStringList& lines, std::int64_t from, std::int64_t to, Layout layout,
                TURLLIST& tally) {
    constexpr std::size_t kBatch = 256;
    std::string_view batch[kBatch];
    std::size_t pending = 0;
    const bool valueFirst = layout.value < layout.method;
    const unsigned a = valueFirst ? layout.value : layout.method;
    const unsigned b = valueFirst ? layout.method : layout.value;
    const auto count = [&](std::string_view fa, std::string_view fb) {
        const std::string_view method = valueFirst ? fb : fa;
        if (method == kGet) {
            batch[pending++] = valueFirst ? fa : fb;
            if (pending == kBatch) {
                tally.AddURLs(batch, pending);
                pending = 0;
            }
        }
    };
    // The loaded lines are cut and split in one walk over their bytes.
    const std::int64_t loadedTo = std::min(to, lines.LoadedCount());
    if (from < loadedTo) {
        const std::string_view bytes = lines.LoadedBytes(from, loadedTo);
        linescan::FieldsOfLines(
            bytes.data(), bytes.data() + bytes.size(), kSpace, a, b,
            [&](const char* as, const char* ae, const char* bs, const char* be) {
                count(std::string_view(as, static_cast<std::size_t>(ae - as)),
                      std::string_view(bs, static_cast<std::size_t>(be - bs)));
            });
    }
    // Lines added to the list after it was loaded, one by one.
    TStringList::Cursor cursor = lines.LinesFrom(std::max(from, loadedTo));
    std::string_view line;
    while (cursor.Index() < to && cursor.Next(line)) {
        std::string_view fa;
        std::string_view fb;
        if (TwoFields(line, a, b, fa, fb) == 2) {
            count(fa, fb);
        }
    }
    tally.AddURLs(batch, pending);
    tally.Settle();
}

// Counts [first, count) in `workers` pieces, each into a tally of its own,
// then merges them in order into `tally`, which gives exactly the records,
// counts and order of one pass from top to bottom.
void CountInPieces(const TStringList& lines, std::int64_t first, std::int64_t count, Layout layout,
                   unsigned workers, TURLLIST& tally) {
    std::vector<std::unique_ptr<TURLLIST>> parts(workers);
    for (unsigned k = 1; k < workers; ++k) {
        parts[k] = std::make_unique<TURLLIST>();
    }
    const std::int64_t step = (count - first) / workers;
    parallel::For(workers, [&](unsigned k) {
        const std::int64_t from = first + step * k;
        const std::int64_t to = k + 1 == workers ? count : from + step;
        CountRange(lines, from, to, layout, k == 0 ? tally : *parts[k]);
    });
    for (unsigned k = 1; k < workers; ++k) {
        tally.Merge(*parts[k]);
        parts[k].reset();
    }
}

} // namespace

void TLogAnalysis::CountRequests() {
    const std::uint8_t methodIndex = FieldIndexOf(FieldNames.IndexOf(kMethodName));
    const std::uint8_t valueIndex = FieldIndexOf(FieldNames.IndexOf(FieldName));

    URLList.Clear();

    // Skip the header block at the top. There is no end test of its own: a
    // log of header lines only fails reading the line after the last one.
    std::int64_t first = 0;
    {
        TStringList::Cursor cursor = LogLines.LinesFrom(0);
        std::string_view line;
        while (cursor.Next(line) && IsHeaderLine(line)) {
            ++first;
        }
        if (first == LogLines.Count()) {
            LogLines.ThrowIfDamaged();
            throw EStringListError(first);
        }
    }

    const std::int64_t lineCount = LogLines.Count();
    const Layout layout{methodIndex, valueIndex};
    // Long logs are counted in pieces on several cores, at most eight. Each
    // piece's tally may hold most of the distinct values; when the pieces'
    // tallies do not fit in memory, one pass alone may still.
    const unsigned workers =
        parallel::Workers(static_cast<std::size_t>(lineCount - first), 250000, 8);
    bool counted = false;
    if (workers > 1) {
        try {
            CountInPieces(LogLines, first, lineCount, layout, workers, URLList);
            counted = true;
        } catch (const std::bad_alloc&) {
            URLList.Clear();
        }
    }
    if (!counted) {
        CountRange(LogLines, first, lineCount, layout, URLList);
    }
    LogLines.ThrowIfDamaged();
}

std::vector<std::string> FieldNamesOfFile(const std::string& fileName) {
    TLogAnalysis log;
    // Only as far as the directive: the names come from it and line 0.
    log.LogLines.LoadFromFile(fileName, [](std::string_view line) {
        return line.find(kDirective) != std::string_view::npos;
    });
    log.ReadFieldNames();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(log.FieldNames.Count()));
    for (std::int64_t i = 0; i < log.FieldNames.Count(); ++i) {
        names.emplace_back(log.FieldNames[i]);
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
