// SPDX-License-Identifier: MIT
#include "LogAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using varnoki::EStringListError;
using varnoki::TLogAnalysis;

namespace {

using V = std::vector<std::string>;

// Copies the names into strings of its own, so that EXPECT_EQ can compare them with a braced V and
// print both lists on a mismatch.
V Names(const TLogAnalysis& log) {
    V out;
    for (std::int64_t i = 0; i < log.FieldNames.Count(); ++i)
        out.emplace_back(log.FieldNames[i]);
    return out;
}

// The tally in Items order, written as value:count.
std::string Tally(const TLogAnalysis& log) {
    // An empty list gives "", and an empty URL counted twice gives ":2". Values may hold colons
    // themselves, so the count is what follows the last colon of an entry, as in "00:00:01:1".
    std::string out;
    for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
        out += (i ? " " : "") + std::string(log.URLList.URLAt(i)) + ":" +
               std::to_string(log.URLList.CountAt(i));
    }
    return out;
}

// Three GET lines and one POST. The POST line must stay out of every tally below, so /form, the
// time 00:00:02 and a third 200 must not appear.
const char kWorkedExample[] = "#Version: 1.0\r\n"
                              "#Date: 2001-06-19 00:00:00\r\n"
                              "#Fields: date time cs-method cs-uri-stem sc-status\r\n"
                              "2001-06-19 00:00:01 GET /a.htm 200\r\n"
                              "2001-06-19 00:00:02 POST /form 200\r\n"
                              "2001-06-19 00:00:03 GET /a.htm 304\r\n"
                              "2001-06-19 00:00:04 GET /b.htm 200\r\n";

TEST(LogAnalysis, WorkedExample) {
    TLogAnalysis log;
    log.LogLines.SetText(kWorkedExample);
    log.ReadFieldNames();
    EXPECT_EQ(Names(log), (V{"date", "time", "cs-method", "cs-uri-stem", "sc-status"}));

    log.FieldName = "cs-uri-stem";
    log.CountRequests();
    EXPECT_EQ(Tally(log), "/a.htm:2 /b.htm:1");
    EXPECT_EQ(log.URLList.Total, 3);

    // Only the field changes; the names read above still hold. The new count replaces the URL
    // tally instead of adding to it: 200 comes from seconds 1 and 4, 304 from second 3.
    log.FieldName = "sc-status";
    log.CountRequests();
    EXPECT_EQ(Tally(log), "200:2 304:1");

    // Running a pass again gives the same result.
    log.ReadFieldNames();
    log.CountRequests();
    EXPECT_EQ(Tally(log), "200:2 304:1");
    // Still five, not ten: a second read replaces the names.
    EXPECT_EQ(log.FieldNames.Count(), 5);

    // The value can lie before the method.
    log.FieldName = "time";
    log.CountRequests();
    EXPECT_EQ(Tally(log), "00:00:01:1 00:00:03:1 00:00:04:1");
    // The field is looked up without regard to case, and the method column may itself be the one
    // counted.
    log.FieldName = "CS-METHOD";
    log.CountRequests();
    EXPECT_EQ(Tally(log), "GET:3");
}

// The name becomes part of the gtest test name, so it must be unique within the suite and hold
// only letters, digits or underscores.
struct DirectiveCase {
    std::string name;
    std::string text;
    V names;
};

class Directive : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(Directive, ReadsTheNames) {
    TLogAnalysis log;
    // Left over on purpose: the cases that expect no names pass only if reading clears the list
    // even when it finds no directive.
    log.FieldNames.Add("stale");
    log.LogLines.SetText(GetParam().text);
    log.ReadFieldNames();
    EXPECT_EQ(Names(log), GetParam().names);
}

// Each name brings its own leading space, so n = 2 gives "#Fields: n1 n2" and a newline.
std::string ManyNames(int n) {
    std::string line = "#Fields:";
    for (int i = 1; i <= n; ++i)
        line += " n" + std::to_string(i);
    return line + "\n";
}

// The list expected from ManyNames; both number from 1. Passing 255 here against 1000 there shows
// that the first names are the ones kept.
V ManyNameList(int n) {
    V v;
    for (int i = 1; i <= n; ++i)
        v.push_back("n" + std::to_string(i));
    return v;
}

