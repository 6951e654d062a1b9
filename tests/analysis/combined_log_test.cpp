// SPDX-License-Identifier: MIT
// Apache and nginx access logs: a table of lines read by the parser and by
// the slow reference (combined_reference.h), the kind a log is told by, and
// the count of whole logs against the reference's, through every road a log
// takes (loaded text, a head-only load of a file, the stream of a compressed
// file, pieces).
#include "scan/CombinedLog.h"
#include "LogAnalysis.h"
#include "Parallel.h"
#include "combined_reference.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using varnoki::combined::Field;
using varnoki::combined::Kind;

// All values of a line by the parser, or nothing when it lacks the shape.
std::optional<reference::Values> Parsed(std::string_view text, Kind kind) {
    // Split fills the line only when the text has the asked shape, so the values are read after it
    // has said yes. A text that fails gives nullopt, which the tests compare with the reference's
    // answer like any other result.
    varnoki::combined::Line line;
    if (!varnoki::combined::Split(text, kind, line)) {
        return std::nullopt;
    }
    reference::Values values;
    for (int f = 0; f < varnoki::combined::FieldCount(kind); ++f) {
        // ValueBound gives the room a field's value may need, and Value gets that room to write
        // in. The buffer lasts for one turn of the loop, so what is kept in values must not point
        // into it.
        std::string scratch(varnoki::combined::ValueBound(line, static_cast<Field>(f)), '\0');
        values.emplace_back(
            varnoki::combined::Value(line, static_cast<Field>(f), scratch.data()));
    }
    return values;
}

// One row of the line table. A row with both flags false must leave its values empty, because the
// test asks for a parsed line as soon as there is a value to look up.
struct LineCase {
    const char* name;
    std::string line;
    bool common;   // has the Common shape
    bool combined; // has the Combined shape
    // Values expected of the line in the widest shape it has.
    std::map<std::string, std::string> values;
};

