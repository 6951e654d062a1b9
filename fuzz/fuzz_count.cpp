// SPDX-License-Identifier: MIT
// Counting, ordering and the report texts on arbitrary bytes, compared output
// for output with a slow model written from the rules alone: the directives
// (each data line read by the latest before it), TAB lines, the names a
// field is chosen from and what the count notes of the lines it cannot
// count. The first line
// of the input is the chosen field name, the rest is the log; the last byte
// also picks the number of pieces (1 to 8) the log is indexed and counted
// in, so that fuzz-sized inputs reach the many-piece paths. Every input runs
// in one piece and in that many pieces.
#include "LogAnalysis.h"
#include "Parallel.h"
#include "QuickSort.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Records = std::vector<std::pair<std::string, std::int64_t>>;

// Everything the report window gets from one log.
struct Outcome {
    enum Stage { NamesFail, CountFails, Shown };
    Stage stage = Shown;
    std::int64_t failedIndex = 0; // the index of the failed read
    std::vector<std::string> lines;
    std::vector<std::string> names;
    std::vector<std::string> added; // names only later directives bring
    Records tally; // before the sort
    // What the count met besides the requests.
    std::int64_t laterDirectives = 0;
    bool methodNamed = false;
    bool valueNamed = false;
    bool emptyName = false;
    std::int64_t uncounted = 0;
    std::int64_t total = 0;
    Records sorted;
    std::vector<int> percents;
    std::vector<std::string> rows;
    std::string status;
};

namespace model {

// CR LF is one break, a lone CR or LF is one; a last line needs no break; a
// NUL ends the text.
std::vector<std::string> Lines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\0') {
            break;
        }
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            open = false;
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
            continue;
        }
        line += c;
        open = true;
    }
    if (open) {
        lines.push_back(line);
    }
    return lines;
}

