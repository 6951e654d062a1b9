// SPDX-License-Identifier: MIT
// Logs with more than one "#Fields:" directive, and TAB-separated data
// lines, through every way the analysis reads a log: a text in memory, a
// mapped file loaded only as far as its directive, and a compressed log
// counted while it is decoded; each in one piece and in several. All of them
// must give the same names, tally and notes.
#include "LogAnalysis.h"
#include "Parallel.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using varnoki::TLogAnalysis;

namespace {

struct Case {
    std::string name;
    std::string text;
    std::string field;
    std::string names;         // the choosable names, first directive's then the added ones
    std::string tally;         // value:count in order of first appearance
    std::int64_t uncounted;    // GET requests under a directive without the field
    std::int64_t later;        // directives after the first
    bool emptyName = false;
};

// What one reading of a log gave.
struct Read {
    std::string names;
    std::string tally;
    std::int64_t uncounted = 0;
    std::int64_t later = 0;
    bool emptyName = false;
    bool operator==(const Read&) const = default;
};

void PrintTo(const Read& r, std::ostream* os) {
    *os << "names [" << r.names << "] tally [" << r.tally << "] uncounted " << r.uncounted
        << " later " << r.later << " empty " << r.emptyName;
}

std::string Joined(const TLogAnalysis& log) {
    std::string out;
    for (const varnoki::TStringList* list : {&log.FieldNames, &log.AddedNames}) {
        for (std::int64_t i = 0; i < list->Count(); ++i) {
            out += (out.empty() ? "" : " ") + std::string((*list)[i]);
        }
    }
    return out;
}

Read Outcome(const TLogAnalysis& log) {
    Read r;
    r.names = Joined(log);
    for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
        r.tally += (i ? " " : "") + std::string(log.URLList.URLAt(i)) + ":" +
                   std::to_string(log.URLList.CountAt(i));
    }
    r.uncounted = log.Notes.Uncounted;
    r.later = log.Notes.LaterDirectives;
    r.emptyName = log.Notes.EmptyName;
    return r;
}

std::string Fields(const std::string& prefix, int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        out += " " + prefix + std::to_string(i);
    }
    return out;
}

// A later directive of 300 names: only the first 255 are names, so v (the
// 255th) is one and w (the 256th) is not. Its data line has 300 fields.
const std::string kWide = "#Fields: cs-method u\nGET /a\n#Fields: cs-method" + Fields("f", 1, 253) +
                          " v w" + Fields("g", 1, 44) + "\nGET" + Fields("x", 1, 253) +
                          " V W" + Fields("y", 1, 44) + "\n";