// The fifth byte is a NUL, so the text can't be taken as a C string: building a std::string from
// the pointer alone would stop after four bytes. It ends in quotes, brackets and spaces, the bytes
// an access line is split at.
const char kBinaryBytes[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x8f \"[ ] \"";
// sizeof counts the terminator the compiler adds, hence the 1 taken off. This string and the two
// below are defined ahead of kLines, whose rows are built from them when the program starts;
// within one source file such objects are set up in the order they are written.
const std::string kBinary(kBinaryBytes, sizeof kBinaryBytes - 1);
// The stamp carries its brackets, and the request below its quotes, so that a row can pass a
// broken one instead. At seven hours west of UTC, 13:55:36 becomes the 20:55:36 that the first row
// expects.
const std::string kStamp = "[10/Oct/2000:13:55:36 -0700]";
const std::string kRequest = "\"GET /apache_pb.gif HTTP/1.0\"";

// Joins the parts with single spaces and adds nothing of its own around stamp, request or tail. A
// row can therefore leave out a quote, add a byte after one or drop the size, and the rest of the
// line stays well formed.
std::string CommonLine(const std::string& stamp, const std::string& request,
                       const std::string& tail = " 200 2326") {
    return "127.0.0.1 - frank " + stamp + " " + request + tail;
}

// Both values go between the quotes as they are given, so a caller that wants a quote or backslash
// inside one has to write it escaped.
std::string CombinedLine(const std::string& referer, const std::string& agent) {
    return CommonLine(kStamp, kRequest) + " \"" + referer + "\" \"" + agent + "\"";
}

// Puts the brackets around a bare stamp, so that a row for dates and zones shows only the time
// under test.
std::string StampLine(const std::string& stamp) {
    return CommonLine("[" + stamp + "]", kRequest);
}

// The rows cut short rely on the length of their line. CommonLine(kStamp, kRequest) has 85 bytes:
// 18 up to the stamp, 28 for it, a space, 29 for the request and 9 for the tail. A cut at 30 thus
// falls in the date, one at 60 in the target, and one at 95 keeps the Common part and stops after
// "Mozi" in the agent. Changing the host, stamp or request moves these places.
const LineCase kLines[] = {
    {"common", CommonLine(kStamp, kRequest), true, false,
     {{"c-ip", "127.0.0.1"},
      {"x-ident", "-"},
      {"cs-username", "frank"},
      {"date", "2000-10-10"},
      {"time", "20:55:36"},
      {"cs-method", "GET"},
      {"cs-uri-stem", "/apache_pb.gif"},
      {"cs-uri-query", "-"},
      {"cs-version", "HTTP/1.0"},
      {"sc-status", "200"},
      {"sc-bytes", "2326"}}},
    {"combined",
     CombinedLine("http://www.example.com/start.html", "Mozilla/4.08 [en] (Win98; I ;Nav)"),
     true, true,
     {{"cs(Referer)", "http://www.example.com/start.html"},
      {"cs(User-Agent)", "Mozilla/4.08 [en] (Win98; I ;Nav)"},
      {"sc-bytes", "2326"}}},
    {"IPv6 host, dashes for ident, user and bytes",
     "2001:db8::8a2e:370:7334 - - " + kStamp + " \"HEAD / HTTP/1.1\" 304 - \"-\" \"-\"", true,
     true,
     {{"c-ip", "2001:db8::8a2e:370:7334"},
      {"x-ident", "-"},
      {"cs-username", "-"},
      {"sc-bytes", "-"},
      {"cs-method", "HEAD"},
      {"cs-uri-stem", "/"},
      {"cs(Referer)", "-"}}},
    {"target with a query", CommonLine(kStamp, "\"GET /search?q=a&b=c?d HTTP/1.1\""), true,
     false,
     {{"cs-uri-stem", "/search"}, {"cs-uri-query", "q=a&b=c?d"}}},
    {"target with an empty query", CommonLine(kStamp, "\"GET /a? HTTP/1.1\""), true, false,
     {{"cs-uri-stem", "/a"}, {"cs-uri-query", ""}}},
    {"target with spaces", CommonLine(kStamp, "\"GET /a b HTTP/1.1\""), true, false,
     {{"cs-method", "GET"}, {"cs-uri-stem", "/a b"}, {"cs-version", "HTTP/1.1"}}},
    {"escapes in the user agent",
     CombinedLine("-", R"(say \"hi\" \\ \x41\x7e\x5C \xZZ \n \x4)"), true, true,
     {{"cs(User-Agent)", R"(say "hi" \ A~\ \xZZ \n \x4)"}}},
    {"escapes in the request", CommonLine(kStamp, R"("\x47ET /a\"b\x3fc?d\x20e HTTP/1.1")"), true,
     false,
     {{"cs-method", "GET"}, {"cs-uri-stem", "/a\"b?c"}, {"cs-uri-query", "d e"}}},
    {"a backslash before the closing quote", CommonLine(kStamp, R"("GET /a HTTP/1.1\\")"), true,
     false,
     {{"cs-version", "HTTP/1.1\\"}}},
    {"an escaped closing quote", CommonLine(kStamp, R"("GET /a HTTP/1.1\")"), false, false, {}},
    {"further fields after the Combined ones", CombinedLine("-", "curl/8.5.0") + " \"10.1.1.1\"",
     true, true,
     {{"cs(User-Agent)", "curl/8.5.0"}}},
    {"east of UTC across midnight and a year end", StampLine("01/Jan/2024:00:30:00 +0100"),
     true, false,
     {{"date", "2023-12-31"}, {"time", "23:30:00"}}},
    {"west of UTC across midnight and a year end", StampLine("31/Dec/2023:23:30:00 -0100"),
     true, false,
     {{"date", "2024-01-01"}, {"time", "00:30:00"}}},
    {"west across a leap month end", StampLine("28/Feb/2024:23:00:00 -0200"), true, false,
     {{"date", "2024-02-29"}, {"time", "01:00:00"}}},
    {"west across a month end", StampLine("28/Feb/2023:23:00:00 -0200"), true, false,
     {{"date", "2023-03-01"}, {"time", "01:00:00"}}},
    {"east back into a leap day", StampLine("01/Mar/2024:01:00:00 +0130"), true, false,
     {{"date", "2024-02-29"}, {"time", "23:30:00"}}},
    {"east back across a month of 30 days", StampLine("01/May/2025:05:00:00 +1400"), true, false,
     {{"date", "2025-04-30"}, {"time", "15:00:00"}}},
    {"UTC", StampLine("15/Jun/2025:12:00:00 +0000"), true, false,
     {{"date", "2025-06-15"}, {"time", "12:00:00"}}},
    {"no 29 February in 1900", StampLine("29/Feb/1900:12:00:00 +0000"), false, false, {}},
    {"29 February 2000", StampLine("29/Feb/2000:12:00:00 +0000"), true, false,
     {{"date", "2000-02-29"}}},
    {"31 April", StampLine("31/Apr/2024:12:00:00 +0000"), false, false, {}},
    {"hour 24", StampLine("10/Oct/2000:24:00:00 +0000"), false, false, {}},
    {"second 60", StampLine("10/Oct/2000:23:59:60 +0000"), false, false, {}},
    {"month in lower case", StampLine("10/oct/2000:13:55:36 -0700"), false, false, {}},
    {"zone without a sign", StampLine("10/Oct/2000:13:55:36 0700"), false, false, {}},
    {"before the year 0000 in UTC", StampLine("01/Jan/0000:00:30:00 +0100"), false, false, {}},
    {"after the year 9999 in UTC", StampLine("31/Dec/9999:23:30:00 -0100"), false, false, {}},
    {"a \"-\" request", CommonLine(kStamp, "\"-\"", " 400 0"), false, false, {}},
    {"HTTP/0.9", CommonLine(kStamp, "\"GET /\""), false, false, {}},
    {"no target", CommonLine(kStamp, "\"GET  HTTP/1.1\""), false, false, {}},
    {"a scanner's binary request", CommonLine(kStamp, R"("\x16\x03\x01\x00\xCA\x01")", " 400 166"),
     false, false, {}},
    {"status of two digits", CommonLine(kStamp, kRequest, " 20 1"), false, false, {}},
    {"bytes not a number", CommonLine(kStamp, kRequest, " 200 12a"), false, false, {}},
    {"no bytes", CommonLine(kStamp, kRequest, " 200"), false, false, {}},
    {"bytes then a space", CommonLine(kStamp, kRequest, " 200 5 "), true, false, {}},
    {"truncated in the user agent", CombinedLine("-", "Mozilla").substr(0, 95), true, false, {}},
    {"truncated in the request", CommonLine(kStamp, kRequest).substr(0, 60), false, false, {}},
    {"truncated in the time", CommonLine(kStamp, kRequest).substr(0, 30), false, false, {}},
    {"a quote missing", CommonLine(kStamp, "\"GET / HTTP/1.1", " 200 5"), false, false, {}},
    {"bytes after a closing quote", CommonLine(kStamp, "\"GET / HTTP/1.1\"x", " 200 5"), false,
     false, {}},
    {"two spaces after the host", "127.0.0.1  - - " + kStamp + " " + kRequest + " 200 1", false,
     false, {}},
    {"binary bytes", kBinary, false, false, {}},
    {"empty", "", false, false, {}},
    {"NUL and high bytes in values",
     std::string("h\0st - - ", 9) + kStamp + " \"GET /\xff\xfe HTTP/1.1\" 200 1 \"\" \"\xc3\xa9\"",
     true, true,
     {{"c-ip", std::string("h\0st", 4)}, {"cs-uri-stem", "/\xff\xfe"}, {"cs(Referer)", ""},
      {"cs(User-Agent)", "\xc3\xa9"}}},
};

// It holds no state; it exists to give each row of kLines a test of its own, so that a failure
// names the row.
class LineTable : public testing::TestWithParam<LineCase> {};

// Checks each row twice over: the flags written by hand against the parser, then the parser
// against the reference. A mistake shared by parser and reference still shows against the flags
// and the values in the row.
TEST_P(LineTable, ParserAndReferenceAgree) {
    const LineCase& c = GetParam();
    const auto common = Parsed(c.line, Kind::Common);
    const auto combined = Parsed(c.line, Kind::Combined);
    EXPECT_EQ(common.has_value(), c.common);
    EXPECT_EQ(combined.has_value(), c.combined);
    // Whole results are compared, so this covers two things at once: whether the line has the
    // shape, and each value of it, also those the row doesn't list.
    EXPECT_EQ(common, reference::Parse(c.line, false));
    EXPECT_EQ(combined, reference::Parse(c.line, true));
    // A line with the Combined shape is looked up there, since only that result has the referer
    // and the agent; otherwise the Common result serves. When neither exists this is an empty
    // optional, which the loop tests before it reads from it.
    const auto& widest = combined ? combined : common;
    for (const auto& [name, value] : c.values) {
        ASSERT_TRUE(widest.has_value());
        std::size_t f = 0;
        // Turns the field's name into its index, which is the same in kNames and in the parsed
        // values. The search ends at a match, so a row may use only names found in kNames, in the
        // same case.
        while (reference::kNames[f] != name) {
            ++f;
        }
        // A Common line has 11 values and a Combined one 13. A row that expects an agent of a line
        // with only the Common shape fails here instead of indexing past the end.
        ASSERT_LT(f, widest->size()) << name;
        EXPECT_EQ((*widest)[f], value) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTable, testing::ValuesIn(kLines),
                         [](const testing::TestParamInfo<LineCase>& info) {
                             // GoogleTest takes only letters, digits and underscores in a test's
                             // name, and the names in a suite must differ. The row named a "-"
                             // request becomes a_____request, so two rows must not differ in
                             // punctuation alone.
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 const char c = *p;
                                 name += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                                 (c >= '0' && c <= '9')
                                             ? c
                                             : '_';
                             }
                             return name;
                         });

// IsGet has to answer for the method as decoded, though the line holds it as written.
TEST(CombinedLine, GetIsTheMethodWithItsEscapesUndone) {
    // Bytes 47, 45 and 54 in hex are G, E and T, so all three may be escaped and the method is
    // still GET. An escaped space, \x20, belongs to the method and makes it "GET " with four
    // bytes, which is not GET; an x after the escaped T makes it "GETx". Case counts too.
    const std::pair<const char*, bool> methods[] = {
        {"GET", true},          {"\\x47ET", true}, {"\\x47\\x45\\x54", true},
        {"get", false},         {"GETS", false},   {"\\x47\\x45\\x54\\x20", false},
        {"\\x47\\x45\\x54x", false}};
    for (const auto& [method, get] : methods) {
        const std::string text = CommonLine(kStamp, std::string("\"") + method + " / HTTP/1.1\"");
        varnoki::combined::Line line;
        // Each of these methods must get through Split, including "get" and "GETS": the shape of a
        // line doesn't depend on which method it names.
        ASSERT_TRUE(varnoki::combined::Split(text, Kind::Common, line)) << method;
        EXPECT_EQ(varnoki::combined::IsGet(line), get) << method;
    }
}

// ---- whole logs ----

const std::string kGood1 =
    "10.0.0.1 - - [01/Jan/2024:00:30:00 +0100] \"GET /a?x=1 HTTP/1.1\" 200 10 \"-\" \"UA \\\"1\\\"\"";
// 23:30 at an hour west of UTC is 00:30 on 1 January 2024, while the line above, 00:30 at an hour
// east, is 23:30 on 31 December 2023. A count by date that took the dates as written would swap
// the two. The agent decodes to "UA 2": the escape ends after two hex digits and the last 2 is
// plain text.
const std::string kGood2 =
    "::1 - bob [31/Dec/2023:23:30:00 -0100] \"GET /b HTTP/1.1\" 404 - \"http://r/\" \"UA\\x202\"";
// A well-formed POST to the same path as kGood1. With no filter it is not counted, yet it isn't
// bad either, so a wrong count of /a shows that it slipped in.
const std::string kGood3 =
    "10.0.0.2 - - [31/Dec/2023:23:59:59 +0000] \"POST /a HTTP/1.1\" 200 5 \"-\" \"UA 3\"";
// Good in a Common log and bad in a Combined one, as it ends after the bytes.
const std::string kCommonOnly = "10.0.0.3 - - [31/Dec/2023:12:00:00 +0000] \"GET /a HTTP/1.0\" 200 7";
// Its request is a lone dash, with no method, target or version to split into, so it is bad in a
// log of either kind.
const std::string kBad = "10.0.0.4 - - [31/Dec/2023:12:00:00 +0000] \"-\" 400 0 \"-\" \"-\"";

// The line end follows the last line as well, so the text has no unfinished line at its end. An
// empty string in the list becomes an empty line.
std::string Join(const std::vector<std::string>& lines, const std::string& end) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + end;
    }
    return text;
}