// The names are whatever follows the first space of the chosen line, not what follows the
// directive: "x #Fields: a" gives "#Fields:" and "a". ERROR counts only as a whole word: as the
// first word of the log it leaves no names, and inside the list it is kept as the last name while
// "b" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Directive,
    ::testing::Values(
        DirectiveCase{"LowerCaseIsNotADirective", "#fields: a b\n", {}},
        DirectiveCase{"NoDirective", "#Version: 1.0\nx y\n", {}},
        DirectiveCase{"FirstLineContainingItWins",
                      "#Remark: q=#Fields:x y\n#Fields: a b\n",
                      {"q=#Fields:x", "y"}},
        DirectiveCase{"DoubleSpaceGivesEmptyName", "#Fields: a  b\n", {"a", "", "b"}},
        DirectiveCase{"TrailingSpaceGivesEmptyLastName", "#Fields: a b \n", {"a", "b", ""}},
        DirectiveCase{"BareDirective", "#Fields:\n", {}},
        DirectiveCase{"FirstLineIsError", "ERROR\n#Fields: a b\n", {}},
        DirectiveCase{"FirstLineBeginsWithError", "ERROR x\n#Fields: a b\n", {}},
        DirectiveCase{"FirstLineBeginsWithErrorWord", "ERRORS\n#Fields: a b\n", {"a", "b"}},
        DirectiveCase{"ErrorNameEndsTheList", "#Fields: a ERROR b\n", {"a", "ERROR"}},
        DirectiveCase{"OnlyTheFirstDirective", "#Fields: a b\n#Fields: c d e\n", {"a", "b"}},
        DirectiveCase{"DirectiveNotAtLineStart", "x #Fields: a\n", {"#Fields:", "a"}},
        DirectiveCase{"All255Names", ManyNames(255), ManyNameList(255)},
        DirectiveCase{"NamesPast255AreDropped", ManyNames(1000), ManyNameList(255)}),
    [](const auto& info) { return info.param.name; });

TEST(LogAnalysis, EmptyLogFailsReadingTheNames) {
    TLogAnalysis log;
    log.FieldNames.Add("stale");
    log.LogLines.SetText("");
    try {
        log.ReadFieldNames();
        // FAIL() returns from the test body, so the check after the catch runs only once the
        // exception was caught. That check shows the old names are gone although the read failed.
        FAIL();
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Index(), 0);
    }
    EXPECT_EQ(log.FieldNames.Count(), 0);
}

TEST(LogAnalysis, HeaderOnlyLogFailsCounting) {
    TLogAnalysis log;
    log.LogLines.SetText("#Version: 1.0\n#Fields: cs-method cs-uri-stem\n#Date: x\n");
    log.ReadFieldNames();
    log.FieldName = "cs-uri-stem";
    // Must be gone after the failed count, which shows the tally is reset before the lines are
    // looked at.
    log.URLList.AddURL("stale");
    try {
        log.CountRequests();
        FAIL();
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Index(), 3);
    }
    EXPECT_EQ(log.URLList.GetCount(), 0);
    EXPECT_EQ(log.URLList.Total, 0);
}

struct CountCase {
    std::string name;
    std::string text;
    std::string field;
    std::string tally;
};

class Counting : public ::testing::TestWithParam<CountCase> {};

TEST_P(Counting, CountsGetRequestsByTheField) {
    TLogAnalysis log;
    log.LogLines.SetText(GetParam().text);
    log.ReadFieldNames();
    log.FieldName = GetParam().field;
    log.CountRequests();
    EXPECT_EQ(Tally(log), GetParam().tally);
}

// Builds "GET", then fields - 2 times "x", then last. With 256 fields, last has the zero-based
// index 255; with 255 it has index 254, and nothing lies at 255. Needs fields of at least 2.
std::string WideLine(int fields, const std::string& last) {
    std::string line = "GET";
    for (int i = 1; i < fields - 1; ++i)
        line += " x";
    return line + " " + last + "\n";
}

// Field names match in any case, but the method value must be exactly GET: "get" and "GETX" are
// not counted. Two spaces in a row enclose an empty field, so "GET  1" has "" as its u. After an
// empty line a line starting with '#' is data: "# GET /h" gives x = "#", the method GET and u =
// "/h".
INSTANTIATE_TEST_SUITE_P(
    Cases, Counting,
    ::testing::Values(
        CountCase{"MethodNameCaseIgnored", "#Fields: Cs-Method u\nGET /a\nget /b\nGET /a\n", "U",
                  "/a:2"},
        CountCase{"OtherMethodsNotCounted", "#Fields: cs-method u\nPOST /a\nHEAD /b\nGETX /c\n",
                  "u", ""},
        CountCase{"EmptyValueCounted", "#Fields: cs-method u v\nGET  1\nGET  2\n", "u", ":2"},
        CountCase{"ShortAndEmptyLinesAddNothing", "#Fields: cs-method u\nGET\n\nGET /a\n", "u",
                  "/a:1"},
        CountCase{"EmptyLineEndsTheHeaderSkip",
                  "#Fields: x cs-method u\n\n# GET /h\na GET /a\n# POST /p\n", "u", "/h:1 /a:1"},
        CountCase{"LaterHeaderSplitLikeData", "#Fields: cs-method u\nGET /a\n#Date: x\n", "u",
                  "/a:1"},
        // The lines after a later directive are read by its names.
        CountCase{"SecondDirectiveReordersTheFields",
                  "#Fields: cs-method u\nGET /a\n#Fields: u cs-method\n/b GET\n", "u",
                  "/a:1 /b:1"},
        CountCase{"NoMethodNameCountsNothing", "#Fields: m u\nGET /a\n", "u", ""},
        CountCase{"AbsentFieldAddsNothing", "#Fields: cs-method u\nGET /a\n", "nope", ""},
        // An absent name stands for field 255, which wide lines have.
        CountCase{"AbsentNamesUseField255",
                  "#Fields: x\n" + WideLine(256, "wide") + WideLine(255, "short"), "nope", ""},
        CountCase{"AbsentValueUsesField255",
                  "#Fields: cs-method\n" + WideLine(256, "wide") + WideLine(255, "short"), "nope",
                  "wide:1"},
        CountCase{"CrBreaks", "#Fields: cs-method u\rGET /a\rGET /a\r", "u", "/a:2"},
        // A line with a space is cut at spaces only, its TABs part of the
        // fields; one without a space is cut at its TABs.
        CountCase{"TabIsPartOfTheField", "#Fields: cs-method u\nGET\t/a\nGET /a\t\n", "u",
                  "/a:1 /a\t:1"}),
    [](const auto& info) { return info.param.name; });