// Field `index` of `line` cut at every `separator`; false when the line has
// fewer than index + 1 fields.
bool Field(const std::string& line, unsigned index, std::string& field, char separator = ' ') {
    std::vector<std::string> fields(1);
    for (const char c : line) {
        if (c == separator) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    if (index >= fields.size()) {
        field = "ERROR";
        return false;
    }
    field = fields[index];
    return true;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The position of the first name equal to `name` with letter case ignored,
// or -1.
long PositionOf(const std::vector<std::string>& names, const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (SameIgnoringCase(names[i], name)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// The tally's sort, as the reference quicksort gives it.
void Sort(Records& a, long L, long R) {
    varnoki::reference::QuickSort(
        a, L, R, [](const std::pair<std::string, std::int64_t>& r) { return r.second; });
}

// Count / Total in 64-bit-significand floating point, times 100, truncated;
// where long double is narrower, the integer form of the same rule.
int Percent(std::int64_t count, std::int64_t total) {
    if (std::numeric_limits<long double>::digits == 64) {
        volatile long double quotient =
            static_cast<long double>(count) / static_cast<long double>(total);
        volatile long double product = quotient * 100.0L;
        return static_cast<int>(std::trunc(product));
    }
    const std::int64_t whole = 100 * count / total;
    const bool exact = 100 * count % total == 0;
    return exact && (whole == 53 || whole == 59) ? static_cast<int>(whole - 1)
                                                 : static_cast<int>(whole);
}

Outcome Run(const std::string& fieldName, std::string_view log) {
    Outcome out;
    out.lines = Lines(log);
    const std::vector<std::string>& lines = out.lines;

    // The names: fields 1, 2, ... of the first line holding "#Fields:",
    // unless field 0 of the first line is ERROR; a name ERROR ends them; at
    // most 255.
    if (lines.empty()) {
        out.stage = Outcome::NamesFail;
        out.failedIndex = 0;
        return out;
    }
    std::size_t directive = 0;
    while (directive < lines.size() && lines[directive].find("#Fields:") == std::string::npos) {
        ++directive;
    }
    // Fields 1, 2, ... of a directive line, a name ERROR the last, at most
    // 255.
    const auto namesOf = [](const std::string& line) {
        std::vector<std::string> names;
        for (unsigned index = 1; index <= 255; ++index) {
            std::string name;
            if (!Field(line, index, name)) {
                break;
            }
            names.push_back(name);
            if (name == "ERROR") {
                break;
            }
        }
        return names;
    };
    if (directive < lines.size()) {
        std::string current;
        Field(lines[0], 0, current);
        if (current != "ERROR") {
            out.names = namesOf(lines[directive]);
        }
    }
    // A later directive: a line after the first directive that begins with
    // "#Fields:".
    const auto isLater = [&](std::size_t i) {
        return directive < lines.size() && i > directive && lines[i].rfind("#Fields:", 0) == 0;
    };
    // The choosable names: the first directive's, then those only later
    // directives bring, once each, in order.
    std::vector<std::string> known = out.names;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (isLater(i)) {
            for (const std::string& name : namesOf(lines[i])) {
                if (PositionOf(known, name) == -1) {
                    known.push_back(name);
                    out.added.push_back(name);
                }
            }
        }
    }

    // The count: every line from the first that is no header line, whose
    // method field is GET, read by the names of the latest directive before
    // it (the first directive's for the lines before any later one); its
    // positions as 8-bit indexes (absent: 255). A line that holds no space
    // but a TAB is cut at its TABs.
    struct Names {
        unsigned method;
        unsigned value;
    };
    const auto layoutOf = [&](const std::vector<std::string>& names) {
        const long method = PositionOf(names, "cs-method");
        const long value = PositionOf(names, fieldName);
        out.methodNamed = out.methodNamed || method != -1;
        out.valueNamed = out.valueNamed || value != -1;
        for (const std::string& name : names) {
            out.emptyName = out.emptyName || name.empty();
        }
        return Names{static_cast<unsigned>(method) & 0xFF, static_cast<unsigned>(value) & 0xFF};
    };
    std::size_t first = 0;
    while (first < lines.size() && !lines[first].empty() && lines[first][0] == '#') {
        ++first;
    }
    if (first == lines.size()) {
        out.stage = Outcome::CountFails;
        out.failedIndex = static_cast<std::int64_t>(lines.size());
        return out;
    }
    Names layout = layoutOf(out.names);
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (i >= first) {
            const char separator = line.find(' ') == std::string::npos &&
                                           line.find('\t') != std::string::npos
                                       ? '\t'
                                       : ' ';
            std::string method;
            std::string value;
            if (Field(line, layout.method, method, separator) && method == "GET") {
                if (Field(line, layout.value, value, separator)) {
                    const auto [at, added] = seen.emplace(value, out.tally.size());
                    if (added) {
                        out.tally.emplace_back(value, 0);
                    }
                    ++out.tally[at->second].second;
                    ++out.total;
                } else if (layout.value == 255 && layout.method < 255) {
                    ++out.uncounted;
                }
            }
        }
        if (isLater(i)) {
            layout = layoutOf(namesOf(line));
            ++out.laterDirectives;
        }
    }

    // The display: sorted ascending, one row per record, the status text.
    out.sorted = out.tally;
    if (out.sorted.size() > 1) {
        Sort(out.sorted, 0, static_cast<long>(out.sorted.size()) - 1);
    }
    for (const auto& [value, count] : out.sorted) {
        out.percents.push_back(Percent(count, out.total));
        out.rows.push_back(value + "(" + std::to_string(count) + ")");
    }
    out.status = fieldName + "( total:" + std::to_string(out.total) + ")";
    return out;
}

} // namespace model

Records TallyOf(const varnoki::TURLLIST& list) {
    Records records;
    for (std::int64_t i = 0; i < list.GetCount(); ++i) {
        varnoki::TURLCOUNT r;
        list.GetItem(i, r);
        records.emplace_back(r.URL, r.Count);
    }
    return records;
}

std::vector<std::string> LinesOf(const varnoki::TStringList& list) {
    std::vector<std::string> lines;
    for (std::int64_t i = 0; i < list.Count(); ++i) {
        lines.emplace_back(list[i]);
    }
    return lines;
}

// The analysis as the report window runs it.
Outcome Real(const std::string& fieldName, std::string_view log, unsigned pieces) {
    varnoki::parallel::PinWorkers(pieces);
    Outcome out;
    varnoki::TLogAnalysis analysis;
    analysis.FieldName = fieldName;
    analysis.LogLines.SetText(log);
    out.lines = LinesOf(analysis.LogLines);
    try {
        analysis.ReadFieldNames();
    } catch (const varnoki::EStringListError& e) {
        out.stage = Outcome::NamesFail;
        out.failedIndex = e.Index();
        varnoki::parallel::PinWorkers(0);
        return out;
    }
    out.names = LinesOf(analysis.FieldNames);
    analysis.ReadLaterFieldNames();
    out.added = LinesOf(analysis.AddedNames);
    varnoki::TURLLIST& list = analysis.URLList;
    try {
        analysis.CountRequests();
    } catch (const varnoki::EStringListError& e) {
        out.stage = Outcome::CountFails;
        out.failedIndex = e.Index();
        if (list.GetCount() != 0 || list.Total != 0) {
            std::abort(); // the tally is emptied before the failure
        }
        varnoki::parallel::PinWorkers(0);
        return out;
    }
    out.tally = TallyOf(list);
    out.total = list.Total;
    const varnoki::TCountNotes& notes = analysis.Notes;
    out.laterDirectives = notes.LaterDirectives;
    out.methodNamed = notes.MethodNamed;
    out.valueNamed = notes.ValueNamed;
    out.emptyName = notes.EmptyName;
    out.uncounted = notes.Uncounted;
    list.Sort();
    out.sorted = TallyOf(list);
    for (std::int64_t i = 0; i < list.GetCount(); ++i) {
        out.percents.push_back(varnoki::PercentOf(list.CountAt(i), list.Total));
        out.rows.push_back(varnoki::RowText(list.URLAt(i), list.CountAt(i)));
    }
    out.status = varnoki::StatusText(analysis.FieldName, list.Total);
    // Counting again after the sort starts afresh and gives the same tally.
    analysis.CountRequests();
    if (TallyOf(list) != out.tally || list.Total != out.total) {
        std::abort();
    }
    varnoki::parallel::PinWorkers(0);
    return out;
}

void Expect(bool same, const char* what, unsigned pieces) {
    if (!same) {
        std::fprintf(stderr, "%s differs from the model in %u piece(s)\n", what, pieces);
        std::abort();
    }
}

void Compare(const Outcome& want, const Outcome& got, unsigned pieces) {
    Expect(got.lines == want.lines, "lines", pieces);
    Expect(got.stage == want.stage, "outcome", pieces);
    Expect(got.failedIndex == want.failedIndex, "failed index", pieces);
    Expect(got.names == want.names, "field names", pieces);
    Expect(got.added == want.added, "added field names", pieces);
    Expect(got.laterDirectives == want.laterDirectives, "later directives", pieces);
    Expect(got.methodNamed == want.methodNamed, "method named", pieces);
    Expect(got.valueNamed == want.valueNamed, "value named", pieces);
    Expect(got.emptyName == want.emptyName, "empty name", pieces);
    Expect(got.uncounted == want.uncounted, "uncounted requests", pieces);
    Expect(got.tally == want.tally, "tally", pieces);
    Expect(got.total == want.total, "total", pieces);
    Expect(got.sorted == want.sorted, "sorted tally", pieces);
    Expect(got.percents == want.percents, "percents", pieces);
    Expect(got.rows == want.rows, "row texts", pieces);
    Expect(got.status == want.status, "status text", pieces);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = bytes.find('\n');
    const std::string fieldName(bytes.substr(0, nl == std::string_view::npos ? 0 : nl));
    const std::string_view log = nl == std::string_view::npos ? bytes : bytes.substr(nl + 1);
    const unsigned pieces = size > 0 ? 1u + data[size - 1] % 8u : 1u;

    const Outcome want = model::Run(fieldName, log);
    Compare(want, Real(fieldName, log, 1), 1);
    if (pieces > 1) {
        Compare(want, Real(fieldName, log, pieces), pieces);
    }
    return 0;
}