using Records = reference::Records;
using Expected = reference::Counted;

Expected ReferenceCount(std::string_view log, const std::string& field) {
    return reference::Count(log, field);
}

// What a count gave, in the form the reference uses, so that the two can be compared part by part.
struct Got {
    int kind = 0;
    std::vector<std::string> names;
    Records records;
    std::int64_t bad = 0;
};

// Reads the results out of a log that has been counted; it counts nothing itself. The records keep
// the order of the tally, so comparing them tests that order as well as the numbers.
Got Collect(varnoki::TLogAnalysis& log) {
    Got g;
    // The numbers are those of the reference: 2 for Combined, 1 for Common, 0 for neither. A W3C
    // log also ends up as 0 here.
    g.kind = log.Format == Kind::Combined ? 2 : log.Format == Kind::Common ? 1 : 0;
    for (std::int64_t i = 0; i < log.FieldNames.Count(); ++i) {
        g.names.emplace_back(log.FieldNames[i]);
    }
    for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
        g.records.emplace_back(log.URLList.URLAt(i), log.URLList.CountAt(i));
    }
    g.bad = log.BadLines;
    return g;
}

void ExpectSame(const Expected& want, const Got& got, const std::string& how) {
    // The reference gives -1 for a W3C log, which the analysis reports as Kind::None and Collect
    // as 0, so the -1 is raised to 0 before comparing.
    EXPECT_EQ(got.kind, std::max(want.kind, 0)) << how;
    EXPECT_EQ(got.names, want.names) << how;
    EXPECT_EQ(got.records, want.records) << how;
    EXPECT_EQ(got.bad, want.bad) << how;
}

// A whole log and the kind it must be taken for, with -1 for a W3C log and 0 for none.
struct KindCase {
    const char* name;
    std::string log;
    int kind; // as reference::KindOf gives it
};

// The logs come in pairs on either side of a limit. Among ten lines, five bad ones still leave a
// Combined log and six leave none; five Common lines keep it Combined and six make it Common. One
// bad line is enough to leave no kind when it is the first.
std::vector<KindCase> KindCases() {
    const std::vector<std::string> ten(10, kGood1);
    std::vector<std::string> fiveBad = ten;
    for (const int k : {1, 3, 5, 7, 9}) {
        // The last of the five is plain text and the others are kBad, so lines that fail in
        // different ways count towards the same limit.
        fiveBad[k] = k == 9 ? "garbage" : kBad;
    }
    std::vector<std::string> sixBad = fiveBad;
    // Builds on the five bad lines, at 1, 3, 5, 7 and 9, so index 6 is a new place and makes six.
    // The same is done below with index 7 for the Common lines.
    sixBad[6] = kBad;
    std::vector<std::string> firstBad = ten;
    firstBad[0] = kBad;
    std::vector<std::string> someCommon = ten;
    for (const int k : {2, 3, 5, 6, 9}) {
        someCommon[k] = kCommonOnly;
    }
    std::vector<std::string> manyCommon = someCommon;
    manyCommon[7] = kCommonOnly;
    std::vector<std::string> directiveLate = ten;
    // Added as the eleventh line, one past the ten looked at, so the log is still taken for
    // Combined.
    directiveLate.push_back("#Fields: date time cs-method cs-uri-stem");
    std::vector<std::string> directiveEarly = ten;
    // Goes in at index 3, the fourth line and among those looked at, so the log counts as W3C
    // although the lines before it are Combined.
    directiveEarly.insert(directiveEarly.begin() + 3, "#Fields: date time cs-method cs-uri-stem");
    return {
        {"Combined", Join(ten, "\n"), 2},
        {"Common", Join({kCommonOnly, kCommonOnly, kGood1}, "\n"), 1},
        {"one line", kGood2, 2},
        {"header lines and empty lines first", "#Software: x\n#Date: y\n\n\n" + Join(ten, "\n"), 2},
        {"five bad lines in ten", Join(fiveBad, "\n"), 2},
        {"six bad lines in ten", Join(sixBad, "\n"), 0},
        {"one bad line in two", Join({kGood1, kBad}, "\n"), 2},
        {"the first line bad", Join(firstBad, "\n"), 0},
        {"five Common lines in ten", Join(someCommon, "\n"), 2},
        {"six Common lines in ten", Join(manyCommon, "\n"), 1},
        {"a directive after the first ten lines", Join(directiveLate, "\n"), 2},
        {"a directive among the first lines", Join(directiveEarly, "\n"), -1},
        {"a W3C log", "#Fields: date time cs-method cs-uri-stem\n2024-01-01 00:00:00 GET /a\n", -1},
        {"no directive, W3C lines", "2024-01-01 00:00:00 10.0.0.1 GET /a 200\n", 0},
    };
}

