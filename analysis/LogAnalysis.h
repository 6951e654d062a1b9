// SPDX-License-Identifier: MIT
#pragma once

#include "Filter.h"
#include "scan/CombinedLog.h"
#include "Progress.h"
#include "source/LogSource.h"
#include "source/StringList.h"
#include "count/URLList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnoki {

// What a count met besides the requests it counted: what the command line
// tells of the lines it could not count.
struct TCountNotes {
    std::int64_t LaterDirectives = 0; // directives after the first one
    bool MethodNamed = false;         // some directive names cs-method
    bool ValueNamed = false;          // some directive names the chosen field
    bool EmptyName = false;           // some directive holds an empty name
    // GET requests under a directive that does not name the chosen field.
    std::int64_t Uncounted = 0;
    // Data lines looked at for their number of fields (a sample: the first
    // lines of the log, of each directive and of every few megabytes), and
    // those of them whose fields are more or fewer than their directive's
    // names. Empty lines and header lines are not looked at.
    std::int64_t SampledLines = 0;
    std::int64_t OddLines = 0;
    // Under a Filter with a time range: the requests that met every other
    // rule but could not be placed in time (TFilterRun::Untimed).
    std::int64_t Untimed = 0;

    void Add(const TCountNotes& other) noexcept;
};

// The data of one opened log: its lines, the field names of its "#Fields:"
// directive, the chosen field and the tally of GET requests by that field.
// The report window owns one; the tally command uses one on its own.
//
// A log may hold more than one directive. The first is the first line that
// contains "#Fields:"; after it, every line that begins with "#Fields:" is a
// further one, and the lines after a directive are read by its names until
// the next one (a line before the first is read by the first). A data line
// without a space that holds a TAB is cut at its TABs.
class TLogAnalysis {
public:
    TStringList LogLines;
    TStringList FieldNames; // the names of the first directive
    // The names only later directives bring, in the order they first
    // appear; filled by ReadLaterFieldNames (or, for a streamed log, by
    // TLogStream::CountRequests).
    TStringList AddedNames;
    std::string FieldName;
    TURLLIST URLList;
    // Set by CountRequests.
    TCountNotes Notes;
    // What ReadFieldNames found the log to be: a W3C log (or neither kind,
    // None), or an Apache or nginx log, whose fields get W3C names
    // (CombinedLog.h).
    combined::Kind Format = combined::Kind::None;
    // The lines of such a log that the last CountRequests did not count as
    // they lack its shape.
    std::int64_t BadLines = 0;

    // Where LoadLog and CountRequests report how far they have come, and
    // look whether they are to stop (throwing ECancelled); null for none.
    // Not owned.
    TProgress* Progress = nullptr;

    // The rules a request must meet to count, in place of the plain GET
    // test; null (the default) for that test. Each directive's lines are
    // tested by its own field positions; an Apache or nginx log's by the W3C
    // names of its fields, as a directive naming them would (CombinedCount.h).
    // Not owned.
    const TLineFilter* Filter = nullptr;

    // Loads the log file into LogLines as far as its "#Fields:" directive
    // (the whole file when it has none), or as far as the lines that tell an
    // Apache or nginx log (combined::Probe): the rest is mapped but read
    // only by CountRequests, in one pass that cuts and splits its lines
    // together.
    // Throws as TStringList::LoadFromFile does.
    void LoadLog(const std::string& fileName);

    // Fills FieldNames with fields 1, 2, ... of the first line that contains
    // "#Fields:" (at most 255 names); without such a line, when the first
    // lines are those of an Apache or nginx log, with the W3C names of its
    // fields, and sets Format. Throws EStringListError(0) when LogLines is
    // empty.
    void ReadFieldNames();

    // Fills AddedNames with the names that the directives after the first
    // bring, reading every loaded line after the first directive (all of a
    // head-only load's bytes, as far as a NUL). FieldNames and then
    // AddedNames are the names a field is chosen from.
    void ReadLaterFieldNames();

    // Empties URLList and adds the FieldName value of every line from the
    // first non-header line on whose cs-method field is exactly "GET", each
    // line read by the layout of the directive in force for it; fills
    // Notes; of an Apache or nginx log, of every line of its shape (the
    // others are BadLines). Throws EStringListError(Count) when every line is a header
    // line.
    void CountRequests();

    // The line of the directive that ReadFieldNames read, or -1.
    std::int64_t DirectiveLine = -1;
};

// A log opened for a count that follows at once, as the tally command does:
// for a compressed log or one read from a pipe, the decoding or reading runs
// on a thread of its own and the count follows it chunk by chunk, so the two
// overlap and the log is never held whole; a plain file is loaded and
// counted as by TLogAnalysis itself. The outcome is the same either way: the
// same lines, names, tally and failures.
class TLogStream {
public:
    // Loads the head of `fileName` into log.LogLines as log.LoadLog does,
    // and throws as it does. `log` must outlive the stream.
    TLogStream(TLogAnalysis& log, const std::string& fileName);
    // The same for a log read from `stream` (see TDecodeStream::Read);
    // `name` names it in failures.
    TLogStream(TLogAnalysis& log, std::unique_ptr<TDecodeStream> stream, const std::string& name);
    ~TLogStream();
    TLogStream(const TLogStream&) = delete;
    TLogStream& operator=(const TLogStream&) = delete;

    // log.CountRequests(), over the whole log. A log that is streamed
    // also gets its AddedNames here, as its later directives are read only
    // now.
    void CountRequests();

    // log.ReadLaterFieldNames() when the whole log is loaded already, and
    // true; false for a log whose rest is read only by CountRequests.
    bool ReadLaterFieldNames();

    // Reads the rest of a compressed log and throws its stream's failure,
    // if it has one (EFOpenError, std::bad_alloc). A log decoded whole
    // before anything else fails that way first, so a caller calls this
    // before it reports any other failure of the log.
    void ThrowIfUnreadable();

private:
    void LoadHead();
    void CountStream();

    TLogAnalysis& log_;
    std::unique_ptr<TLogSource> source_;
    // The head holds only the start of the log: the rest is still to come
    // from source_.
    bool streaming_ = false;
    std::string_view rest_; // what the head left of the stream's current chunk
    bool drained_ = false;  // the stream was read to its end unused
};

// The field names of a log file: those of its first directive as
// ReadFieldNames gives them, then those that later directives add. Throws
// as LoadFromFile does, and EStringListError(0) for an empty file.
std::vector<std::string> FieldNamesOfFile(const std::string& fileName);

// A record's whole percentage of the total, as the report shows it: the
// quotient Count / Total in 64-bit-significand floating point, times 100,
// truncated. Equal to floor(100 * count / total) except that the exact shares
// 53 and 59 give 52 and 58. Requires 0 <= count <= total and total > 0.
int PercentOf(std::int64_t count, std::int64_t total) noexcept;

// "value(count)", the text of one bar row.
std::string RowText(std::string_view value, std::int64_t count);
// The same text, appended to `out` (a report of many rows builds no string a
// row).
void AppendRowText(std::string& out, std::string_view value, std::int64_t count);

// "field( total:N)", the status text of a report.
std::string StatusText(std::string_view fieldName, std::int64_t total);

} // namespace varnoki