TEST(LogAnalysis, DirectiveWithMoreThan255NamesStillCounts) {
    TLogAnalysis log;
    std::string text = "#Fields: cs-method u";
    // With the two names above this makes 1000. Both names the count needs stand first, so the cut
    // at 255 does not touch them.
    for (int i = 0; i < 998; ++i)
        text += " f" + std::to_string(i);
    text += "\nGET /a\n";
    log.LogLines.SetText(text);
    log.ReadFieldNames();
    EXPECT_EQ(log.FieldNames.Count(), 255);
    log.FieldName = "u";
    log.CountRequests();
    EXPECT_EQ(Tally(log), "/a:1");
}

struct PercentCase {
    std::int64_t count;
    std::int64_t total;
    int percent;
};

class Percent : public ::testing::TestWithParam<PercentCase> {};

TEST_P(Percent, TruncatesTheShare) {
    EXPECT_EQ(varnoki::PercentOf(GetParam().count, GetParam().total), GetParam().percent);
}

// 53/100 gives 52 because the rounded quotient lies just below 0.53 and the product is then
// truncated; 106/200 has the same quotient. 29, 57 and 58 of 100 tell this rule from plain double
// arithmetic, which would give 28, 56 and 57.
INSTANTIATE_TEST_SUITE_P(Table, Percent,
                         ::testing::Values(PercentCase{1, 3, 33}, PercentCase{2, 3, 66},
                                           PercentCase{1, 4, 25}, PercentCase{1, 201, 0},
                                           PercentCase{29, 100, 29}, PercentCase{53, 100, 52},
                                           PercentCase{59, 100, 58}, PercentCase{106, 200, 52},
                                           PercentCase{7, 7, 100}, PercentCase{57, 100, 57},
                                           PercentCase{58, 100, 58},
                                           PercentCase{2147483647, 2147483647, 100}));

// Where long double is the x87 80-bit format, the integer rule must agree
// with the extended-precision computation it stands for.
TEST(Percent, AgreesWithExtendedPrecision) {
    if (std::numeric_limits<long double>::digits != 64) {
        GTEST_SKIP() << "long double is not the 64-bit-significand format here";
    }
    auto extended = [](std::int64_t c, std::int64_t t) {
        // Being volatile, the quotient is stored and read back, so division and multiplication
        // stay two separately rounded steps; the expected results depend on both roundings.
        volatile long double q = static_cast<long double>(c) / static_cast<long double>(t);
        volatile long double p = q * 100.0L;
        return static_cast<int>(std::trunc(p));
    };
    // Tries each pair with 1 <= c <= t <= 1500, over a million, and stops at the first mismatch.
    for (std::int64_t t = 1; t <= 1500; ++t) {
        for (std::int64_t c = 1; c <= t; ++c) {
            ASSERT_EQ(varnoki::PercentOf(c, t), extended(c, t)) << c << "/" << t;
        }
    }
    // The fixed seed draws the same pairs on every run, so a failure can be repeated. The totals
    // range from 1 to 2147483647, and the count stays between 1 and the total.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200000; ++i) {
        const std::int64_t t = 1 + static_cast<std::int64_t>(rng() % 2147483647u);
        const std::int64_t c = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(t));
        ASSERT_EQ(varnoki::PercentOf(c, t), extended(c, t)) << c << "/" << t;
    }
    // Scaling both numbers must not change the result. k runs through the powers of 3 up to
    // 14348907, so 100 * k stays below 2147483647.
    for (std::int64_t k = 1; k <= 20000000; k *= 3) {
        ASSERT_EQ(varnoki::PercentOf(53 * k, 100 * k), 52);
        ASSERT_EQ(varnoki::PercentOf(59 * k, 100 * k), 58);
    }
}

// The count is always the last group in parentheses; parentheses in the URL are not escaped, and
// an empty URL or field name leaves just the group.
TEST(LogAnalysis, RowAndStatusTexts) {
    EXPECT_EQ(varnoki::RowText("/index.htm", 12), "/index.htm(12)");
    EXPECT_EQ(varnoki::RowText("", 12), "(12)");
    EXPECT_EQ(varnoki::RowText("a(b)", 3), "a(b)(3)");
    EXPECT_EQ(varnoki::StatusText("cs-uri-stem", 1234), "cs-uri-stem( total:1234)");
    EXPECT_EQ(varnoki::StatusText("", 0), "( total:0)");
}

} // namespace
