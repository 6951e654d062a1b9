// SPDX-License-Identifier: MIT
// The output formats of varnoki-tally, one row of the table each: its name
// for --format, its text in --help, and the three writers that turn a tally
// into its bytes (a header, one row per value, a footer). A new format is a
// new row and its writers; the option parser, the help and the printing loop
// read the table.
#pragma once

#include "Partial.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace varnoki {
class TURLLIST;
}

namespace varnoki::tally {

// What every writer of a report is told about the tally as a whole.
struct Report {
    const PartialHeader& header; // the field and the rules it was counted by
    std::int64_t total;          // the sum of the counts
    std::int64_t values;         // the number of distinct values
    std::int64_t rows;           // the number of rows written (--top)
    bool terminal;               // standard output is a terminal
};

// One value of the tally, as its row writer gets it.
struct Row {
    std::string_view value;
    std::int64_t count;
    std::int64_t index; // 0 for the first row written
};

// One output format. Each writer appends to `out`; `scratch` is a buffer the
// row writer may use between calls.
struct FormatWriter {
    std::string_view name;
    // True: the rows go largest count first and --top may cut them; false:
    // every value, in the order the values first appeared, and no --top.
    bool ranked;
    void (*header)(std::string& out, const Report& report);
    void (*row)(std::string& out, const Report& report, const Row& row, std::string& scratch);
    void (*footer)(std::string& out, const Report& report);
    // The format's entry under "Formats:" in --help: whole lines, each with
    // its LF, the first starting with two spaces and the name.
    std::string_view help;
};

// Every format, in the order --help and the messages list them; the first
// is the default.
std::span<const FormatWriter> Formats() noexcept;

// The format named `name`, or nullptr.
const FormatWriter* FindFormat(std::string_view name) noexcept;

// The names of the formats as a message lists them: "a, b or c". With
// `rankedOnly`, those of the ranked formats alone.
std::string FormatNames(bool rankedOnly = false);

// The "Formats:" entries of --help, one after another.
std::string FormatsHelp();

// Writes `report` of `tally` in `format`: the header, a row for each of the
// first report.rows records (from the last record back when the format
// ranks its rows, the tally sorted), the footer. The text goes to `write` a
// piece at a time, in order; writing stops once `write` returns false.
void WriteReport(const TURLLIST& tally, const FormatWriter& format, const Report& report,
                 const std::function<bool(std::string_view)>& write);

} // namespace varnoki::tally