TEST(CombinedLog, KindIsToldByTheFirstLines) {
    for (const KindCase& c : KindCases()) {
        // The reference is held to the table first. If it were wrong about a log, the tests below
        // that compare against it would prove little.
        EXPECT_EQ(reference::KindOf(reference::Lines(c.log)), c.kind) << c.name;
        varnoki::TLogAnalysis log;
        log.LogLines.SetText(c.log);
        // ReadFieldNames settles both Format and FieldNames from the lines, so the text has to be
        // set before it.
        log.ReadFieldNames();
        const Kind want = c.kind == 2 ? Kind::Combined : c.kind == 1 ? Kind::Common : Kind::None;
        EXPECT_EQ(log.Format, want) << c.name;
        if (c.kind > 0) {
            // Combined adds the referer and the agent to the 11 fields of Common. Rows of no kind
            // and W3C rows are left out, as their field names are not fixed by a kind.
            EXPECT_EQ(log.FieldNames.Count(), c.kind == 2 ? 13 : 11) << c.name;
            // The stamp of the access log is split into a date and a time field, after host, ident
            // and user, which puts the date at index 3.
            EXPECT_EQ(log.FieldNames[3], "date");
        }
    }
}

// A log of every kind of line, counted by every field through every road.
TEST(CombinedLog, CountsAsTheReferenceOnEveryRoad) {
    TempDir dir;
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) {
        lines.push_back(i % 7 == 0 ? kGood2 : i % 5 == 0 ? kGood3 : kGood1);
        // First true at i = 30, well after the lines the kind is told by. It happens 40 times and
        // adds three bad lines each time; the empty line among them is not a bad one.
        if (i % 50 == 30) {
            lines.push_back(kBad);
            lines.push_back("");
            lines.push_back(kCommonOnly); // bad in a Combined log
            lines.push_back(std::string("\x16\x03\x01\xff\xfe", 5));
        }
        if (i % 60 == 7) {
            // The first 70 bytes of kGood1 end right after "200 10", so this is a whole Common
            // line, bad only because the log is Combined. The first one comes after i = 7 and is
            // among the first ten lines: one bad line of ten, not the first, leaves the kind as it
            // is.
            lines.push_back(kGood1.substr(0, 70)); // truncated
        }
    }
    // Both line ends must give the same values; with CR LF, a carriage return left on a line would
    // show up in its last field or make it bad.
    for (const std::string end : {"\n", "\r\n"}) {
        const std::string text = Join(lines, end);
        // The size of the line end, 1 or 2, goes into the name, so each round has its own file.
        const std::string plain = dir.Write("access" + std::to_string(end.size()) + ".log", text);
        // Needs the gzip command on the machine. -k keeps the plain file, which the load by name
        // reads below, and -f overwrites an earlier result without asking.
        ASSERT_EQ(std::system(("gzip -k -f '" + plain + "'").c_str()), 0);
        for (const std::string& field : reference::kNames) {
            const Expected want = ReferenceCount(text, field);
            ASSERT_EQ(want.kind, 2);
            // Makes sure the log did hold bad lines by the reference's own count, so that the
            // comparison of the bad lines means something.
            ASSERT_GT(want.bad, 20);
            for (const unsigned pieces : {1u, 4u}) {
                // The setting is made by a free function and not on a log, so it outlasts the logs
                // counted under it. That is why 0 is set after the loop.
                varnoki::parallel::PinWorkers(pieces);
                const std::string how = field + ", " + std::to_string(pieces) + " piece(s), " +
                                        (end.size() == 2 ? "CR LF" : "LF");
                {
                    varnoki::TLogAnalysis log;
                    // The steps build on each other: the text, then the field names and the kind
                    // told from it, then the field to count by, then the count.
                    log.LogLines.SetText(text);
                    log.ReadFieldNames();
                    log.FieldName = field;
                    log.CountRequests();
                    ExpectSame(want, Collect(log), "text, " + how);
                }
                {
                    varnoki::TLogAnalysis log;
                    log.LoadLog(plain);
                    // Without this check the test could pass on a file read whole, and the road it
                    // is meant for, where the count must go on past the loaded head, would go
                    // untested.
                    EXPECT_TRUE(log.LogLines.Partial()); // the head only
                    log.ReadFieldNames();
                    log.FieldName = field;
                    log.CountRequests();
                    ExpectSame(want, Collect(log), "file, " + how);
                }
                {
                    // Small chunks, so that lines fall across them every way.
                    varnoki::TDecodeStream::SplitChunks(777);
                    varnoki::TLogAnalysis log;
                    // The stream works on the log it is given, so the log is declared first and
                    // destroyed last. Making the stream comes before ReadFieldNames, which needs
                    // the first lines to be there.
                    varnoki::TLogStream stream(log, plain + ".gz");
                    log.ReadFieldNames();
                    log.FieldName = field;
                    stream.CountRequests();
                    // Set back right after the count, so that the small chunks don't reach the
                    // logs of the next rounds.
                    varnoki::TDecodeStream::SplitChunks(0);
                    ExpectSame(want, Collect(log), "stream, " + how);
                }
            }
            varnoki::parallel::PinWorkers(0);
        }
    }
}

