// SPDX-License-Identifier: MIT
// What the tally shows a terminal, and what JSON it writes there, for the
// code points that can drive a terminal or turn a line round, their
// neighbours in the code table, and broken UTF-8; the quoting of each
// machine format; and each output format's writers on a small tally.
#include "Format.h"
#include "LogAnalysis.h"
#include "Parallel.h"
#include "Writers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace {

using varnoki::tally::AppendBase64;
using varnoki::tally::AppendCsvField;
using varnoki::tally::AppendForTerminal;
using varnoki::tally::AppendJsonString;
using varnoki::tally::AppendShare;
using varnoki::tally::AppendTsvField;
using varnoki::tally::FormatWriter;
using varnoki::tally::IsValidUtf8;
using varnoki::tally::NeedsTerminalEscape;
using varnoki::tally::Utf8SequenceAt;

// A test name of letters, digits and underscores.
std::string TestName(std::string_view text) {
    std::string name;
    for (const char ch : text) {
        name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
    }
    return name;
}

struct Case {
    const char* name;
    std::string_view bytes;
    std::string_view terminal; // AppendForTerminal
    std::string_view json;     // AppendJsonString with forTerminal
};

// A JSON string of the same code points as `bytes` where those are plain:
// the cases' JSON is given only where it differs from the piped JSON.
constexpr std::string_view kSameAsPiped = "\x01";

