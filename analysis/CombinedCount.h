// SPDX-License-Identifier: MIT
// The count of an Apache or nginx access log (CombinedLog.h): the GET
// requests by one field, with the same line model, tally, pieces and memory
// budget as the count of a W3C log. A line that does not have the log's
// shape is not counted but tallied as bad; empty lines are neither.
//
// Under a filter (Filter.h), the lines that meet its rules count in place of
// the GET requests, tested exactly as the lines of a W3C log whose directive
// names the fields of the log (kFieldNames, FieldCount) in their order, each
// value as Value gives it: escapes undone, date and time in UTC. The lines
// without the shape are bad lines whatever the rules. Every line of the
// shape has a valid date and time, so a time range places every one.
#pragma once

#include "Filter.h"
#include "scan/CombinedLog.h"
#include "Progress.h"
#include "source/StringList.h"
#include "count/URLList.h"

#include <cstdint>
#include <string_view>

namespace varnoki::combined {

// Counts the GET requests of the lines in `bytes`, which starts at a line
// start, into `tally` by `field` (-1: a field the log lacks, so nothing is
// counted), and adds the lines without the shape of `kind` to `bad`. With
// `stopAtNul` a NUL ends the text; its position is returned (else the end of
// `bytes`). `progress` hears of every few megabytes and may stop the count.
// Without `settle` the tally is left for the caller to settle. With `run`
// (bound by Bind to the same kind and field), the lines that meet its rules
// count in place of the GET requests.
const char* CountLines(std::string_view bytes, Kind kind, int field, bool stopAtNul,
                       TURLLIST& tally, TProgress* progress, bool settle, std::int64_t& bad,
                       TFilterRun* run = nullptr);

// The same over all of `bytes`, in pieces on several cores when it is long,
// merged into exactly the tally of one pass; in one piece when the pieces'
// tallies do not fit in memory. Returns the number of bad lines. `tally` is
// emptied first. With `filter`, each piece tests its lines with a run of
// its own.
std::int64_t Count(std::string_view bytes, Kind kind, int field, bool stopAtNul,
                   TURLLIST& tally, TProgress* progress, const TLineFilter* filter = nullptr);

// The same over the lines of `lines` from `first` on, one at a time (for a
// list that holds lines added after its load).
std::int64_t CountLineByLine(const TStringList& lines, std::int64_t first, Kind kind, int field,
                             TURLLIST& tally, const TLineFilter* filter = nullptr);

// Binds `run` to the fields of a log of `kind` (Common or Combined), `field`
// (-1: one the log lacks) being the counted one.
void Bind(TFilterRun& run, Kind kind, int field);

} // namespace varnoki::combined
