// SPDX-License-Identifier: MIT
// The header block of a log: the head loaded as far as its directive, the field
// names of its directives, and where its data lines begin.
#include "LogAnalysis.h"

#include "LogCount.h"
#include "scan/ExtractField.h"
#include "scan/FieldLayout.h"
#include "scan/LineScan.h"
#include "scan/Scan.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace varnoki {

using scan::NextLineStart;

namespace {

bool IsDirectiveLine(std::string_view line) noexcept {
    return line.find(kDirective) != std::string_view::npos;
}

} // namespace

// Where the head of a log ends: at its directive, or at the line by which
// its first lines tell an Apache or nginx log. A fresh one for every load.
std::function<bool(std::string_view)> HeadEnd() {
    return [probe = combined::Probe()](std::string_view line) mutable {
        return IsDirectiveLine(line) ||
               (probe.Add(line) && probe.Result() != combined::Kind::None);
    };
}

// The one reader of a log's head, for the window and the command line alike.
// A log the source holds whole is viewed where it lies, as far as its head.
// Otherwise the head is loaded from the first bytes of the log, as many as
// hold the directive and the end of the header block: 64 KiB, doubled while
// that is not enough; past kHeadMost, gathered to the end of the log and
// loaded once.
Head ReadHead(TLogAnalysis& log, TLogSource& source) {
    if (source.Whole()) {
        log.LogLines.LoadHead(source, HeadEnd(), log.Progress);
        return {};
    }
    constexpr std::size_t kHeadMost = std::size_t{64} << 20;
    memory::Vector<char> head;
    std::size_t want = std::size_t{64} << 10;
    std::string_view chunk; // what the head has not taken of the current chunk
    bool end = false;
    for (;;) {
        while (head.size() < want && !end) {
            if (chunk.empty()) {
                chunk = source.Next();
                end = chunk.empty();
                continue;
            }
            const std::size_t take = std::min(chunk.size(), want - head.size());
            head.insert(head.end(), chunk.begin(),
                        chunk.begin() + static_cast<std::ptrdiff_t>(take));
            chunk.remove_prefix(take);
        }
        log.LogLines.SetHead({head.data(), head.size()}, HeadEnd(), source.Name());
        if (end) {
            return {}; // the head is all of the log
        }
        if (log.LogLines.Partial()) {
            if (!FindDataStart(log.LogLines).open) {
                return {true, chunk};
            }
        } else if (std::memchr(head.data(), '\0', head.size()) != nullptr) {
            return {}; // a NUL ended the text: nothing after it is a line
        }
        if (head.size() >= kHeadMost) {
            log.LogLines.Clear();
            want = SIZE_MAX;
        } else {
            want *= 2;
        }
    }
}

void TLogAnalysis::LoadLog(const std::string& fileName) {
    TLogSource source(fileName, TLogSource::Decode::Whole, Progress);
    ReadHead(*this, source);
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

} // namespace varnoki
