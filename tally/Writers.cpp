// SPDX-License-Identifier: MIT
#include "Writers.h"

#include "Format.h"
#include "LogAnalysis.h"
#include "Parallel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace varnoki::tally {
namespace {

void AppendNumber(std::string& out, std::int64_t n) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, result.ptr);
}

// A value as it goes out in the text, tsv and csv formats: escaped on a
// terminal, the raw bytes otherwise.
std::string_view Shown(std::string_view value, bool terminal, std::string& scratch) {
    if (!terminal || !NeedsTerminalEscape(value)) {
        return value;
    }
    scratch.clear();
    AppendForTerminal(scratch, value);
    return scratch;
}

void NoText(std::string&, const Report&) {}

// text: the rows as the report window shows them, then its status line.

void TextRow(std::string& out, const Report& report, const Row& row, std::string& scratch) {
    AppendRowText(out, Shown(row.value, report.terminal, scratch), row.count);
    out.push_back('\t');
    AppendNumber(out, PercentOf(row.count, report.total));
    out.push_back('\n');
}

void TextFooter(std::string& out, const Report& report) {
    std::string scratch;
    out.append(StatusText(Shown(report.header.field, report.terminal, scratch), report.total));
    out.push_back('\n');
}

// tsv and csv: a header line, then the value, count, percent and share.

// The count, percent and share columns, each after `separator`.
void AppendColumns(std::string& out, const Report& report, const Row& row, char separator) {
    out.push_back(separator);
    AppendNumber(out, row.count);
    out.push_back(separator);
    AppendNumber(out, PercentOf(row.count, report.total));
    out.push_back(separator);
    AppendShare(out, row.count, report.total);
}

void TsvHeader(std::string& out, const Report&) {
    out.append("value\tcount\tpercent\tshare\n");
}

void TsvRow(std::string& out, const Report& report, const Row& row, std::string&) {
    if (report.terminal) {
        AppendForTerminal(out, row.value); // escapes TAB and backslash as tsv does
    } else {
        AppendTsvField(out, row.value);
    }
    AppendColumns(out, report, row, '\t');
    out.push_back('\n');
}

void CsvHeader(std::string& out, const Report&) {
    out.append("value,count,percent,share\r\n");
}

void CsvRow(std::string& out, const Report& report, const Row& row, std::string& scratch) {
    AppendCsvField(out, Shown(row.value, report.terminal, scratch));
    AppendColumns(out, report, row, ',');
    out.append("\r\n");
}

// json: one object; a text that is not UTF-8 also goes out as base64.

// `name` and its JSON string, and `name`_base64 with the exact bytes when
// they are not valid UTF-8.
void AppendJsonMember(std::string& out, std::string_view name, std::string_view bytes,
                      bool terminal) {
    out.push_back('"');
    out.append(name);
    out.append("\": ");
    AppendJsonString(out, bytes, terminal);
    if (!IsValidUtf8(bytes)) {
        out.append(", \"");
        out.append(name);
        out.append("_base64\": \"");
        AppendBase64(out, bytes);
        out.push_back('"');
    }
}

void JsonHeader(std::string& out, const Report& report) {
    out.push_back('{');
    AppendJsonMember(out, "field", report.header.field, report.terminal);
    out.append(", \"total\": ");
    AppendNumber(out, report.total);
    out.append(", \"rows\": [");
}

void JsonRow(std::string& out, const Report& report, const Row& row, std::string&) {
    out.append(row.index == 0 ? "\n  {" : ",\n  {");
    AppendJsonMember(out, "value", row.value, report.terminal);
    out.append(", \"count\": ");
    AppendNumber(out, row.count);
    out.append(", \"percent\": ");
    AppendNumber(out, PercentOf(row.count, report.total));
    out.append(", \"share\": ");
    AppendShare(out, row.count, report.total);
    out.push_back('}');
}

void JsonFooter(std::string& out, const Report& report) {
    out.append(report.rows > 0 ? "\n]}\n" : "]}\n");
}

// partial: the tally to be joined later (Partial.h), ASCII on any output.

void PartialHeaderWriter(std::string& out, const Report& report) {
    out.append(PartialHeaderLine(report.header));
}

void PartialRow(std::string& out, const Report&, const Row& row, std::string&) {
    AppendPartialRecord(out, row.value, row.count);
}

void PartialFooter(std::string& out, const Report& report) {
    out.append(PartialEndLine(report.total, report.values));
}

constexpr std::array kFormats{
    FormatWriter{"text", true, NoText, TextRow, TextFooter,
                 "  text  each row is the value, its count in parentheses, a TAB and its whole\n"
                 "        percentage; the last line is the field and the total, as in\n"
                 "        cs-uri-stem( total:1234).\n"},
    FormatWriter{"tsv", true, TsvHeader, TsvRow, NoText,
                 "  tsv   a header line, then one line per row, with the TAB-separated columns\n"
                 "        value, count, percent and share; in a value \\ is written \\\\, TAB \\t,\n"
                 "        LF \\n and CR \\r.\n"},
    FormatWriter{"csv", true, CsvHeader, CsvRow, NoText,
                 "  csv   the same columns separated by commas, by RFC 4180: a value holding a\n"
                 "        comma, a double quote, CR or LF is quoted, its quotes doubled; every\n"
                 "        line ends in CR LF.\n"},
    FormatWriter{"json", true, JsonHeader, JsonRow, JsonFooter,
                 "  json  {\"field\": F, \"total\": N, \"rows\": [{\"value\": V, \"count\": C,\n"
                 "        \"percent\": P, \"share\": S}, ...]}. A value (or the field) that is not\n"
                 "        valid UTF-8 has each byte outside a valid UTF-8 sequence replaced by\n"
                 "        U+FFFD, and its exact bytes in an extra member \"value_base64\"\n"
                 "        (\"field_base64\"), base64 by RFC 4648. Controls are \\u escapes.\n"},
    FormatWriter{"partial", false, PartialHeaderWriter, PartialRow, PartialFooter,
                 "  partial  a tally to be joined later by --merge: a first line that names\n"
                 "        the format, the field and the rules, then each value with its count\n"
                 "        in the order the values first appeared, then the total (see the man\n"
                 "        page). --merge of the partials of consecutive groups of files prints\n"
                 "        exactly what one run over all the files prints, in any format.\n"},
};

} // namespace