// Lines of every length and alignment: fields short and long (a host past
// 64 bytes, a request, referer or agent past 64 bytes and past 2 KiB),
// quotes, backslashes, spaces and line breaks' neighbours inside values, the
// time's seconds changing from line to line and its other fields now and
// then, and lines cut short or with a byte changed. Counted whole and in
// pieces by every field, Combined and Common, unfiltered and under a filter
// that every GET request meets, they count as the reference.
std::string MadeUpLine(std::mt19937& rng, bool combined) {
    // Plain remainder, so n must not be 0. The slight unevenness of a remainder doesn't matter
    // here.
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const auto text = [&](std::size_t most) {
        static const std::string kBytes = "abcxyz019/.-?&=%()+;:,_ ";
        static const std::size_t kLengths[] = {0, 1, 3, 12, 40, 63, 64, 65, 130, 2100};
        std::string out;
        // The lengths sit around 64 bytes and past 2 KiB, and `most` cuts them down: text(8) can
        // make 0, 1, 3 or 8 steps, text(70) gets as far as 70, and only a limit like 3000 lets the
        // 2100 through.
        const std::size_t n = std::min(most, kLengths[pick(std::size(kLengths))]);
        for (std::size_t i = 0; i < n; ++i) {
            // Now and then an escape, or a byte the format gives a meaning.
            static const char* const kSpecial[] = {"\\\"", "\\\\", "\\x41", "\"", "\t", "["};
            // Six of 200 draws take a special string, about three in a hundred. These can be two
            // or four bytes long, so the text may be longer than n. The bare quote among them ends
            // a quoted value early, which is one way a made-up line turns bad.
            const std::size_t k = pick(200);
            out += k < std::size(kSpecial) ? std::string(kSpecial[k])
                                           : std::string(1, kBytes[pick(kBytes.size())]);
        }
        return out;
    };
    // For the fields before the stamp, which end at a space: a space inside would start the next
    // field, so it becomes an underscore, and an empty word becomes the dash that stands for no
    // value.
    const auto word = [&](std::size_t most) {
        std::string w = text(most);
        for (char& c : w) {
            c = c == ' ' ? '_' : c;
        }
        return w.empty() ? std::string("-") : w;
    };
    // Some of these are refused or not depending on the zone. 31 December 9999 at 23:58 stays in
    // its year with -0001, as 23:59, but leaves it with -0700; the first hour of year 0000 falls
    // before it with +0100. 29 February 2001 is no date in any zone.
    static const char* const kStamps[] = {"10/Oct/2000:13:55:", "31/Dec/9999:23:58:",
                                          "01/Jan/0000:00:00:", "29/Feb/2001:10:00:",
                                          "31/Dec/2023:23:59:"};
    static const char* const kZones[] = {" -0700", " +0100", " +0000", " -0001", " +2400"};
    // At least 19 lines in 20 keep the first stamp, and the zone is drawn the same way, so long
    // runs of lines differ in the seconds alone and a change of the other parts comes in between.
    const std::size_t stamp = pick(20) == 0 ? pick(std::size(kStamps)) : 0;
    const std::size_t zone = pick(20) == 0 ? pick(std::size(kZones)) : 0;
    // Runs from 0 to 63, so one line in 16 has a second of 60 or more, which makes its time
    // invalid. Two digits are enough for the whole range.
    const std::size_t second = pick(64);
    // C++ doesn't fix the order in which the operands of + are worked out, so one seed may give
    // different lines under different compilers. The tests don't mind, as the expected counts come
    // from the reference reading the same text.
    std::string line = word(pick(8) == 0 ? 90 : 16) + " " + (pick(4) == 0 ? word(8) : "-") + " " +
                       (pick(4) == 0 ? word(8) : "-") + " [" + kStamps[stamp] +
                       static_cast<char>('0' + second / 10) + static_cast<char>('0' + second % 10) +
                       kZones[zone] + "] \"";
    line += pick(6) == 0 ? text(8) : pick(2) == 0 ? "GET" : "POST";
    line += " " + text(pick(4) == 0 ? 3000 : 70) + " " +
            (pick(10) == 0 ? text(10) : std::string("HTTP/1.1")) + "\" ";
    static const char* const kOddBytes[] = {"-5", "5-", "--", "", "1x", "\"1\""};
    // The status is 100 to 599, so it has three digits. The size is a dash in a fifth of the
    // lines, and in one of 20 others something that is nearly a number or a dash, such as "5-" or
    // nothing.
    line += std::to_string(100 + pick(500)) + " " +
            (pick(5) == 0   ? std::string("-")
             : pick(20) == 0 ? std::string(kOddBytes[pick(std::size(kOddBytes))])
                             : std::to_string(pick(100000)));
    if (combined) {
        line += " \"" + text(pick(4) == 0 ? 3000 : 70) + "\" \"" + text(pick(4) == 0 ? 3000 : 200) +
                "\"";
    }
    if (pick(10) == 0) {
        line += " \"" + text(20) + "\""; // further fields
    }
    if (pick(15) == 0) {
        // The new length can be anything from 0 to the full size, so a line may come out empty or
        // uncut.
        line.resize(pick(line.size() + 1)); // cut short
    } else if (pick(30) == 0) {
        // The smaller of the two lengths is taken because resize would otherwise fill a short line
        // up with NUL bytes.
        line.resize(std::min(line.size(), pick(24))); // cut within the first fields
    }
    // A line cut to nothing has no byte to change, and pick(0) would divide by zero.
    if (pick(15) == 0 && !line.empty()) {
        static const char kChanged[] = " \"\\[]-x0";
        // One byte less than the array's size, to leave out the terminator.
        line[pick(line.size())] = kChanged[pick(sizeof kChanged - 1)];
    }
    return line;
}

TEST(CombinedLog, LinesOfEveryLengthCountAsTheReference) {
    std::mt19937 rng(7);
    for (const bool combined : {true, false}) {
        // Ten good lines in front settle the kind, so the random ones after them can't change it.
        // In the Combined log these are POSTs and add nothing to an unfiltered count; in the
        // Common log they are ten requests for /a.
        std::vector<std::string> lines(10, combined ? kGood3 : kCommonOnly);
        for (int i = 0; i < 3000; ++i) {
            lines.push_back(MadeUpLine(rng, combined));
            if (i % 300 == 0) {
                // A line that ends where the next one would complete it.
                const std::string head = "1 - - [01/Jan/2024:00:30:00 +0100] \"GET /";
                const std::string whole = head + "a HTTP/1.1\" 200 10 \"-\" \"-\"";
                // The head is 41 bytes, and the cuts fall next to the separators: 39 is after GET,
                // head + 10 before the request's closing quote, + 15 after the status, + 18 after
                // the bytes, and the last one before the final quote. The rest follows as a line
                // of its own, so a parser that read on past a line's end would find what it was
                // looking for. From + 18 on, the first part is a whole Common line.
                const std::size_t cuts[] = {3, 5, head.size() - 2, head.size() + 10,
                                            head.size() + 11, head.size() + 15, head.size() + 18,
                                            head.size() + 19, head.size() + 21, head.size() + 22,
                                            head.size() + 24, whole.size() - 1};
                for (const std::size_t cut : cuts) {
                    lines.push_back(whole.substr(0, cut));
                    lines.push_back(whole.substr(cut));
                }
            }
        }
        for (const std::string end : {"\n", "\r\n"}) {
            const std::string text = Join(lines, end);
            for (const std::string& field : reference::kNames) {
                const Expected want = ReferenceCount(text, field);
                ASSERT_EQ(want.kind, combined ? 2 : 1);
                // Far fewer bad lines than this would mean that the made-up lines had become too
                // tame to test the refusals.
                ASSERT_GT(want.bad, 100);
                // A filter that holds for every GET request takes the
                // filtered walk, which must find the same lines and values.
                varnoki::TLineFilter every;
                // Neither kind of access log has a cs-host field, and a field that is missing is
                // never equal to x. An empty string from AddWhere means that the rule was taken.
                ASSERT_EQ(every.AddWhere("cs-host!=x"), "");
                // The null pointer is the count without a filter. Both must match the one
                // reference count, which is why the filter names no method and GET stays the rule.
                const varnoki::TLineFilter* const filters[] = {nullptr, &every};
                for (const unsigned pieces : {1u, 3u}) {
                    // Three pieces seldom divide a log evenly, and lines differ in length, so the
                    // borders between pieces fall at changing places in a line.
                    varnoki::parallel::PinWorkers(pieces);
                    for (const varnoki::TLineFilter* filter : filters) {
                        varnoki::TLogAnalysis log;
                        log.LogLines.SetText(text);
                        log.ReadFieldNames();
                        log.FieldName = field;
                        log.Filter = filter;
                        log.CountRequests();
                        ExpectSame(want, Collect(log),
                                   field + ", " + std::to_string(pieces) + " piece(s), " +
                                       (combined ? "Combined" : "Common") +
                                       (end.size() == 2 ? ", CR LF" : ", LF") +
                                       (filter != nullptr ? ", filtered" : ""));
                    }
                }
                varnoki::parallel::PinWorkers(0);
            }
        }
    }
}

