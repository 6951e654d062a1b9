// SPDX-License-Identifier: MIT
// The partial tally: a tally written so that it can be joined with others
// later, exactly, as if all their logs had been counted in one run.
//
// The format (version 1) is ASCII text in lines that end in LF:
//
//   varnoki-tally partial 1 field=TEXT method=TEXT... [where=TEXT...]
//       [since=WHEN] [until=WHEN] [allow-missing]
//   COUNT TEXT
//   ...
//   total TOTAL values N
//
// The first line (one line; wrapped here) names the version, the field and
// the rules the logs were counted by, each rule a token of its own, in this
// order: one or more method tokens (sorted bytewise, no repeats; a single
// "method=*" for every method), the where tests (sorted, no repeats), the
// time range and allow-missing. Then one line per value in the order the
// values first appeared in the logs, its count (at least 1) before it, and
// last the sum of the counts and the number of values. A TEXT is the bytes
// of a value or name with every byte from 0x21 to 0x7e as it is, except the
// backslash, which is "\\", and every other byte (space, controls, bytes
// above 0x7e) as "\xHH" in lowercase hex; so a TEXT holds no space and every
// byte string has exactly one TEXT. Numbers are decimal without leading
// zeros, at most 2^53. Nothing else may follow the last line.
#pragma once

#include "source/Memory.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnoki::tally {

// The largest count and total a partial may hold: counts up to it are exact
// in binary64, so every share stays exact.
constexpr std::int64_t kMostPartialCount = std::int64_t{1} << 53;

// Appends the TEXT of `bytes`.
void AppendPartialText(std::string& out, std::string_view bytes);

// The bytes of a TEXT into `out` (appended); false, with `out` unchanged,
// when `text` is not exactly the TEXT of some byte string.
bool DecodePartialText(std::string_view text, std::string& out);

// What the first line says: the field and the rules as (name, value) pairs,
// values raw, an empty value for a rule without one (allow-missing).
struct PartialHeader {
    std::string field;
    std::vector<std::pair<std::string, std::string>> rules;

    bool operator==(const PartialHeader&) const = default;
};

// The first line, with its LF. The rules must be in the order the format
// gives (see above).
std::string PartialHeaderLine(const PartialHeader& header);

// A rule as the first line writes it ("where=c-ip=10.0.0.1" with its TEXT),
// for messages.
std::string PartialRuleText(const std::pair<std::string, std::string>& rule);

// The last line, with its LF.
std::string PartialEndLine(std::int64_t total, std::int64_t values);

// Appends the record line of one value.
void AppendPartialRecord(std::string& out, std::string_view value, std::int64_t count);

// Why a partial cannot be read: what is wrong and on which line.
class EPartialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the partial tally held in `bytes` (which must outlive the reader):
// the header first, then the records batch by batch. Everything is checked
// as it is read; the first fault throws EPartialError. Values that hold
// escapes are decoded into a buffer drawn from the memory budget.
class TPartialReader {
public:
    explicit TPartialReader(std::string_view bytes) noexcept : bytes_(bytes) {}

    // Reads the first line.
    PartialHeader ReadHeader();

    // Reads up to `most` records into values[] and counts[] and returns how
    // many; 0 once the last line is read and checked (the sum of the counts
    // and the number of values against it, and that nothing follows it).
    // The views stay valid until the next call.
    std::size_t Next(std::string_view* values, std::int64_t* counts, std::size_t most);

    std::int64_t Total() const noexcept { return sum_; }
    std::int64_t Values() const noexcept { return records_; }

private:
    [[noreturn]] void Fail(const std::string& what) const;
    // The next line without its LF; throws when no LF ends it.
    std::string_view Line();

    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::int64_t line_ = 0;
    std::int64_t sum_ = 0;
    std::int64_t records_ = 0;
    bool ended_ = false;
    bool header_ = false;
    memory::Vector<char> scratch_;
};

} // namespace varnoki::tally
