// SPDX-License-Identifier: MIT
// The parts of a W3C log's count that the head reader, the count of a loaded
// log and the streamed count share; private to analysis/.
#pragma once

#include "Filter.h"
#include "LogAnalysis.h"
#include "scan/FieldLayout.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace varnoki {

constexpr char kSpace = ' ';
constexpr std::string_view kDirective = "#Fields:";
constexpr std::string_view kGet = "GET";
constexpr std::string_view kMethodName = "cs-method";
// Field indexes are 8 bits wide, so a directive names at most fields 1..255.
constexpr int kMaxNameIndex = 255;

inline bool IsHeaderLine(std::string_view line) noexcept {
    return !line.empty() && line.front() == '#';
}

// A position in FieldNames as the 8-bit field index the splitter takes: its
// low 8 bits, so an absent name (-1) becomes 255.
inline std::uint8_t FieldIndexOf(std::int64_t position) noexcept {
    return static_cast<std::uint8_t>(position & 0xFF);
}

// Where the head of a log ends: at its directive, or at the line by which
// its first lines tell an Apache or nginx log. A fresh one for every load.
std::function<bool(std::string_view)> HeadEnd();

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
Layout FirstLayout(const TLogAnalysis& log, TCountNotes& notes);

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
void BindRun(TFilterRun& run, const Layout& layout, const CountRules& rules);

// The layout a later directive line gives, noted in `notes`.
Layout LaterLayout(std::string_view line, const CountRules& rules, TCountNotes& notes);

// How a stretch of counting ended.
struct Stretch {
    bool nul = false;              // a NUL ended the text
    const char* resume = nullptr;  // it stopped past a later directive: the line after it
};

// Counts the GET requests of the lines in `bytes` into `tally`, each line by
// the layout in force for it, which `layout` follows (LineCount.cpp).
template <bool kStopAtNul>
Stretch CountBytes(std::string_view bytes, Layout& layout, const CountRules& rules,
                   TURLLIST& tally, TCountNotes& notes, TProgress* progress, bool settle = true,
                   bool stopAtDirective = false);

// The rule of counting on any list, one line at a time: for lists that hold
// lines added after a load, which no log in the program has.
void CountLineByLine(const TLogAnalysis& log, Layout layout, const CountRules& rules,
                     TURLLIST& tally, TCountNotes& notes);

// What the head reader left for the count to read.
struct Head {
    // The head holds only the start of the log: the rest is still to come
    // from the source, beginning with `rest`.
    bool streaming = false;
    std::string_view rest; // what the head left of the source's current chunk
};

// Loads the head of the log of `source` into log.LogLines (see HeadBlock.cpp).
Head ReadHead(TLogAnalysis& log, TLogSource& source);

// Where the count of a loaded list begins: past the header block at the top.
struct DataStart {
    std::int64_t first = 0; // the lines of the header block
    std::string_view rest;  // from the first data line to the end of the bytes; empty at none
    bool open = false;      // the bytes end inside the header block
};

// Skips the header block at the top of `lines` (see HeadBlock.cpp).
DataStart FindDataStart(const TStringList& lines);

// The first directive's line, when it is one of the loaded lines.
const char* FirstDirectiveOf(const TLogAnalysis& log);

// The layout in force at the first data line: that of the last later
// directive among the header lines at the top (the bytes before `rest`),
// else `first`.
Layout StartLayout(const TStringList& lines, std::string_view rest, Layout first,
                   const CountRules& rules, TCountNotes& notes);

// The field of an Apache or nginx log that `log` counts by, or -1.
int CombinedFieldOf(const TLogAnalysis& log);

} // namespace varnoki