std::vector<Case> Cases() {
    const std::string wideNames = "cs-method u" + Fields("f", 1, 253) + " v";
    return {
        {"SameNamesTwice",
         "#Version: 1.0\r\n#Fields: cs-method u\r\nGET /a\r\nGET /b\r\n#Version: 1.0\r\n"
         "#Fields: cs-method u\r\nGET /a\r\n",
         "u", "cs-method u", "/a:2 /b:1", 0, 1},
        {"ReorderedFields", "#Fields: cs-method u s\nGET /a 200\n#Fields: s u cs-method\n404 /b GET\n",
         "u", "cs-method u s", "/a:1 /b:1", 0, 1},
        {"DroppedField",
         "#Fields: cs-method u s\nGET /a 200\n#Fields: cs-method s\nGET 200\nPOST 200\nGET 404\n",
         "u", "cs-method u s", "/a:1", 2, 1},
        {"AddedFieldCountedBelowItsDirective",
         "#Fields: cs-method u\nGET /a\n#Fields: cs-method cs-host u\nGET h /b\nGET h2 /c\n",
         "cs-host", "cs-method u cs-host", "h:1 h2:1", 1, 1},
        {"NoMethodInALaterDirective", "#Fields: cs-method u\nGET /a\n#Fields: m u\nGET /b\n", "u",
         "cs-method u m", "/a:1", 0, 1},
        {"DirectiveWordInAQuery",
         "#Fields: cs-method u q\nGET /a x=1\nGET /b x=#Fields:\n#Fields: m\nGET /c #Fields: q\n",
         "u", "cs-method u q m", "/a:1 /b:1", 0, 1},
        {"DirectiveAsTheLastLine", "#Fields: cs-method u\nGET /a\n#Fields: u cs-method", "u",
         "cs-method u", "/a:1", 0, 1},
        {"DirectivesInTheHeaderBlock",
         "#Fields: u\n#Fields: u cs-method\n#Date: x\n/a GET\n/b GET\n", "u", "u cs-method",
         "/a:1 /b:1", 0, 1},
        {"TabLines", "#Fields: date cs-method u\n2024\tGET\t/a\n2024\tGET\t/a\n2024\tPOST\t/b\n",
         "u", "date cs-method u", "/a:2", 0, 0},
        {"TabLinesWithASpaceSplitAtSpaces",
         "#Fields: date cs-method u\n2024\tGET\t/a x\n2024 GET /b\tc\n2024\tGET\t/c\n", "u",
         "date cs-method u", "/b\tc:1 /c:1", 0, 0},
        {"EmptyNameInALaterDirective", "#Fields: cs-method u\nGET /a\n#Fields: cs-method  u\nGET x /b\n",
         "u", "cs-method u ", "/a:1 /b:1", 0, 1, true},
        {"At255NamesALaterDirectiveEnds", kWide, "v", wideNames, "V:1", 1, 1},
        // w is named by neither, so it stands at field 255 in both.
        {"PastThe255thNameNothingIsNamed", kWide, "w", wideNames, "W:1", 1, 1},
        // A first directive that comes after data lines reads the lines
        // before it too, and changes nothing where it stands.
        {"FirstDirectiveAfterData", "GET /a\n#Fields: cs-method u\nGET /b\n", "u", "cs-method u",
         "/a:1 /b:1", 0, 0},
        {"FirstDirectiveNotAtTheLineStart",
         "x #Fields: cs-method u\nx GET /a\n#Fields: cs-method u\nGET /b\n", "u",
         "#Fields: cs-method u", "/a:1 /b:1", 0, 1},
    };
}

// The text with lines that count nothing after its first data line and at
// its end, so that a stream of it counts most of it while it is decoded.
std::string Padded(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && text[at] == '#') {
        at = text.find('\n', at);
        at = at == std::string::npos ? text.size() : at + 1;
    }
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
        return text;
    }
    std::string pad;
    for (int i = 0; i < 40000; ++i) {
        pad += "-\n";
    }
    const std::string rest = text.substr(end + 1);
    return text.substr(0, end + 1) + pad + rest + (rest.empty() || rest.back() == '\n' ? "" : "\n") +
           pad;
}

class Directives : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        varnoki::parallel::PinWorkers(0);
        varnoki::TDecodeStream::SplitChunks(0);
    }
};

TEST_P(Directives, EveryWayOfReadingGivesTheSameTally) {
    const Case& c = GetParam();
    const Read want{c.names, c.tally, c.uncounted, c.later, c.emptyName};
    TempDir dir;
    const std::string file = dir.Write("log", c.text);
    const std::string padded = dir.Write("padded", Padded(c.text));
    ASSERT_EQ(std::system(("gzip -c " + padded + " > " + padded + ".gz").c_str()), 0);
    for (unsigned pieces : {1u, 3u}) {
        varnoki::parallel::PinWorkers(pieces);
        SCOPED_TRACE("pieces " + std::to_string(pieces));
        {
            TLogAnalysis log;
            log.LogLines.SetText(c.text);
            log.FieldName = c.field;
            log.ReadFieldNames();
            log.ReadLaterFieldNames();
            log.CountRequests();
            EXPECT_EQ(Outcome(log), want) << "text";
        }
        for (const std::string& name : {file, padded}) {
            TLogAnalysis log;
            log.LoadLog(name);
            log.FieldName = c.field;
            log.ReadFieldNames();
            log.ReadLaterFieldNames();
            log.CountRequests();
            EXPECT_EQ(Outcome(log), want) << name;
        }
        for (std::size_t split : {0, 7}) {
            varnoki::TDecodeStream::SplitChunks(split);
            TLogAnalysis log;
            varnoki::TLogStream stream(log, padded + ".gz");
            log.FieldName = c.field;
            log.ReadFieldNames();
            EXPECT_FALSE(stream.ReadLaterFieldNames()); // they come with the count
            stream.CountRequests();
            EXPECT_EQ(Outcome(log), want) << "stream in pieces of " << split;
        }
        varnoki::TDecodeStream::SplitChunks(0);
    }
    // A list with a line added after its load is counted one line at a time.
    TLogAnalysis log;
    log.LogLines.SetText(c.text);
    log.LogLines.Add("-");
    log.FieldName = c.field;
    log.ReadFieldNames();
    log.ReadLaterFieldNames();
    log.CountRequests();
    EXPECT_EQ(Outcome(log), want) << "line by line";
}

