// SPDX-License-Identifier: MIT
// The count of an Apache or nginx access log (CombinedLog.h): the GET
// requests by one field, with the same line model, tally, pieces and memory
// budget as the count of a W3C log. A line that does not have the log's
// shape is not counted but tallied as bad; empty lines are neither.
#pragma once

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
// Without `settle` the tally is left for the caller to settle.
const char* CountLines(std::string_view bytes, Kind kind, int field, bool stopAtNul,
                       TURLLIST& tally, TProgress* progress, bool settle, std::int64_t& bad);

// The same over all of `bytes`, in pieces on several cores when it is long,
// merged into exactly the tally of one pass; in one piece when the pieces'
// tallies do not fit in memory. Returns the number of bad lines. `tally` is
// emptied first.
std::int64_t Count(std::string_view bytes, Kind kind, int field, bool stopAtNul,
                   TURLLIST& tally, TProgress* progress);

// The same over the lines of `lines` from `first` on, one at a time (for a
// list that holds lines added after its load).
std::int64_t CountLineByLine(const TStringList& lines, std::int64_t first, Kind kind, int field,
                             TURLLIST& tally);

} // namespace varnoki::combined
