// SPDX-License-Identifier: MIT
// TLogStream: a log counted while it is read or decoded, chunk by chunk, the
// line in progress carried from one chunk to the next.
#include "LogAnalysis.h"

#include "CombinedCount.h"
#include "LogCount.h"
#include "scan/Scan.h"

#include <cstring>
#include <optional>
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
