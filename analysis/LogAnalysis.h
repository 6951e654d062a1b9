// SPDX-License-Identifier: MIT
#pragma once

#include "CombinedLog.h"
#include "Progress.h"
#include "StringList.h"
#include "URLList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnoki {

// The data of one opened log: its lines, the field names of its "#Fields:"
// directive, the chosen field and the tally of GET requests by that field.
// The report window owns one; the tally command uses one on its own.
class TLogAnalysis {
public:
    TStringList LogLines;
    TStringList FieldNames;
    std::string FieldName;
    TURLLIST URLList;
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

    // Empties URLList and adds the FieldName value of every line from the
    // first non-header line on whose cs-method field is exactly "GET"; of an
    // Apache or nginx log, of every line of its shape (the others are
    // BadLines). Throws EStringListError(Count) when every line is a header
    // line.
    void CountRequests();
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

    // log.CountRequests(), over the whole log.
    void CountRequests();

    // Reads the rest of a compressed log and throws its stream's failure,
    // if it has one (EFOpenError, std::bad_alloc). A log decoded whole
    // before anything else fails that way first, so a caller calls this
    // before it reports any other failure of the log.
    void ThrowIfUnreadable();

private:
    bool LoadHead(const std::string& name, bool mayGiveUp);
    void CountStream();

    TLogAnalysis& log_;
    std::unique_ptr<TDecodeStream> stream_;
    // The head holds only the start of the log: the rest is still to come
    // from stream_.
    bool streaming_ = false;
    std::string_view rest_; // what the head left of the stream's current chunk
    bool drained_ = false;  // the stream was read to its end unused
};

// The field names of a log file, as ReadFieldNames gives them, reading no
// further into the file than it has to. Throws as LoadFromFile does, and
// EStringListError(0) for an empty file.
std::vector<std::string> FieldNamesOfFile(const std::string& fileName);

// A record's whole percentage of the total, as the report shows it: the
// quotient Count / Total in 64-bit-significand floating point, times 100,
// truncated. Equal to floor(100 * count / total) except that the exact shares
// 53 and 59 give 52 and 58. Requires 0 <= count <= total and total > 0.
int PercentOf(std::int64_t count, std::int64_t total) noexcept;

// "value(count)", the text of one bar row.
std::string RowText(std::string_view value, std::int64_t count);

// "field( total:N)", the status text of a report.
std::string StatusText(std::string_view fieldName, std::int64_t total);

} // namespace varnoki
