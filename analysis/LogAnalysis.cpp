// SPDX-License-Identifier: MIT
#include "LogAnalysis.h"

#include "CombinedCount.h"
#include "ExtractField.h"
#include "LineScan.h"
#include "Parallel.h"
#include "Scan.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <memory>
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

// The start of the first line that begins at or after `at` in `bytes`.
std::size_t NextLineStart(std::string_view bytes, std::size_t at) noexcept;

// Counts the GET requests of the lines in `bytes`, which starts at a line
// start, into `tally`, in order, and settles it. Values go to the tally in
// batches so that it can overlap its look-ups. With kStopAtNul the text ends
// at a NUL, whose position is returned (else the end of `bytes`). The bytes
// are walked in chunks of whole lines, after each of which `progress` hears
// of it and may stop the count. Without `settle`, the tally is left for the
// caller to settle after further calls.
template <bool kStopAtNul>
const char* CountBytes(std::string_view bytes, Layout layout, TURLLIST& tally, TProgress* progress,
                       bool settle = true) {
    constexpr std::size_t kBatch = 256;
    constexpr std::size_t kChunk = std::size_t{8} << 20;
    std::string_view batch[kBatch];
    std::size_t pending = 0;
    const bool valueFirst = layout.value < layout.method;
    const unsigned a = valueFirst ? layout.value : layout.method;
    const unsigned b = valueFirst ? layout.method : layout.value;
    const auto found = [&](const char* as, const char* ae, const char* bs, const char* be) {
        const std::string_view fa(as, static_cast<std::size_t>(ae - as));
        const std::string_view fb(bs, static_cast<std::size_t>(be - bs));
        if ((valueFirst ? fb : fa) == kGet) {
            batch[pending++] = valueFirst ? fa : fb;
            if (pending == kBatch) {
                tally.AddURLs(batch, pending);
                pending = 0;
            }
        }
    };
    const char* end = bytes.data() + bytes.size();
    for (std::size_t from = 0; from < bytes.size();) {
        const std::size_t to =
            bytes.size() - from <= kChunk ? bytes.size() : NextLineStart(bytes, from + kChunk);
        const char* stop = linescan::FieldsOfLines<kStopAtNul>(
            bytes.data() + from, bytes.data() + to, kSpace, a, b, found);
        if (progress != nullptr) {
            progress->Add(to - from);
            progress->ThrowIfCancelled();
        }
        if (stop != bytes.data() + to) {
            end = stop;
            break;
        }
        from = to;
    }
    tally.AddURLs(batch, pending);
    if (settle) {
        tally.Settle();
    }
    return end;
}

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

// Counts `bytes` in `workers` pieces cut at line starts, each into a tally of
// its own, then merges them in order into `tally`, which gives exactly the
// records, counts and order of one pass from top to bottom. A NUL ends the
// text: pieces after the one that holds it count nothing.
template <bool kStopAtNul>
void CountInPieces(std::string_view bytes, Layout layout, unsigned workers, TURLLIST& tally,
                   TProgress* progress) {
    std::vector<std::size_t> cuts(workers + 1, bytes.size());
    cuts[0] = 0;
    for (unsigned k = 1; k < workers; ++k) {
        cuts[k] = std::max(cuts[k - 1], NextLineStart(bytes, bytes.size() / workers * k));
    }
    std::vector<std::unique_ptr<TURLLIST>> parts(workers);
    for (unsigned k = 1; k < workers; ++k) {
        parts[k] = std::make_unique<TURLLIST>();
    }
    // One byte each: the pieces set theirs at the same time.
    std::vector<char> endedEarly(workers, 0);
    parallel::For(workers, [&](unsigned k) {
        const std::string_view piece = bytes.substr(cuts[k], cuts[k + 1] - cuts[k]);
        const char* end =
            CountBytes<kStopAtNul>(piece, layout, k == 0 ? tally : *parts[k], progress);
        endedEarly[k] = end != piece.data() + piece.size();
    });
    // The pieces after one that ended early are left out; the others are
    // merged on all the workers.
    unsigned merged = 1;
    while (merged < workers && !endedEarly[merged - 1]) {
        ++merged;
    }
    tally.MergeParts(std::span(parts).subspan(1, merged - 1), workers);
}