INSTANTIATE_TEST_SUITE_P(Logs, Directives, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// Counts `text` by field u in one piece and in 2, 3, 5 and 8: the tally of
// every piece count, its order included, is that of one pass, which holds
// `total` requests, and every count notes `later` later directives.
void ExpectCountsAsOnePass(const std::string& text, std::int64_t total, std::int64_t later) {
    TLogAnalysis one;
    varnoki::parallel::PinWorkers(1);
    one.LogLines.SetText(text);
    one.FieldName = "u";
    one.ReadFieldNames();
    one.CountRequests();
    EXPECT_EQ(one.URLList.Total, total);
    for (unsigned pieces : {2u, 3u, 5u, 8u}) {
        varnoki::parallel::PinWorkers(pieces);
        TLogAnalysis log;
        log.LogLines.SetText(text);
        log.FieldName = "u";
        log.ReadFieldNames();
        log.CountRequests();
        ASSERT_EQ(log.URLList.GetCount(), one.URLList.GetCount()) << pieces;
        for (std::int64_t i = 0; i < one.URLList.GetCount(); ++i) {
            EXPECT_EQ(log.URLList.URLAt(i), one.URLList.URLAt(i)) << pieces;
            EXPECT_EQ(log.URLList.CountAt(i), one.URLList.CountAt(i)) << pieces;
        }
        EXPECT_EQ(log.Notes.LaterDirectives, later);
    }
    varnoki::parallel::PinWorkers(0);
}

// Pieces that each begin under another directive than the one at the start
// of the data are counted again from the right one.
TEST(Directives, PiecesStartUnderTheRightDirective) {
    std::string text = "#Fields: cs-method u\n";
    for (int block = 0; block < 12; ++block) {
        const bool swapped = block % 3 == 1;
        text += swapped ? "#Fields: u x cs-method\n" : "#Fields: cs-method u\n";
        for (int i = 0; i < 50; ++i) {
            const std::string value = "/" + std::to_string((block * 50 + i) % 70);
            text += swapped ? value + " - GET\n" : "GET " + value + "\n";
        }
    }
    ExpectCountsAsOnePass(text, 600, 12);
}

// A log that repeats its directive all through (logs joined end to end)
// has a later directive in most pieces: the rest of each such piece is
// counted after it.
TEST(Directives, DirectiveRepeatedInEveryPieceCountsAsOnePass) {
    std::string text = "#Fields: cs-method u\n";
    for (int block = 0; block < 300; ++block) {
        text += "#Fields: cs-method u\n";
        for (int i = 0; i < 7; ++i) {
            text += "GET /" + std::to_string((block * 7 + i) % 97) + "\n";
        }
    }
    ExpectCountsAsOnePass(text, 2100, 300);
}

// Lines with more or fewer fields than their directive names are noted from
// a sample, whatever the number of pieces; a log that fits them is not.
TEST(Directives, LinesThatDoNotFitTheirDirectiveAreNoted) {
    std::string quoted = "#Fields: cs-method u cs(User-Agent)\n";
    std::string plain = quoted;
    for (int i = 0; i < 30; ++i) {
        quoted += "GET /a \"Mozilla/5.0 (X11; Linux)\"\n";
        plain += "GET /a Mozilla/5.0+(X11;+Linux)\n";
    }
    for (unsigned pieces : {1u, 4u}) {
        varnoki::parallel::PinWorkers(pieces);
        TLogAnalysis log;
        log.FieldName = "u";
        log.LogLines.SetText(quoted);
        log.ReadFieldNames();
        log.CountRequests();
        EXPECT_EQ(log.Notes.SampledLines, 30);
        EXPECT_EQ(log.Notes.OddLines, 30);
        log.LogLines.SetText(plain);
        log.CountRequests();
        EXPECT_EQ(log.Notes.SampledLines, 30);
        EXPECT_EQ(log.Notes.OddLines, 0);
    }
    varnoki::parallel::PinWorkers(0);
}

} // namespace