const Case kCases[] = {
    // The bidirectional controls, each as its UTF-8 bytes.
    {"U+061C ALM", "a\u061Cb", "a\\xd8\\x9cb", "\"a\\u061cb\""},
    {"U+200E LRM", "\u200E", "\\xe2\\x80\\x8e", "\"\\u200e\""},
    {"U+200F RLM", "\u200F", "\\xe2\\x80\\x8f", "\"\\u200f\""},
    {"U+202A LRE", "\u202A", "\\xe2\\x80\\xaa", "\"\\u202a\""},
    {"U+202B RLE", "\u202B", "\\xe2\\x80\\xab", "\"\\u202b\""},
    {"U+202C PDF", "\u202C", "\\xe2\\x80\\xac", "\"\\u202c\""},
    {"U+202D LRO", "\u202D", "\\xe2\\x80\\xad", "\"\\u202d\""},
    {"U+202E RLO", "/\u202Etxt.exe", "/\\xe2\\x80\\xaetxt.exe", "\"/\\u202etxt.exe\""},
    {"U+2066 LRI", "\u2066", "\\xe2\\x81\\xa6", "\"\\u2066\""},
    {"U+2067 RLI", "\u2067", "\\xe2\\x81\\xa7", "\"\\u2067\""},
    {"U+2068 FSI", "\u2068", "\\xe2\\x81\\xa8", "\"\\u2068\""},
    {"U+2069 PDI", "x\u2069y", "x\\xe2\\x81\\xa9y", "\"x\\u2069y\""},
    {"all of them", "\u202E\u2066\u061C", "\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xd8\\x9c",
     "\"\\u202e\\u2066\\u061c\""},
    // Their neighbours are printable text and pass.
    {"U+061B", "\u061B", "\u061B", kSameAsPiped},
    {"U+061D", "\u061D", "\u061D", kSameAsPiped},
    {"U+200D ZWJ", "\u200D", "\u200D", kSameAsPiped},
    {"U+2010", "\u2010", "\u2010", kSameAsPiped},
    {"U+2029", "\u2029", "\u2029", kSameAsPiped},
    {"U+202F", "\u202F", "\u202F", kSameAsPiped},
    {"U+2065", "\xE2\x81\xA5", "\xE2\x81\xA5", kSameAsPiped},
    {"U+206A", "\u206A", "\u206A", kSameAsPiped},
    {"Hebrew", "\u05D0\u05D1", "\u05D0\u05D1", kSameAsPiped},
    {"plain", "/a.htm", "/a.htm", kSameAsPiped},
    // A bidi control cut short is broken UTF-8, escaped byte by byte.
    {"cut RLO", "a\xE2\x80", "a\\xe2\\x80", kSameAsPiped},
    // Controls, backslash and TAB, as before.
    {"C0", "\x1B]0;t\x07", "\\x1b]0;t\\x07", kSameAsPiped},
    {"C1", "\xC2\x9B", "\\xc2\\x9b", kSameAsPiped},
    {"DEL", "\x7F", "\\x7f", kSameAsPiped},
    {"backslash and TAB", "a\\b\tc", "a\\\\b\\tc", kSameAsPiped},
    {"not UTF-8", "\xFF\xED\xA0\x80", "\\xff\\xed\\xa0\\x80", kSameAsPiped},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class TerminalText : public testing::TestWithParam<Case> {};

TEST_P(TerminalText, IsEscapedExactlyWhereNeeded) {
    const Case& c = GetParam();
    std::string shown;
    AppendForTerminal(shown, c.bytes);
    EXPECT_EQ(shown, c.terminal);
    EXPECT_EQ(NeedsTerminalEscape(c.bytes), c.terminal != c.bytes);
}

TEST_P(TerminalText, JsonEscapesBidiControlsOnlyForATerminal) {
    const Case& c = GetParam();
    std::string piped;
    AppendJsonString(piped, c.bytes);
    std::string onTerminal;
    AppendJsonString(onTerminal, c.bytes, true);
    EXPECT_EQ(onTerminal, c.json == kSameAsPiped ? std::string_view(piped) : c.json);
    if (c.json != kSameAsPiped) {
        // Piped JSON keeps the code points as UTF-8.
        EXPECT_EQ(piped, "\"" + std::string(c.bytes) + "\"");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalText, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return TestName(info.param.name);
                         });

// The quoting of one field or string by each machine format's function.
struct Quoting {
    const char* name;
    void (*append)(std::string& out, std::string_view bytes);
    std::string_view bytes;
    std::string_view written;
};

void AppendPipedJson(std::string& out, std::string_view bytes) {
    AppendJsonString(out, bytes);
}

const Quoting kQuotings[] = {
    {"tsv plain", AppendTsvField, "/a b,\"c\"", "/a b,\"c\""},
    {"tsv escapes", AppendTsvField, "a\\b\tc\nd\re", "a\\\\b\\tc\\nd\\re"},
    {"tsv keeps other bytes", AppendTsvField, "\x1b\xff\x7f", "\x1b\xff\x7f"},
    {"csv plain", AppendCsvField, "/a b\t\\", "/a b\t\\"},
    {"csv comma", AppendCsvField, "a,b", "\"a,b\""},
    {"csv quote", AppendCsvField, "say \"hi\"", "\"say \"\"hi\"\"\""},
    {"csv CR", AppendCsvField, "a\rb", "\"a\rb\""},
    {"csv LF", AppendCsvField, "a\nb", "\"a\nb\""},
    {"csv empty", AppendCsvField, "", ""},
    {"json quote and backslash", AppendPipedJson, "\"\\", "\"\\\"\\\\\""},
    {"json short escapes", AppendPipedJson, "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {"json other C0 and DEL", AppendPipedJson, std::string_view("\0\x1f\x7f", 3),
     "\"\\u0000\\u001f\\u007f\""},
    {"json C1", AppendPipedJson, "\xC2\x80\xC2\x9F\xC2\xA0", "\"\\u0080\\u009f\xC2\xA0\""},
    {"json not UTF-8", AppendPipedJson, "a\xFF\xC0\xAF",
     "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"json four bytes", AppendPipedJson, "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    {"base64 empty", AppendBase64, "", ""},
    {"base64 one byte", AppendBase64, "\xFF", "/w=="},
    {"base64 two bytes", AppendBase64, "\xFF" "b", "/2I="},
    {"base64 three bytes", AppendBase64, "\xFF" "ba", "/2Jh"},
    {"base64 four bytes", AppendBase64, "\xFF" "bad", "/2JhZA=="},
    {"base64 alphabet end", AppendBase64, "\xFB\xFF", "+/8="},
};

void PrintTo(const Quoting& q, std::ostream* os) {
    *os << q.name;
}

class Quoted : public testing::TestWithParam<Quoting> {};

TEST_P(Quoted, AsTheFormatWritesIt) {
    const Quoting& q = GetParam();
    std::string out = "<";
    q.append(out, q.bytes);
    EXPECT_EQ(out, "<" + std::string(q.written)); // appended, what came before kept
}

INSTANTIATE_TEST_SUITE_P(Format, Quoted, testing::ValuesIn(kQuotings),
                         [](const testing::TestParamInfo<Quoting>& info) {
                             return TestName(info.param.name);
                         });

TEST(FormatUtf8, WellFormedSequencesOnly) {
    struct Sequence {
        std::string_view bytes;
        std::size_t length; // Utf8SequenceAt(bytes, 0)
    };
    const Sequence sequences[] = {
        {"a", 1},
        {"\xC2\x80", 2},
        {"\xDF\xBF", 2},
        {"\xC1\xBF", 0}, // overlong
        {"\xC2", 0},     // cut short
        {"\xE0\xA0\x80", 3},
        {"\xE0\x9F\xBF", 0}, // overlong
        {"\xED\x9F\xBF", 3},
        {"\xED\xA0\x80", 0}, // a surrogate
        {"\xEF\xBF\xBF", 3},
        {"\xE2\x28\xA1", 0}, // not a continuation
        {"\xF0\x90\x80\x80", 4},
        {"\xF0\x8F\xBF\xBF", 0}, // overlong
        {"\xF4\x8F\xBF\xBF", 4},
        {"\xF4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\x80", 0},
        {"\xFF", 0},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(testing::PrintToString(std::string(s.bytes)));
        EXPECT_EQ(Utf8SequenceAt(s.bytes, 0), s.length);
        EXPECT_EQ(IsValidUtf8(s.bytes), s.length == s.bytes.size());
    }
    EXPECT_TRUE(IsValidUtf8(""));
    EXPECT_FALSE(IsValidUtf8("caf\xC3\xA9\xC3")); // valid text then a cut sequence
}

TEST(FormatShare, FewestDigitsThatReadBack) {
    struct Share {
        std::int64_t count;
        std::int64_t total;
        std::string_view written;
    };
    const Share shares[] = {
        {2, 5, "0.4"},
        {4, 4, "1"},
        {0, 7, "0"},
        {1, 8000, "0.000125"},
        {1, 3, "0.3333333333333333"},
        {2, 3, "0.6666666666666666"},
        {1, std::int64_t{1} << 53, "0.00000000000000011102230246251565"},
        {(std::int64_t{1} << 53) - 1, std::int64_t{1} << 53, "0.9999999999999999"},
    };
    for (const Share& s : shares) {
        std::string out;
        AppendShare(out, s.count, s.total);
        EXPECT_EQ(out, s.written) << s.count << " / " << s.total;
    }
}

// Each format's writers on one small tally, as the tally calls them: the
// header, the rows in the order given, the footer.
struct Output {
    const char* name; // the format's
    bool terminal;
    std::int64_t rows; // how many of the rows are written
    std::string_view field;
    std::string_view written;
};

struct Value {
    std::string_view bytes;
    std::int64_t count;
};

// A value with the characters every format quotes, one that a terminal
// must not get raw, and one that is not UTF-8.
const Value kValues[] = {{"/a,\"b\"", 2}, {"x\ny", 1}, {"\xFF", 1}};

const Output kOutputs[] = {
    {"text", false, 3, "cs-uri-stem",
     "/a,\"b\"(2)\t50\nx\ny(1)\t25\n\xFF(1)\t25\ncs-uri-stem( total:4)\n"},
    {"text", true, 3, "cs-uri-stem",
     "/a,\"b\"(2)\t50\nx\\x0ay(1)\t25\n\\xff(1)\t25\ncs-uri-stem( total:4)\n"},
    {"text", true, 0, "a\tb", "a\\tb( total:4)\n"},
    {"tsv", false, 3, "cs-uri-stem",
     "value\tcount\tpercent\tshare\n/a,\"b\"\t2\t50\t0.5\nx\\ny\t1\t25\t0.25\n\xFF\t1\t25\t0.25\n"},
    {"tsv", true, 3, "cs-uri-stem",
     "value\tcount\tpercent\tshare\n/a,\"b\"\t2\t50\t0.5\nx\\x0ay\t1\t25\t0.25\n"
     "\\xff\t1\t25\t0.25\n"},
    {"tsv", false, 0, "cs-uri-stem", "value\tcount\tpercent\tshare\n"},
    {"csv", false, 3, "cs-uri-stem",
     "value,count,percent,share\r\n\"/a,\"\"b\"\"\",2,50,0.5\r\n\"x\ny\",1,25,0.25\r\n"
     "\xFF,1,25,0.25\r\n"},
    {"csv", true, 3, "cs-uri-stem",
     "value,count,percent,share\r\n\"/a,\"\"b\"\"\",2,50,0.5\r\nx\\x0ay,1,25,0.25\r\n"
     "\\xff,1,25,0.25\r\n"},
    {"json", false, 3, "cs-uri-stem",
     "{\"field\": \"cs-uri-stem\", \"total\": 4, \"rows\": [\n"
     "  {\"value\": \"/a,\\\"b\\\"\", \"count\": 2, \"percent\": 50, \"share\": 0.5},\n"
     "  {\"value\": \"x\\ny\", \"count\": 1, \"percent\": 25, \"share\": 0.25},\n"
     "  {\"value\": \"\xEF\xBF\xBD\", \"value_base64\": \"/w==\", \"count\": 1, \"percent\": 25, "
     "\"share\": 0.25}\n"
     "]}\n"},
    {"json", false, 0, "\xFF" "bad",
     "{\"field\": \"\xEF\xBF\xBD" "bad\", \"field_base64\": \"/2JhZA==\", \"total\": 4, "
     "\"rows\": []}\n"},
    {"json", true, 1, "\u202E",
     "{\"field\": \"\\u202e\", \"total\": 4, \"rows\": [\n"
     "  {\"value\": \"/a,\\\"b\\\"\", \"count\": 2, \"percent\": 50, \"share\": 0.5}\n"
     "]}\n"},
    {"partial", false, 3, "cs-uri-stem",
     "varnoki-tally partial 1 field=cs-uri-stem method=GET\n"
     "2 /a,\"b\"\n1 x\\x0ay\n1 \\xff\ntotal 4 values 3\n"},
    // The same bytes on a terminal: the partial is ASCII anyway.
    {"partial", true, 3, "cs uri",
     "varnoki-tally partial 1 field=cs\\x20uri method=GET\n"
     "2 /a,\"b\"\n1 x\\x0ay\n1 \\xff\ntotal 4 values 3\n"},
};

void PrintTo(const Output& o, std::ostream* os) {
    *os << o.name << (o.terminal ? " on a terminal" : " piped") << ", " << o.rows << " rows";
}

class Writers : public testing::TestWithParam<Output> {};

TEST_P(Writers, WriteTheFormatsBytes) {
    const Output& o = GetParam();
    const FormatWriter* format = varnoki::tally::FindFormat(o.name);
    ASSERT_NE(format, nullptr);
    const varnoki::tally::PartialHeader header{std::string(o.field), {{"method", "GET"}}};
    const varnoki::tally::Report report{header, 4, std::size(kValues), o.rows, o.terminal};
    std::string out;
    std::string scratch;
    format->header(out, report);
    for (std::int64_t k = 0; k < o.rows; ++k) {
        format->row(out, report, {kValues[k].bytes, kValues[k].count, k}, scratch);
    }
    format->footer(out, report);
    EXPECT_EQ(out, o.written);
}

INSTANTIATE_TEST_SUITE_P(Format, Writers, testing::ValuesIn(kOutputs),
                         [](const testing::TestParamInfo<Output>& info) {
                             return TestName(std::string(info.param.name) +
                                             (info.param.terminal ? "_terminal_" : "_piped_") +
                                             std::to_string(info.param.rows) + "_rows_" +
                                             std::to_string(info.index));
                         });

// A report of many rows is written by several threads, a block each: the
// bytes must be those of writing the rows one after another, in every
// format, on a terminal and piped, for every row count up to all of them
// and however the text is taken (in one piece, or stopped part way).
TEST(WriteReport, SeveralThreadsWriteTheBytesOfOne) {
    std::mt19937 rng(5);
    varnoki::TURLLIST tally;
    for (int i = 0; i < 100000; ++i) {
        // Short values, values long enough to cut the blocks by their bytes,
        // bytes a terminal shows escaped, and counts with many ties.
        std::string v = "/r" + std::to_string(i);
        if (i % 97 == 0) {
            v += std::string(2000 + rng() % 6000, 'L');
        }
        if (i % 13 == 0) {
            v += "\x1b\t\xff";
        }
        const std::int64_t hits = 1 + static_cast<std::int64_t>(rng() % 7);
        const std::string_view value = v;
        std::int64_t place = 0;
        tally.AddCounts(&value, &hits, 1, &place);
    }
    tally.Settle();
    tally.Sort();
    const varnoki::tally::PartialHeader header{"cs-uri-stem", {{"method", "GET"}}};
    for (const FormatWriter& format : varnoki::tally::Formats()) {
        for (const bool terminal : {false, true}) {
            for (const std::int64_t rows : {std::int64_t{66000}, tally.GetCount()}) {
                SCOPED_TRACE(std::string(format.name) + (terminal ? " terminal " : " piped ") +
                             std::to_string(rows));
                const varnoki::tally::Report report{header, tally.Total, tally.GetCount(), rows,
                                                    terminal};
                std::string want;
                std::string scratch;
                format.header(want, report);
                for (std::int64_t k = 0; k < rows; ++k) {
                    const std::int64_t i = format.ranked ? tally.GetCount() - 1 - k : k;
                    format.row(want, report, {tally.URLAt(i), tally.CountAt(i), k}, scratch);
                }
                format.footer(want, report);
                for (const unsigned workers : {1u, 3u, 8u}) {
                    varnoki::parallel::PinWorkers(workers);
                    std::string got;
                    varnoki::tally::WriteReport(tally, format, report, [&](std::string_view t) {
                        got.append(t);
                        return true;
                    });
                    // Stopped once a megabyte is taken: what came is the start.
                    std::string start;
                    if (workers == 8) {
                        varnoki::tally::WriteReport(tally, format, report,
                                                    [&](std::string_view t) {
                                                        start.append(t);
                                                        return start.size() < (std::size_t{1} << 20);
                                                    });
                    }
                    varnoki::parallel::PinWorkers(0);
                    ASSERT_TRUE(got == want) << workers << " workers";
                    if (workers == 8) {
                        ASSERT_GE(start.size(), std::size_t{1} << 20);
                        ASSERT_LT(start.size(), got.size());
                        ASSERT_TRUE(want.compare(0, start.size(), start) == 0);
                    }
                }
            }
        }
    }
}

// The table as the option parser, the messages and the help read it.
TEST(FormatTable, NamesHelpAndDefault) {
    const auto formats = varnoki::tally::Formats();
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats.front().name, "text"); // the default
    EXPECT_TRUE(formats.front().ranked);
    std::set<std::string_view> names;
    for (const FormatWriter& format : formats) {
        SCOPED_TRACE(std::string(format.name));
        EXPECT_TRUE(names.insert(format.name).second) << "named twice";
        EXPECT_EQ(varnoki::tally::FindFormat(format.name), &format);
        EXPECT_TRUE(format.header != nullptr && format.row != nullptr && format.footer != nullptr);
        // Its help entry: whole lines, the first naming it after two spaces.
        EXPECT_EQ(format.help.substr(0, format.name.size() + 3),
                  "  " + std::string(format.name) + " ");
        EXPECT_EQ(format.help.back(), '\n');
        EXPECT_NE(varnoki::tally::FormatsHelp().find(format.help), std::string::npos);
    }
    EXPECT_EQ(varnoki::tally::FindFormat(""), nullptr);
    EXPECT_EQ(varnoki::tally::FindFormat("TEXT"), nullptr); // exact names only
    EXPECT_EQ(varnoki::tally::FindFormat("js"), nullptr);
    EXPECT_EQ(varnoki::tally::FormatNames(), "text, tsv, csv, json or partial");
    EXPECT_EQ(varnoki::tally::FormatNames(true), "text, tsv, csv or json");
}

} // namespace