template <bool kStopAtNul>
void Count(std::string_view bytes, Layout layout, TURLLIST& tally, TProgress* progress) {
    // Long logs are counted in pieces on several cores, at most eight. Each
    // piece's tally may hold most of the distinct values; when the pieces'
    // tallies do not fit in memory, one pass alone may still.
    const unsigned workers = parallel::Workers(bytes.size(), std::size_t{16} << 20, 8);
    if (workers > 1) {
        try {
            CountInPieces<kStopAtNul>(bytes, layout, workers, tally, progress);
            return;
        } catch (const std::bad_alloc&) {
            tally.Clear();
        }
        if (progress != nullptr) {
            progress->Restart(bytes.size());
        }
    }
    CountBytes<kStopAtNul>(bytes, layout, tally, progress);
}

// The rule of counting on any list, one line at a time: for lists that hold
// lines added after a load, which no log in the program has.
void CountLineByLine(const TStringList& lines, Layout layout, TURLLIST& tally) {
    std::int64_t first = 0;
    while (IsHeaderLine(lines[first])) {
        ++first;
    }
    const bool valueFirst = layout.value < layout.method;
    const unsigned a = valueFirst ? layout.value : layout.method;
    const unsigned b = valueFirst ? layout.method : layout.value;
    TStringList::Cursor cursor = lines.LinesFrom(first);
    std::string_view line;
    while (cursor.Next(line)) {
        std::string_view fa;
        std::string_view fb;
        if (TwoFields(line, a, b, fa, fb) == 2 && (valueFirst ? fb : fa) == kGet) {
            tally.AddURL(valueFirst ? fa : fb);
        }
    }
}

Layout LayoutOf(const TLogAnalysis& log) {
    return Layout{FieldIndexOf(log.FieldNames.IndexOf(kMethodName)),
                  FieldIndexOf(log.FieldNames.IndexOf(log.FieldName))};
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

void TLogAnalysis::CountRequests() {
    if (Format != combined::Kind::None) {
        CountCombined(*this);
        return;
    }
    const Layout layout = LayoutOf(*this);

    URLList.Clear();

    if (LogLines.Count() > LogLines.LoadedCount()) {
        if (LogLines.Partial()) {
            throw std::logic_error("lines added to a partly loaded log");
        }
        CountLineByLine(LogLines, layout, URLList);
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

    // The text is cut and split in one walk over its bytes; a partial list's
    // unread rest may hold a NUL, which ends the text.
    if (Progress != nullptr) {
        Progress->Restart(rest.size());
    }
    if (LogLines.Partial()) {
        Count<true>(rest, layout, URLList, Progress);
    } else {
        Count<false>(rest, layout, URLList, Progress);
    }
    LogLines.ThrowIfDamaged();
    // Counted: writers need not wait for this program any longer.
    LogLines.Unhold();
    if (Progress != nullptr) {
        Progress->ThrowIfCancelled();
    }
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
    const Layout layout = LayoutOf(log_);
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
    const int combinedField = CombinedFieldOf(log_);
    log_.BadLines = 0;

    // Whole lines are counted where they lie in each chunk; the line in
    // progress at a chunk's end is carried over and completed from the next.
    memory::Vector<char> carry;
    bool ended = false; // a NUL ended the text
    const auto count = [&](std::string_view bytes) {
        if (!ended && !bytes.empty()) {
            const char* stop =
                log_.Format != combined::Kind::None
                    ? combined::CountLines(bytes, log_.Format, combinedField, true, tally,
                                           nullptr, false, log_.BadLines)
                    : CountBytes<true>(bytes, layout, tally, nullptr, false);
            ended = stop != bytes.data() + bytes.size();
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
}

std::vector<std::string> FieldNamesOfFile(const std::string& fileName) {
    TLogAnalysis log;
    // Only as far as the directive: the names come from it and line 0.
    log.LoadLog(fileName);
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