std::span<const FormatWriter> Formats() noexcept {
    return kFormats;
}

const FormatWriter* FindFormat(std::string_view name) noexcept {
    for (const FormatWriter& format : kFormats) {
        if (format.name == name) {
            return &format;
        }
    }
    return nullptr;
}

std::string FormatNames(bool rankedOnly) {
    std::string names;
    std::string_view last;
    for (const FormatWriter& format : kFormats) {
        if (rankedOnly && !format.ranked) {
            continue;
        }
        if (!last.empty()) {
            if (!names.empty()) {
                names.append(", ");
            }
            names.append(last);
        }
        last = format.name;
    }
    if (!names.empty()) {
        names.append(" or ");
    }
    names.append(last);
    return names;
}

std::string FormatsHelp() {
    std::string help;
    for (const FormatWriter& format : kFormats) {
        help.append(format.help);
    }
    return help;
}

void WriteReport(const TURLLIST& tally, const FormatWriter& format, const Report& report,
                 const std::function<bool(std::string_view)>& write) {
    const std::int64_t count = tally.GetCount();
    const std::int64_t rows = report.rows;
    std::string text;
    format.header(text, report);
    // The values of the rows a little ahead are asked for while this one is
    // written: in rank order they lie anywhere in the tally's memory.
    constexpr std::int64_t kAhead = 16;
    const auto at = [&](std::int64_t k) { return format.ranked ? count - 1 - k : k; };
    const auto rowsOf = [&](std::string& into, std::string& scratch, std::int64_t from,
                            std::int64_t to) {
        for (std::int64_t k = from; k < to; ++k) {
            const std::int64_t i = at(k);
            if (k + kAhead < rows) {
                tally.PrefetchValue(at(k + kAhead));
            }
            format.row(into, report, {tally.URLAt(i), tally.CountAt(i), k}, scratch);
        }
    };
    // Many rows are written by several threads, a block each, taken in
    // turn: each block into a text of its own, written in order by whichever
    // thread finds the next one done. The bytes are the same. A block is cut
    // at about 256 KiB of values, and at most two blocks a thread are out
    // and not yet written, so that the texts stay small whatever the values.
    // The threads are woken once for the whole report: a wake-up takes up to
    // a millisecond on a loaded machine, and a round of blocks at a time took
    // one for every 50,000 rows or so.
    constexpr std::int64_t kBlockRows = 16384;
    constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
    const unsigned workers =
        rows >= 4 * kBlockRows ? parallel::Workers(static_cast<std::size_t>(rows), kBlockRows) : 1;
    if (workers > 1) {
        if (!write(text)) {
            return;
        }
        text.clear();
        struct Block {
            std::string text;
            bool done = false;
        };
        const std::size_t window = 2 * std::size_t{workers};
        std::vector<Block> blocks(window);
        std::mutex lock;
        std::condition_variable changed;
        std::int64_t next = 0;   // the first row not given to a block yet
        std::size_t taken = 0;   // blocks given out
        std::size_t written = 0; // blocks written
        bool writing = false;    // a thread is writing block `written`
        bool stopped = false;    // the text was refused, or a thread failed
        // Runs `step` without the lock; if it throws, the others stop.
        const auto unlocked = [&](std::unique_lock<std::mutex>& hold, const auto& step) {
            hold.unlock();
            try {
                step();
            } catch (...) {
                hold.lock();
                stopped = true;
                changed.notify_all();
                throw;
            }
            hold.lock();
        };
        parallel::For(workers, [&](unsigned) {
            std::string scratch;
            std::unique_lock hold(lock);
            while (!stopped) {
                Block& head = blocks[written % window];
                if (!writing && written < taken && head.done) {
                    writing = true;
                    std::string t = std::move(head.text);
                    bool ok = false;
                    unlocked(hold, [&] { ok = write(t); });
                    t.clear();
                    head.text = std::move(t); // its room kept for a later block
                    head.done = false;
                    ++written;
                    writing = false;
                    stopped = stopped || !ok;
                    changed.notify_all();
                } else if (next < rows && taken - written < window) {
                    const std::int64_t from = next;
                    std::int64_t to = from;
                    for (std::size_t bytes = 0;
                         to < rows && to - from < kBlockRows && bytes < kBlockBytes; ++to) {
                        bytes += tally.SizeAt(at(to)) + 24;
                    }
                    next = to;
                    Block& block = blocks[taken++ % window];
                    std::string t = std::move(block.text);
                    unlocked(hold, [&] {
                        t.clear();
                        rowsOf(t, scratch, from, to);
                    });
                    block.text = std::move(t);
                    block.done = true;
                    changed.notify_all();
                } else if (written == taken && next == rows) {
                    return;
                } else {
                    changed.wait(hold);
                }
            }
        });
        if (stopped) {
            return;
        }
    } else {
        std::string scratch;
        for (std::int64_t k = 0; k < rows; ++k) {
            rowsOf(text, scratch, k, k + 1);
            if (text.size() >= (std::size_t{1} << 16)) {
                if (!write(text)) {
                    return;
                }
                text.clear();
            }
        }
    }
    format.footer(text, report);
    write(text);
}

} // namespace varnoki::tally