// Lines added after the load are counted one by one, by the same rules.
TEST(CombinedLog, AddedLinesCountByTheSameRules) {
    varnoki::TLogAnalysis log;
    log.LogLines.SetText(Join({kGood1, kGood3, kBad, kGood3}, "\n"));
    log.ReadFieldNames();
    // Added after ReadFieldNames, so these lines have no part in telling the kind; they are read
    // by the one already found.
    log.LogLines.Add(kGood2);
    log.LogLines.Add("");
    log.LogLines.Add(kGood1);
    log.FieldName = "cs-uri-stem";
    log.CountRequests();
    // /a is counted twice, for kGood1 in the text and again as the last line added. The two POSTs
    // to /a in between are left out.
    EXPECT_EQ(Collect(log).records, (Records{{"/a", 2}, {"/b", 1}}));
    // Only kBad: the empty line that was added is neither a request nor a bad line.
    EXPECT_EQ(log.BadLines, 1);
}

// A log whose lines are all header lines fails as a W3C log does; a field
// the log lacks counts nothing and still finds the bad lines.
TEST(CombinedLog, NothingToCountAndMissingFields) {
    varnoki::TLogAnalysis headers;
    headers.LogLines.SetText("#Software: x\n");
    headers.ReadFieldNames();
    EXPECT_EQ(headers.Format, Kind::None);

    varnoki::TLogAnalysis common;
    common.LogLines.SetText(Join({kCommonOnly, kCommonOnly, kBad, kCommonOnly}, "\n"));
    // One bad line in four, and not the first, so the log is still a Common one.
    common.ReadFieldNames();
    ASSERT_EQ(common.Format, Kind::Common);
    // The field exists in Combined logs but not in this one, so nothing can be tallied. The walk
    // over the lines still has to happen, or the bad line would go unreported.
    common.FieldName = "cs(User-Agent)"; // a Combined field
    common.CountRequests();
    EXPECT_EQ(common.URLList.Total, 0);
    EXPECT_EQ(common.BadLines, 1);
    // The same log is counted a second time by another field, without loading it or reading its
    // field names again.
    common.FieldName = "CS-URI-STEM"; // names are looked up ignoring case
    common.CountRequests();
    EXPECT_EQ(Collect(common).records, (Records{{"/a", 3}}));
}

// ---- filters ----

// One request with its values as a W3C log writes them (no space in any),
// and how its quoted values are escaped in the Apache or nginx line.
struct Request {
    std::string host, ident, user;
    std::string stamp;      // as Apache writes it
    std::string date, time; // the same in UTC
    // A dash as the query means that the target has none; AccessLine then writes no question mark,
    // and the W3C line shows the dash.
    std::string method, stem, query, version, status, bytes, referer, agent;
    int escapes; // 0: \" and \\; 1: nginx's \xHH for them; 2: also the first byte
};

// `value` as the format writes it inside quotes.
std::string Escaped(const std::string& value, int escapes) {
    // With the method GE"T, 0 gives GE\"T, 1 gives GE\x22T and 2 gives \x47E\x22T. All three must
    // decode to the same value, the one W3CLine writes plainly.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Room for the backslash, the x, two digits and the terminator. The cast keeps a byte of
        // 80 hex or more from being widened as a negative number, which would print more digits
        // than fit.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
        // Tested before the first byte's rule, so a quote or backslash is escaped in each mode,
        // wherever it stands.
        if (c == '"' || c == '\\') {
            out += escapes == 0 ? std::string{'\\', c} : std::string(hex);
        } else if (escapes == 2 && i == 0) {
            // This hits a lone dash as well: a missing referer is then written as \x2D and must
            // still be read as a dash.
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// The same request as W3CLine writes, in the access log's form: local stamp and escaped values.
// Host, ident, user and version go in unescaped, so their pools hold nothing that needs it.
std::string AccessLine(const Request& r, bool combined) {
    // Stem and query are joined before they are escaped, so with escapes at 2 only the leading
    // slash turns into hex and the question mark stays as it is.
    const std::string target = r.stem + (r.query == "-" ? "" : "?" + r.query);
    std::string line = r.host + " " + r.ident + " " + r.user + " [" + r.stamp + "] \"" +
                       Escaped(r.method, r.escapes) + " " + Escaped(target, r.escapes) + " " +
                       r.version + "\" " + r.status + " " + r.bytes;
    if (combined) {
        line += " \"" + Escaped(r.referer, r.escapes) + "\" \"" + Escaped(r.agent, r.escapes) + "\"";
    }
    return line;
}

// Writes the decoded values and the UTC date and time, in the order of the #Fields directive that
// the filter test puts on top; the two must be changed together. Spaces part the fields, so no
// value in the pools may contain one.
std::string W3CLine(const Request& r, bool combined) {
    std::string line = r.host + " " + r.ident + " " + r.user + " " + r.date + " " + r.time + " " +
                       r.method + " " + r.stem + " " + r.query + " " + r.version + " " +
                       r.status + " " + r.bytes;
    if (combined) {
        line += " " + r.referer + " " + r.agent;
    }
    return line;
}

// Requests from small pools of values: IPv6 hosts, times in zones east and
// west of UTC across midnight, a year end and a leap month end, escaped
// methods, quotes and backslashes in targets and user agents, crawlers.
std::vector<Request> SomeRequests(std::size_t n) {
    struct When {
        const char *stamp, *date, *time;
    };
    // Each row gives one moment twice, and the UTC half is worked out by hand so that it doesn't
    // lean on the code under test. 05:00 on 1 January at +0530 is 23:30 the day before; 00:10 on 1
    // March 2024 at +0030 is 23:40 on 29 February.
    static const When kWhen[] = {
        {"01/Jan/2024:00:30:00 +0100", "2023-12-31", "23:30:00"},
        {"31/Dec/2023:23:30:00 -0100", "2024-01-01", "00:30:00"},
        {"01/Jan/2024:05:00:00 +0530", "2023-12-31", "23:30:00"},
        {"31/Dec/2023:23:59:59 +0000", "2023-12-31", "23:59:59"},
        {"28/Feb/2024:23:00:00 -0200", "2024-02-29", "01:00:00"},
        {"01/Mar/2024:00:10:00 +0030", "2024-02-29", "23:40:00"},
        {"01/Mar/2024:12:00:00 +0000", "2024-03-01", "12:00:00"},
        {"01/Mar/2024:12:00:01 +0000", "2024-03-01", "12:00:01"},
    };
    static const char* const kHosts[] = {"10.0.0.1", "2001:db8::1", "::1", "203.0.113.9"};
    // Values are repeated in a pool to make them likelier: half of the requests are GETs, so rules
    // that keep to GET have enough to count.
    static const char* const kMethods[] = {"GET", "GET", "GET", "POST", "HEAD", "GE\"T"};
    static const char* const kStems[] = {"/a", "/b.css", "/c/d.htm", "/say\"hi\"", "/back\\slash"};
    static const char* const kQueries[] = {"-", "-", "x=1", "q=\"x\""};
    static const char* const kStatuses[] = {"200", "200", "404", "304", "500"};
    static const char* const kBytes[] = {"-", "0", "512"};
    static const char* const kReferers[] = {"-", "http://example.com/"};
    // In some of these, "bot" or a quote comes right after a byte that is escaped in the access
    // log, so a rule run on the raw text could answer differently from one run on the decoded
    // value.
    static const char* const kAgents[] = {
        "Mozilla/5.0+(X11)", "Googlebot/2.1+(+http://www.google.com/bot.html)", "curl/8.5.0", "-",
        "Say+\"hi\"",        "x\"bot\"",                                         "Mozilla\\bot"};
    // A fixed seed, and one draw for each value in a fixed order, give the same requests on every
    // run.
    std::mt19937 rng(41);
    const auto pick = [&rng](const auto& pool) { return std::string(pool[rng() % std::size(pool)]); };
    std::vector<Request> requests;
    for (std::size_t i = 0; i < n; ++i) {
        // Stamp, date and time come from one row by a single draw; drawn apart, they would name
        // different moments and the two logs would disagree.
        const When& when = kWhen[rng() % std::size(kWhen)];
        Request r;
        r.host = pick(kHosts);
        r.ident = rng() % 4 == 0 ? "id1" : "-";
        r.user = rng() % 3 == 0 ? "bob" : "-";
        r.stamp = when.stamp;
        r.date = when.date;
        r.time = when.time;
        r.method = pick(kMethods);
        r.stem = pick(kStems);
        r.query = pick(kQueries);
        r.version = rng() % 4 == 0 ? "HTTP/2.0" : "HTTP/1.1";
        r.status = pick(kStatuses);
        r.bytes = pick(kBytes);
        r.referer = pick(kReferers);
        r.agent = pick(kAgents);
        r.escapes = static_cast<int>(rng() % 3);
        requests.push_back(std::move(r));
    }
    return requests;
}

// The rules of one filter, as text in the form a TLineFilter takes them. With no methods listed,
// the filter keeps to GET; an asterisk lets any method through.
struct FilterCase {
    const char* name;
    std::vector<std::string> methods;
    std::vector<std::string> wheres;
    std::vector<std::string> since;
    std::vector<std::string> until;
    bool bots = false;
};

// Each kind of rule appears alone before the last row puts them together, so a failure points at
// one rule. Names in other cases, such as C-IP, check that case is ignored. In cs-uri-query=q="x"
// the first equals sign ends the name and the second belongs to the value.
const FilterCase kFilterCases[] = {
    {"POST", {"POST"}, {}, {}, {}},
    {"every method", {"*"}, {}, {}, {}},
    {"GET and HEAD", {"GET", "HEAD"}, {}, {}, {}},
    {"a method with a quote", {"GE\"T"}, {}, {}, {}},
    {"status equal", {}, {"sc-status=404"}, {}, {}},
    {"status not equal", {"*"}, {"sc-status!=200"}, {}, {}},
    {"an IPv6 client", {}, {"c-ip=2001:db8::1"}, {}, {}},
    {"IPv6 clients by pattern", {}, {"C-IP~^(2001:|::)"}, {}, {}},
    {"stem pattern", {}, {"cs-uri-stem~\\.css$"}, {}, {}},
    {"stem with an escaped quote", {"*"}, {"cs-uri-stem=/say\"hi\""}, {}, {}},
    {"stem with an escaped backslash", {}, {"cs-uri-stem~\\\\"}, {}, {}},
    {"a query", {}, {"cs-uri-query!=-"}, {}, {}},
    {"query with a quote", {}, {"cs-uri-query=q=\"x\""}, {}, {}},
    {"version", {}, {"cs-version=HTTP/2.0"}, {}, {}},
    {"bytes dash", {}, {"sc-bytes=-"}, {}, {}},
    {"ident and user", {"*"}, {"x-ident!=-", "cs-username=bob"}, {}, {}},
    {"referer", {}, {"cs(Referer)=http://example.com/"}, {}, {}},
    {"agent with escaped quotes, equal", {}, {"cs(User-Agent)=Say+\"hi\""}, {}, {}},
    {"agent with escaped quotes, pattern", {}, {"cs(user-agent)~\""}, {}, {}},
    {"agent not matching", {"*"}, {"cs(User-Agent)!~bot"}, {}, {}},
    {"no crawlers", {}, {}, {}, {}, true},
    {"no crawlers, every method", {"*"}, {}, {}, {}, true},
    {"a field the log lacks, equal", {}, {"cs-host=x"}, {}, {}},
    {"a field the log lacks, not equal", {}, {"cs-host!=x"}, {}, {}},
    {"a field the log lacks, not matching", {}, {"cs-host!~."}, {}, {}},
    {"UTC date", {}, {"date=2024-02-29"}, {}, {}},
    {"UTC time", {}, {"time~^23:"}, {}, {}},
    {"since a midnight the zones cross", {}, {}, {"2024-01-01"}, {}},
    {"until a midnight the zones cross", {"*"}, {}, {}, {"2024-01-01"}},
    {"an hour across midnight", {}, {}, {"2023-12-31 23:30"}, {"2024-01-01T00:30:00"}},
    {"the leap day", {}, {}, {"2024-02-29"}, {"2024-03-01"}},
    {"to the second", {}, {}, {"2024-03-01 12:00:01"}, {}},
    {"all of them",
     {"*"},
     {"sc-status!=500", "cs-uri-stem!~^/c"},
     {"2023-12-31 23:59:59"},
     {"2024-03-01 12:00"},
     true},
};

// Returns nothing because GoogleTest's ASSERT macros need a void function; a failed one leaves
// this function only, and the caller goes on. An Add call answers with an empty string when it
// took the rule and with some other text when it didn't, which the failure then shows.
void ApplyFilter(const FilterCase& c, varnoki::TLineFilter& filter) {
    for (const std::string& m : c.methods) {
        ASSERT_EQ(filter.AddMethod(m), "") << m;
    }
    for (const std::string& w : c.wheres) {
        ASSERT_EQ(filter.AddWhere(w), "") << w;
    }
    for (const std::string& w : c.since) {
        ASSERT_EQ(filter.AddSince(w), "") << w;
    }
    for (const std::string& w : c.until) {
        ASSERT_EQ(filter.AddUntil(w), "") << w;
    }
    if (c.bots) {
        filter.ExcludeBots();
    }
}

using RecordsOf = std::vector<std::pair<std::string, std::int64_t>>;

// Keeps the tally's order and copies each text. An equal result thus means the same values, the
// same counts and the same order.
RecordsOf RecordsIn(const varnoki::TURLLIST& tally) {
    RecordsOf records;
    for (std::int64_t i = 0; i < tally.GetCount(); ++i) {
        records.emplace_back(std::string(tally.URLAt(i)), tally.CountAt(i));
    }
    return records;
}

// The filtered count of an Apache or nginx log equals that of the same
// requests written as a W3C log, whose directive names the same fields: for
// every kind of filter, by several fields, Common and Combined, with bad
// lines among the good ones (left out, and told as bad whatever the rules),
// through every road: loaded text, a head-only load of a file, the stream of
// a compressed file in small chunks, lines added after a load; in 1 and 3
// pieces.
TEST(CombinedLog, FilteredCountsAsTheSameRequestsInAW3CLog) {
    TempDir dir;
    const std::vector<Request> requests = SomeRequests(600);
    // Bad in either kind of log; the last, a Common line, in a Combined one.
    const std::string bad[] = {kBad, std::string("\x16\x03\x01\xff\xfe", 5), kGood1.substr(0, 60),
                               kCommonOnly};
    // Adds up the W3C totals over the whole run, for the check at the very end.
    std::int64_t counted = 0;
    for (const bool combined : {true, false}) {
        std::string access;
        std::string w3c = "#Software: test\r\n#Fields: c-ip x-ident cs-username date time "
                          "cs-method cs-uri-stem cs-uri-query cs-version sc-status sc-bytes";
        // A Common log is set against a W3C log without these two fields, so a rule or a count by
        // agent meets a missing field on both sides.
        w3c += combined ? " cs(Referer) cs(User-Agent)\r\n" : "\r\n";
        std::int64_t bads = 0;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // LF and CR LF take turns within one log, so the line end has to be found for each
            // line and can't be settled once for the file.
            access += AccessLine(requests[i], combined) + (i % 2 == 0 ? "\n" : "\r\n");
            w3c += W3CLine(requests[i], combined) + "\r\n";
            // First true at i = 20, so the first ten lines are good and the kind is not in doubt.
            // For 600 requests it holds 16 times.
            if (i % 37 == 20) {
                // In a Common log the choice stops at three, because the fourth, kCommonOnly,
                // would be a good line there and the count of bad ones would be off.
                access += bad[i % (combined ? 4 : 3)] + "\n";
                ++bads;
            }
        }
        const std::string file = dir.Write(combined ? "combined.log" : "common.log", access);
        ASSERT_EQ(std::system(("gzip -k -f '" + file + "'").c_str()), 0);
        for (const FilterCase& c : kFilterCases) {
            // The logs hold a pointer to the filter, so it is declared outside their blocks and
            // outlives each of them. One filter serves the W3C log and the access logs alike.
            varnoki::TLineFilter filter;
            ApplyFilter(c, filter);
            for (const std::string field : {"cs-uri-stem", "c-ip", "date", "cs(User-Agent)"}) {
                SCOPED_TRACE(testing::Message() << c.name << ", by " << field << ", "
                                                << (combined ? "Combined" : "Common"));
                // The expected result comes from the same program's W3C reading under the same
                // filter, so this test is about the two formats agreeing, not about what a rule
                // means.
                varnoki::TLogAnalysis want;
                want.LogLines.SetText(w3c);
                want.ReadFieldNames();
                want.FieldName = field;
                want.Filter = &filter;
                want.CountRequests();
                const RecordsOf expected = RecordsIn(want.URLList);
                counted += want.URLList.Total;
                const auto check = [&](varnoki::TLogAnalysis& log, const std::string& how) {
                    EXPECT_EQ(log.Format, combined ? Kind::Combined : Kind::Common) << how;
                    EXPECT_EQ(RecordsIn(log.URLList), expected) << how;
                    EXPECT_EQ(log.URLList.Total, want.URLList.Total) << how;
                    // The W3C log has no bad lines, so the expected number is the one counted
                    // while the log was written. It is the same for each filter: a bad line is
                    // told as such before any rule could leave it out.
                    EXPECT_EQ(log.BadLines, bads) << how;
                    EXPECT_EQ(log.Notes.Untimed, want.Notes.Untimed) << how;
                };
                for (const unsigned pieces : {1u, 3u}) {
                    varnoki::parallel::PinWorkers(pieces);
                    const std::string how = std::to_string(pieces) + " piece(s)";
                    {
                        varnoki::TLogAnalysis log;
                        log.LogLines.SetText(access);
                        log.ReadFieldNames();
                        log.FieldName = field;
                        log.Filter = &filter;
                        log.CountRequests();
                        check(log, "text, " + how);
                    }
                    {
                        varnoki::TLogAnalysis log;
                        log.LoadLog(file);
                        log.ReadFieldNames();
                        log.FieldName = field;
                        log.Filter = &filter;
                        log.CountRequests();
                        check(log, "file, " + how);
                    }
                }
                varnoki::parallel::PinWorkers(0);
                {
                    varnoki::TDecodeStream::SplitChunks(777);
                    varnoki::TLogAnalysis log;
                    varnoki::TLogStream stream(log, file + ".gz");
                    log.ReadFieldNames();
                    log.FieldName = field;
                    log.Filter = &filter;
                    stream.CountRequests();
                    varnoki::TDecodeStream::SplitChunks(0);
                    check(log, "stream");
                }
                {
                    // The last lines added after the load: counted one by one.
                    const std::size_t cut = access.rfind('\n', access.size() / 2) + 1;
                    varnoki::TLogAnalysis log;
                    log.LogLines.SetText(access.substr(0, cut));
                    log.ReadFieldNames();
                    std::string_view rest(access);
                    rest.remove_prefix(cut);
                    while (!rest.empty()) {
                        // Each line written into the log above ends with a line feed, so one is
                        // found for as long as something is left, and end + 1 stays within the
                        // rest.
                        std::size_t end = rest.find('\n');
                        std::string_view line = rest.substr(0, end);
                        // Add is given a line without its line end. Half of the requests end in CR
                        // LF, and the carriage return would otherwise become part of the line.
                        if (!line.empty() && line.back() == '\r') {
                            line.remove_suffix(1);
                        }
                        log.LogLines.Add(line);
                        rest.remove_prefix(end + 1);
                    }
                    log.FieldName = field;
                    log.Filter = &filter;
                    log.CountRequests();
                    check(log, "added lines");
                }
            }
        }
    }
    // Two empty results are equal as well, so the comparisons alone would also pass if the filters
    // let nothing through.
    EXPECT_GT(counted, 10000); // the rules do let requests through
}

} // namespace
