// SPDX-License-Identifier: MIT
// The filters of the count: how their arguments are read, the walk that
// cuts a line at many fields, and the filtered count itself, against a slow
// reference written from the rules (split every line, look every name up,
// test every rule one after the other), in one piece and in several.
#include "Filter.h"
#include "scan/LineFields.h"
#include "LogAnalysis.h"
#include "Parallel.h"

#include "fixture.h"
#include "Lines.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using varnoki::TLineFilter;
using Op = TLineFilter::Op;

// ---------------------------------------------------------------- arguments

struct WhereCase {
    // When ok is false the other expected values are placeholders, and the test skips them.
    std::string argument;
    bool ok;
    std::string field;
    Op op;
    std::string operand;
};

TEST(FilterArguments, TheOperatorIsTheFirstOfItsKindInTheArgument) {
    const WhereCase cases[] = {
        {"sc-status=404", true, "sc-status", Op::Equal, "404"},
        {"sc-status!=404", true, "sc-status", Op::NotEqual, "404"},
        {"cs-uri-stem~\\.css$", true, "cs-uri-stem", Op::Match, "\\.css$"},
        {"cs-uri-stem!~^/img/", true, "cs-uri-stem", Op::NotMatch, "^/img/"},
        {"c-ip=", true, "c-ip", Op::Equal, ""},                 // the empty value
        {"a=b=c", true, "a", Op::Equal, "b=c"},                 // the first = splits
        {"a=b!=c", true, "a", Op::Equal, "b!=c"},               // = comes before !=
        {"a!b=c", true, "a!b", Op::Equal, "c"},                 // a ! not before = or ~
        {"a~b=c", true, "a", Op::Match, "b=c"},                 // ~ before =
        {"a!~b!=c", true, "a", Op::NotMatch, "b!=c"},
        {"a!", false, "", Op::Equal, ""},                       // no operator
        {"cs-uri-stem", false, "", Op::Equal, ""},
        {"", false, "", Op::Equal, ""},
        {"=x", false, "", Op::Equal, ""},                       // no field
        {"!~x", false, "", Op::Equal, ""},
        {"f~(", false, "", Op::Equal, ""},                      // a bad pattern
        {"f~a{2,1}", false, "", Op::Equal, ""},
        {"f!~[z-a]", false, "", Op::Equal, ""},
        {"f=(", true, "f", Op::Equal, "("},                     // = takes any bytes
    };
    // An accepted argument gives back an empty reason and adds exactly one test; a refused one
    // gives a reason and must leave the filter without a test, so that a failed option has no
    // effect on a later count.
    for (const WhereCase& c : cases) {
        SCOPED_TRACE(c.argument);
        TLineFilter filter;
        const std::string reason = filter.AddWhere(c.argument);
        EXPECT_EQ(reason.empty(), c.ok) << reason;
        if (!c.ok) {
            EXPECT_TRUE(filter.Tests().empty());
            continue;
        }
        ASSERT_EQ(filter.Tests().size(), 1u);
        EXPECT_EQ(filter.Tests()[0].field, c.field);
        EXPECT_EQ(filter.Tests()[0].op, c.op);
        EXPECT_EQ(filter.Tests()[0].operand, c.operand);
    }
}

// A time is one decimal number made of year, month, day, hour, minute and second, so 2026-11-14
// 10:30 becomes 20261114103000. A missing time of day counts as midnight and missing seconds as
// zero. Numbers of this form sort in the order of the times they stand for.
TEST(FilterArguments, TimesAndDates) {
    const std::tuple<std::string, std::optional<std::int64_t>> when[] = {
        {"2026-11-14", 20261114000000},
        {"2026-11-14 10:30", 20261114103000},
        {"2026-11-14T10:30", 20261114103000},
        {"2026-11-14 10:30:59", 20261114103059},
        {"2026-11-14T23:59:59", 20261114235959},
        {"2024-02-29", 20240229000000}, // a leap year
        {"2000-02-29", 20000229000000},
        {"1900-02-29", std::nullopt}, // not one
        {"2026-02-29", std::nullopt},
        {"2026-04-31", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-00-10", std::nullopt},
        {"2026-11-00", std::nullopt},
        {"2026-11-14 24:00", std::nullopt},
        {"2026-11-14 10:60", std::nullopt},
        {"2026-11-14 10:30:61", std::nullopt},
        {"2026-11-14 10", std::nullopt},
        {"2026-11-14 10:30:5", std::nullopt},
        {"2026-11-14 10:30:59.5", std::nullopt},
        {"2026-11-14x10:30", std::nullopt},
        {"2026-11-14 ", std::nullopt},
        {"26-11-14", std::nullopt},
        {"2026/11/14", std::nullopt},
        {"2026-11-1", std::nullopt},
        {"", std::nullopt},
        {"+026-11-14", std::nullopt},
    };
    for (const auto& [text, key] : when) {
        EXPECT_EQ(TLineFilter::ParseWhen(text), key) << text;
    }
    // The log's own times are read less strictly than the arguments: a fraction of a second is
    // accepted if at least one digit and nothing else follows the point. A lone dash, which logs
    // write for no value, gives no time.
    const std::tuple<std::string, std::string, std::optional<std::int64_t>> logged[] = {
        {"2026-11-14", "10:30:59", 20261114103059},
        {"2026-11-14", "10:30", 20261114103000},
        {"2026-11-14", "10:30:59.123", 20261114103059}, // the fraction is dropped
        {"2026-11-14", "23:59:60", 20261114235960},     // a leap second
        {"2026-11-14", "10:30:59.", std::nullopt},
        {"2026-11-14", "10:30:59.1x", std::nullopt},
        {"2026-11-14", "10:30:5", std::nullopt},
        {"2026-11-14", "-", std::nullopt},
        {"-", "10:30:59", std::nullopt},
        {"2026-02-30", "10:30:59", std::nullopt},
        {"2026-11-14", "", std::nullopt},
    };
    for (const auto& [date, time, key] : logged) {
        EXPECT_EQ(TLineFilter::ParseLogTime(date, time), key) << date << " " << time;
    }
}

// Both filters get the same rules in another order, with repeats and another letter case in a
// field name. Rules() must still be equal: methods first and sorted, then the tests sorted and
// without repeats, then the start and the end, with field names in lower case and times written
// out to the second.
TEST(FilterArguments, RulesHaveOneFormWhateverTheOrderOfTheOptions) {
    TLineFilter a;
    EXPECT_EQ(a.AddMethod("POST"), "");
    EXPECT_EQ(a.AddMethod("GET"), "");
    EXPECT_EQ(a.AddMethod("POST"), "");
    EXPECT_EQ(a.AddWhere("SC-Status=404"), "");
    EXPECT_EQ(a.AddWhere("c-ip!=10.0.0.1"), "");
    EXPECT_EQ(a.AddSince("2026-11-14"), "");
    EXPECT_EQ(a.AddSince("2026-11-13 10:00"), ""); // the later start holds
    EXPECT_EQ(a.AddUntil("2026-11-15T00:00:00"), "");
    TLineFilter b;
    EXPECT_EQ(b.AddUntil("2026-11-16"), "");
    EXPECT_EQ(b.AddWhere("c-ip!=10.0.0.1"), "");
    EXPECT_EQ(b.AddSince("2026-11-14 00:00:00"), "");
    EXPECT_EQ(b.AddWhere("sc-status=404"), "");
    EXPECT_EQ(b.AddWhere("sc-status=404"), "");
    EXPECT_EQ(b.AddMethod("GET"), "");
    EXPECT_EQ(b.AddMethod("POST"), "");
    EXPECT_EQ(b.AddUntil("2026-11-15"), ""); // the earlier end holds
    const std::vector<std::pair<std::string, std::string>> rules = {
        {"method", "GET"},
        {"method", "POST"},
        {"where", "c-ip!=10.0.0.1"},
        {"where", "sc-status=404"},
        {"since", "2026-11-14T00:00:00"},
        {"until", "2026-11-15T00:00:00"},
    };
    EXPECT_EQ(a.Rules(), rules);
    EXPECT_EQ(b.Rules(), rules);

    // A filter with no rules still counts GET requests only, and it reports that default as a
    // rule. Adding GET by hand therefore changes nothing.
    TLineFilter plain;
    EXPECT_TRUE(plain.IsPlainGet());
    EXPECT_EQ(plain.Rules(), (std::vector<std::pair<std::string, std::string>>{{"method", "GET"}}));
    EXPECT_EQ(plain.AddMethod("GET"), "");
    EXPECT_TRUE(plain.IsPlainGet());
    // The star takes in the GET added before it, so the rules list the star alone.
    EXPECT_EQ(plain.AddMethod("*"), "");
    EXPECT_FALSE(plain.IsPlainGet());
    EXPECT_EQ(plain.Rules(), (std::vector<std::pair<std::string, std::string>>{{"method", "*"}}));
    EXPECT_NE(plain.AddMethod(""), "");

    TLineFilter bots;
    bots.ExcludeBots();
    EXPECT_FALSE(bots.IsPlainGet());
    // Leaving out bots is an ordinary negated match on the user agent field, so it shows among the
    // where rules like one typed by hand.
    EXPECT_EQ(bots.Rules().back(),
              std::make_pair(std::string("where"),
                             "cs(user-agent)!~" + std::string(TLineFilter::kBotPattern)));
}

// The agents are searched with PartialMatch, which finds the pattern at any place in the text, as
// the reference count does with its match tests.
TEST(FilterArguments, TheBotPatternFindsCrawlersAndSparesBrowsers) {
    TLineFilter filter;
    filter.ExcludeBots();
    const re2::RE2 bots{std::string(TLineFilter::kBotPattern)};
    ASSERT_TRUE(bots.ok());
    for (const char* agent :
         {"Mozilla/5.0+(compatible;+Googlebot/2.1;++http://www.google.com/bot.html)",
          "Mozilla/5.0+(compatible;+bingbot/2.0)", "AhrefsBot/7.0", "Baiduspider",
          "YandexBot/3.0", "facebookexternalhit/1.1", "curl/8.5.0", "Wget/1.21",
          "python-requests/2.31", "Mozilla/5.0+(X11)+HeadlessChrome/120.0", "ia_archiver",
          "msnbot-media/1.1", "DuckDuckBot-Https/1.1", "Slurp"}) {
        EXPECT_TRUE(re2::RE2::PartialMatch(agent, bots)) << agent;
    }
    // CUBOT_X19 holds the letters BOT but has to be spared, so the pattern must be narrower than a
    // search for those letters in either case.
    for (const char* agent :
         {"Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64)+AppleWebKit/537.36+Chrome/120.0",
          "Mozilla/5.0+(Linux;+Android+9;+CUBOT_X19)+Mobile", "Mozilla/5.0+(iPhone)", "-",
          "Opera/9.80"}) {
        EXPECT_FALSE(re2::RE2::PartialMatch(agent, bots)) << agent;
    }
}

// ---------------------------------------------------------------- the walk

// The bytes in a heap block of exactly their size, so that a read past the
// end is a fault under AddressSanitizer.
class Exact {
public:
    explicit Exact(const std::string& s) : size_(s.size()), bytes_(new char[s.size() + 1]) {
        std::memcpy(bytes_.get(), s.data(), s.size());
    }
    // Both pointers go into the block that this object owns, so they, and views made from them,
    // are valid only while it lives.
    const char* begin() const { return bytes_.get(); }
    const char* end() const { return bytes_.get() + size_; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

using Calls = std::vector<std::vector<std::string>>;

// The lines of `text` cut the plain way: CR LF one break, any other CR or LF
// a break of its own; with `stopAtNul` the text ends at its first NUL, which
// ends the line in progress (else a NUL is a byte of its line, for texts
// without one). Each line gives the fields at `wanted` it has.
Calls ReferenceWalk(const std::string& text, const std::vector<std::uint8_t>& wanted,
                    bool stopAtNul) {
    // Each line adds one entry, which is empty when the line has none of the wanted fields.
    // Comparing two results therefore also compares the number of lines.
    Calls calls;
    const auto line = [&](const std::string& bytes) {
        // Starting with one empty field makes an empty line a line of one field, and each space
        // opens another: two spaces in a row have an empty field between them.
        std::vector<std::string> fields(1);
        for (const char c : bytes) {
            if (c == ' ') {
                fields.emplace_back();
            } else {
                fields.back() += c;
            }
        }
        std::vector<std::string> got;
        for (const std::uint8_t w : wanted) {
            // The wanted positions must ascend, because the first one past the end stops the
            // search. With 1, 4 and 9 wanted, a line of five fields gives fields 1 and 4.
            if (w >= fields.size()) {
                break;
            }
            got.push_back(fields[w]);
        }
        calls.push_back(got);
    };
    std::string current;
    // Tells whether bytes have come since the last break. Without it a text that ends in a break
    // would give an extra empty line at its end: "a" and LF is one line, not two.
    bool open = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The NUL ends a line even when no byte came since the last break, so "a", LF, NUL gives
        // the line "a" and then an empty one. What follows the NUL is not read.
        if (stopAtNul && c == '\0') {
            line(current);
            return calls;
        }
        if (c == '\r' || c == '\n') {
            line(current);
            current.clear();
            open = false;
            // Steps over the LF of a CR LF pair, which would otherwise end a second, empty line.
            // LF followed by CR stays two breaks.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            current += c;
            open = true;
        }
    }
    if (open) {
        line(current);
    }
    return calls;
}

// Runs the walk under test and brings its calls into the form of ReferenceWalk. The template
// argument has to agree with the stopAtNul given to the reference.
template <bool kStopAtNul>
Calls Walked(const std::string& text, const std::vector<std::uint8_t>& wanted) {
    const Exact bytes(text);
    Calls calls;
    varnoki::linescan::WantedFieldsOfLines<kStopAtNul>(
        bytes.begin(), bytes.end(), ' ', wanted.data(), static_cast<unsigned>(wanted.size()),
        [&](const std::string_view* fields, unsigned present) {
            std::vector<std::string> got;
            // Only the first `present` entries are read, as the line has no field for the wanted
            // positions after them. The fields are copied into strings because the views point
            // into a block that is freed when this function returns.
            for (unsigned k = 0; k < present; ++k) {
                got.emplace_back(fields[k]);
            }
            calls.push_back(got);
        });
    return calls;
}

TEST(WantedFields, EveryLineGivesTheFieldsItHasAsAPlainSplitDoes) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated from the round
    // in its trace.
    std::mt19937 rng(7);
    const char alphabet[] = {'a', 'b', ' ', ' ', ' ', '\r', '\n', '\t', '\x01', '\x0c', 'z'};
    // Each set ascends, as the walk and the reference both expect. 255 is the highest position a
    // std::uint8_t can hold, and the pair 254 and 255 tests two wanted fields side by side at that
    // limit.
    const std::vector<std::vector<std::uint8_t>> sets = {
        {0}, {3}, {0, 1}, {1, 4, 9}, {0, 2, 3, 5, 7, 11, 13}, {255}, {2, 254, 255}};
    for (int round = 0; round < 400; ++round) {
        // The length may be 0, which tests a text without any line. Three of the eleven letters
        // are spaces, so empty fields are common.
        std::string text(rng() % 300, 'x');
        for (char& c : text) {
            c = alphabet[rng() % sizeof alphabet];
        }
        // These 200 to 299 spaces also give the line enough fields to reach the high positions:
        // from 255 spaces on, "end" stands at position 255 or later.
        if (round % 5 == 0) {
            // Long lines, to cross blocks with few breaks.
            text += std::string(200 + rng() % 100, ' ') + "end";
        }
        for (const auto& wanted : sets) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << wanted.size());
            ASSERT_EQ(Walked<false>(text, wanted), ReferenceWalk(text, wanted, false));
            // The NUL replaces a random byte and may hit a line break, even the LF of a CR LF
            // pair; then the CR ends one line and the NUL ends an empty one.
            std::string withNul = text;
            if (!withNul.empty()) {
                withNul[rng() % withNul.size()] = '\0';
            }
            ASSERT_EQ(Walked<true>(withNul, wanted), ReferenceWalk(withNul, wanted, true));
        }
    }
}

// ---------------------------------------------------------------- the count

// The rules as the slow reference reads them, from the same arguments.
struct ReferenceRules {
    // An empty list stands for GET alone, not for every method.
    std::vector<std::string> methods;
    // Set by the method "*"; the list of methods is then not looked at.
    bool any = false;
    struct Test {
        std::string field;
        std::string op;
        std::string operand;
    };
    std::vector<Test> tests;
    // Year, month, day, hour, minute and second in this order, so that the comparison of tuples,
    // which goes from the first element to the last, is the comparison of times. The start belongs
    // to the range and the end does not.
    std::optional<std::tuple<int, int, int, int, int, int>> since;
    std::optional<std::tuple<int, int, int, int, int, int>> until;
};

// Only the letters A to Z are folded, without regard to the locale; any other byte must be equal
// as it stands.
bool IEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A data line's fields: cut at its spaces, or at its TABs when it holds no
// space but a TAB.
std::vector<std::string> Split(const std::string& line) {
    // A line "/a", TAB, "b" has two fields, but with a space anywhere in it the TAB is a byte of
    // its field. A line with neither is one field.
    const char separator =
        line.find(' ') == std::string::npos && line.find('\t') != std::string::npos ? '\t' : ' ';
    std::vector<std::string> fields(1);
    for (const char c : line) {
        if (c == separator) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// A date and time the way the log format writes them, read with the
// standard library's calendar: YYYY-MM-DD, and HH:MM or HH:MM:SS with an
// optional fraction.
std::optional<std::tuple<int, int, int, int, int, int>> ReferenceTime(const std::string& date,
                                                                      const std::string& time) {
    int y = 0;
    int mo = 0;
    int d = 0;
    int h = 0;
    int mi = 0;
    int s = 0;
    char tail = 0;
    // A position past the end of the text gives false, so a short text is refused without a read
    // outside it.
    const auto digitsAt = [](const std::string& t, std::initializer_list<int> at) {
        for (const int i : at) {
            if (i >= static_cast<int>(t.size()) || t[i] < '0' || t[i] > '9') {
                return false;
            }
        }
        return true;
    };
    // The digits are tested first because %d would also accept a sign or leading spaces. The tail
    // character is read only if something follows the day, so a result of 3 means that the date
    // ended there. "2026-1-14" fails at once, having nine characters.
    if (date.size() != 10 || !digitsAt(date, {0, 1, 2, 3, 5, 6, 8, 9}) || date[4] != '-' ||
        date[7] != '-' || std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) != 3) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                          std::chrono::day(d)};
    // Refuses days that the calendar lacks: 2026-02-29 is not valid, 2024-02-29 is.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    // Hours and minutes alone leave the seconds at 0, so 23:59 is read as 23:59:00.
    if (time.size() == 5 && digitsAt(time, {0, 1, 3, 4}) && time[2] == ':') {
        h = std::stoi(time.substr(0, 2));
        mi = std::stoi(time.substr(3, 2));
    } else if (time.size() >= 8 && digitsAt(time, {0, 1, 3, 4, 6, 7}) && time[2] == ':' &&
               time[5] == ':') {
        // Past the seconds there must be a point and at least one digit. "10:30:15.250" is read as
        // second 15, while "10:00:00." has nine characters and gives no time.
        if (time.size() > 8) {
            if (time[8] != '.' || time.size() == 9) {
                return std::nullopt;
            }
            for (std::size_t i = 9; i < time.size(); ++i) {
                if (time[i] < '0' || time[i] > '9') {
                    return std::nullopt;
                }
            }
        }
        h = std::stoi(time.substr(0, 2));
        mi = std::stoi(time.substr(3, 2));
        s = std::stoi(time.substr(6, 2));
    } else {
        return std::nullopt;
    }
    // Second 60 is let through for a leap second, and in the tuple it sorts after second 59 of its
    // minute. Hour 24 is refused, even as 24:00:00.
    if (h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    return std::make_tuple(y, mo, d, h, mi, s);
}

struct ReferenceResult {
    // The records stand in the order in which their values first appear, and the tests compare
    // this order too.
    std::vector<std::pair<std::string, std::int64_t>> records;
    // Counts the lines that pass the method and all field tests but have no readable date and
    // time. Only rules with a start or an end can raise it.
    std::int64_t untimed = 0;
};

// Counts the data lines of `text` (one directive, "#Fields: ..." on its
// second line) by `field` under `rules`, from the rules alone.
ReferenceResult ReferenceCount(const std::string& text, const std::string& field,
                               const ReferenceRules& rules) {
    const std::vector<std::string> lines = varnoki::reference::Lines(text, false);
    // The first directive is the first line that holds "#Fields:"; after
    // it, a line that begins with "#Fields:" sets the names of the lines
    // after it (and is itself read by the names before it).
    std::size_t firstDirective = 0;
    // The text must hold a directive: at() throws at the end of the lines, so a log without one
    // fails the test instead of being read past its end.
    while (lines.at(firstDirective).find("#Fields:") == std::string::npos) {
        ++firstDirective;
    }
    // These names are in force from the first data line on, wherever the directive stands.
    std::vector<std::string> names = Split(lines[firstDirective]);
    names.erase(names.begin()); // "#Fields:"
    const auto indexOf = [&](const std::string& name) -> int {
        // Goes from the left, so if a directive names a field twice, the first position is used.
        // It reads `names` anew at each call and thus follows a change of directive.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (IEqual(names[i], name)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    // Patterns match bytes: every byte one Latin-1 character.
    std::map<std::string, std::unique_ptr<re2::RE2>> patterns;
    // There is an entry for the operand of each test, also for = and !=, because the loop below
    // looks the pattern up before it knows the operator. Tests with the same operand share one
    // entry.
    for (const ReferenceRules::Test& test : rules.tests) {
        re2::RE2::Options latin1;
        latin1.set_encoding(re2::RE2::Options::EncodingLatin1);
        patterns[test.operand] = std::make_unique<re2::RE2>(test.operand, latin1);
    }
    ReferenceResult result;
    // Gives, for each value seen, its place in result.records; the map sorts by value, so the
    // order of first appearance is kept in the vector.
    std::map<std::string, std::size_t> at;
    std::size_t first = 0;
    // The run of lines at the top that begin with # is not counted. It ends at the first other
    // line, and an empty line is such a line.
    while (first < lines.size() && !lines[first].empty() && lines[first][0] == '#') {
        ++first;
    }
    for (std::size_t n = first; n < lines.size(); ++n) {
        const std::vector<std::string> fields = Split(lines[n]);
        // Changes the names in its destructor, which runs at the end of the loop body and also on
        // each `continue` in it. A directive line is thus tested by the old names first, and the
        // new ones hold from the next line on. The first directive is passed over, as its names
        // are in force already.
        struct Later {
            const std::vector<std::string>& lines;
            std::size_t n;
            std::size_t firstDirective;
            std::vector<std::string>& names;
            ~Later() {
                if (n != firstDirective && lines[n].rfind("#Fields:", 0) == 0) {
                    names = Split(lines[n]);
                    names.erase(names.begin());
                }
            }
        } later{lines, n, firstDirective, names};
        // No value means that the name is unknown (position -1) or that the line is too short.
        // This is not the same as an empty field, which is a value and can be counted.
        const auto get = [&](int position) -> std::optional<std::string> {
            if (position < 0 || position >= static_cast<int>(fields.size())) {
                return std::nullopt;
            }
            return fields[static_cast<std::size_t>(position)];
        };
        // A field that the directive does not name is read at position 255. The logs made here
        // have at most seven names, so counting by "missing" finds no value and must give an empty
        // result.
        const int valueAt = indexOf(field) >= 0 ? indexOf(field) : 255;
        const std::optional<std::string> value = get(valueAt);
        if (!value) {
            continue;
        }
        // Without the star such a line is left to the method test. The index is valid because
        // Split gives at least one field, even for an empty line.
        if (rules.any && !fields[0].empty() && fields[0][0] == '#') {
            continue; // a header line is no request of any method
        }
        if (!rules.any) {
            // Without a cs-method name the method is looked for at position 255 as well, so in a
            // short line there is none and the line is not counted.
            const int methodAt = indexOf("cs-method") >= 0 ? indexOf("cs-method") : 255;
            const std::optional<std::string> method = get(methodAt);
            if (!method) {
                continue;
            }
            const std::vector<std::string> wanted =
                rules.methods.empty() ? std::vector<std::string>{"GET"} : rules.methods;
            // Methods are compared with their letter case, unlike field names: "get" is not GET.
            if (std::find(wanted.begin(), wanted.end(), *method) == wanted.end()) {
                continue;
            }
        }
        bool pass = true;
        for (const ReferenceRules::Test& test : rules.tests) {
            const std::optional<std::string> got = get(indexOf(test.field));
            const re2::RE2& pattern = *patterns.at(test.operand);
            // A missing field fails the tests = and ~ but passes their negations. For a log
            // without a field "nope", the rule "nope!=x" keeps each line and "nope=x" keeps none.
            bool holds = false;
            if (test.op == "=") {
                holds = got && *got == test.operand;
            } else if (test.op == "!=") {
                holds = !got || *got != test.operand;
            } else if (test.op == "~") {
                holds = got && re2::RE2::PartialMatch(*got, pattern);
            } else {
                holds = !got || !re2::RE2::PartialMatch(*got, pattern);
            }
            pass = pass && holds;
        }
        if (!pass) {
            continue;
        }
        // The time comes last, so a line that another rule has dropped is not noted as untimed.
        if (rules.since || rules.until) {
            // Both names are needed. If the directive lacks one of them, each line that comes this
            // far is untimed.
            const std::optional<std::string> date = indexOf("date") >= 0 && indexOf("time") >= 0
                                                        ? get(indexOf("date"))
                                                        : std::nullopt;
            const std::optional<std::string> time = date ? get(indexOf("time")) : std::nullopt;
            const auto when = date && time ? ReferenceTime(*date, *time) : std::nullopt;
            if (!when) {
                ++result.untimed;
                continue;
            }
            // With a start of 10:00 a line at 10:00:00 is counted; with an end of 10:00 it is not.
            if ((rules.since && *when < *rules.since) || (rules.until && !(*when < *rules.until))) {
                continue;
            }
        }
        // The place is taken before the record is added, so it is the index the new record will
        // get. For a value seen before, emplace changes nothing and returns the entry with the old
        // place.
        const auto [it, fresh] = at.emplace(*value, result.records.size());
        if (fresh) {
            result.records.emplace_back(*value, 0);
        }
        ++result.records[it->second].second;
    }
    return result;
}

// One set of filter options, given both to the filter and to the reference.
struct Options {
    std::vector<std::string> methods;
    std::vector<std::string> wheres;
    // Several times may be given; Apply keeps the latest start and the earliest end.
    std::vector<std::string> since;
    std::vector<std::string> until;
    bool bots = false;
};

// Adds to both sides, so both must come in empty. It returns void because the ASSERT macros need
// that. A failed one leaves only this function, not the test that called it.
void Apply(const Options& options, TLineFilter& filter, ReferenceRules& rules) {
    for (const std::string& m : options.methods) {
        ASSERT_EQ(filter.AddMethod(m), "");
        if (m == "*") {
            rules.any = true;
        } else {
            rules.methods.push_back(m);
        }
    }
    // The copy takes the bot rule for the reference alone, since the filter gets the same rule
    // from ExcludeBots.
    std::vector<std::string> wheres = options.wheres;
    for (const std::string& w : options.wheres) {
        ASSERT_EQ(filter.AddWhere(w), "") << w;
    }
    if (options.bots) {
        filter.ExcludeBots();
        wheres.push_back("cs(User-Agent)!~" + std::string(TLineFilter::kBotPattern));
    }
    for (const std::string& w : wheres) {
        // The operator that starts first, by the reference's own reading
        // (two of them cannot start at the same byte).
        std::size_t best = std::string::npos;
        std::string op;
        // A candidate that is not found gives npos, which is not less than `best`. In "a!=b" the
        // != is found at 1 and the = at 2, so != holds; in "a=b!=c" the = at 1 comes first.
        for (const char* candidate : {"!=", "=", "!~", "~"}) {
            const std::size_t p = w.find(candidate);
            if (p < best) {
                best = p;
                op = candidate;
            }
        }
        // There is an operator by now: the filter has accepted the argument above, or the function
        // would have returned.
        rules.tests.push_back({w.substr(0, best), op, w.substr(best + op.size())});
    }
    // Takes a date of ten characters and, after one separator of either kind, a time; a date alone
    // means midnight. The result is used unchecked, so the text must be readable, which AddSince
    // and AddUntil have confirmed before each call.
    const auto when = [](const std::string& w) {
        const std::string date = w.substr(0, 10);
        const std::string time = w.size() > 10 ? w.substr(11) : "00:00:00";
        return *ReferenceTime(date, time);
    };
    for (const std::string& s : options.since) {
        ASSERT_EQ(filter.AddSince(s), "");
        // The starts are joined by the latest and the ends by the earliest, so that a line must
        // satisfy all of them.
        rules.since = rules.since ? std::max(*rules.since, when(s)) : when(s);
    }
    for (const std::string& u : options.until) {
        ASSERT_EQ(filter.AddUntil(u), "");
        rules.until = rules.until ? std::min(*rules.until, when(u)) : when(u);
    }
}

// RandomValue picks its values by these spellings, and a name it does not know gets a user agent.
// A new field therefore needs its own branch there.
const std::vector<std::string> kNames = {"date", "time", "cs-method", "cs-uri-stem",
                                         "sc-status", "c-ip", "cs(User-Agent)"};

std::string RandomValue(const std::string& name, std::mt19937& rng) {
    const auto pick = [&](std::initializer_list<const char*> values) {
        // A value listed more than once is drawn more often: GET three times in seven. This keeps
        // enough lines for the default rule to count.
        return std::string(*(values.begin() + rng() % values.size()));
    };
    if (name == "date") {
        // Three of the eight cannot be read as dates: 2026-02-29, the dash and 2026-1-14. They
        // supply the untimed lines that the test expects to see.
        return pick({"2026-11-14", "2026-11-14", "2026-11-15", "2026-11-13", "2026-02-29",
                     "2024-02-29", "-", "2026-1-14"});
    }
    if (name == "time") {
        // 10:00:00 lies exactly on the limit of "2026-11-14 10:00" in RandomOptions, and 09:59:59
        // one second before it. The values 24:00:00, the dash and the time that ends in a point
        // have no reading.
        return pick({"00:00:00", "09:59:59", "10:00:00", "10:30:15.250", "23:59", "24:00:00",
                     "-", "10:00:00."});
    }
    if (name == "cs-method") {
        return pick({"GET", "GET", "GET", "POST", "HEAD", "get", ""});
    }
    if (name == "cs-uri-stem") {
        // Among these are an empty value, bytes that are not valid UTF-8, and a TAB. The TAB stays
        // in its field when the line has a space, but splits a line that holds this value alone.
        return pick({"/a", "/b.css", "/c/d.htm", "/%7e", "/\xff\xfe", "", "/img/x.png",
                     "/a\tb"});
    }
    if (name == "sc-status") {
        return pick({"200", "200", "404", "304", "500"});
    }
    if (name == "c-ip") {
        return pick({"10.0.0.1", "10.0.0.2", "::1"});
    }
    // LONG is only a mark, replaced below. The two long agents it can become differ just in their
    // ending, "bot" or nothing, so a match that looked at the beginning alone would mix them up.
    std::string agent = pick({"Mozilla/5.0+(X11)", "Googlebot/2.1", "curl/8.5", "-",
                              "Mozilla/5.0+(Linux;+CUBOT_X19)", "a\x01z", "LONG"});
    if (agent == "LONG") {
        // Longer than the memo keeps: matched every time.
        agent = "Mozilla/5.0+" + std::string(300, 'x') + (rng() % 2 ? "bot" : "");
    }
    return agent;
}

// A log of one directive with some of the fields, in a random order and
// letter case, and lines that sometimes stop short or hold empty fields.
std::string RandomLog(std::mt19937& rng, std::size_t lines) {
    std::vector<std::string> names;
    for (const std::string& name : kNames) {
        // Each name is left out one time in five, so some logs lack the method, the date, the time
        // or the field that is counted.
        if (rng() % 5 != 0) {
            names.push_back(name);
        }
    }
    // The standard does not fix how shuffle uses the generator, so the same seed can give other
    // logs with another standard library.
    std::shuffle(names.begin(), names.end(), rng);
    // Keeps the directive from naming no field at all.
    if (names.empty()) {
        names.push_back("cs-uri-stem");
    }
    std::string text = "#Software: test\r\n#Fields:";
    for (const std::string& name : names) {
        std::string shown = name;
        if (rng() % 4 == 0) {
            // The whole name goes to upper case, so the count must find fields whatever their
            // letter case. The cast to unsigned char is needed because toupper is undefined for
            // negative values.
            for (char& c : shown) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        text += " " + shown;
    }
    text += "\r\n";
    const char* ends[] = {"\r\n", "\n", "\r"};
    for (std::size_t n = 0; n < lines; ++n) {
        // One line in ten is cut to between 0 and all of its fields; with 0 it is an empty line,
        // which still has one empty field.
        std::size_t keep = names.size();
        if (rng() % 10 == 0) {
            keep = rng() % (names.size() + 1);
        }
        std::string line;
        for (std::size_t k = 0; k < keep; ++k) {
            if (k > 0) {
                line += ' ';
            }
            line += RandomValue(names[k], rng);
        }
        // The breaks are mixed within a log. A line that ends in CR, followed by an empty one that
        // ends in LF, reads as a single CR LF break, so a log can have fewer lines than were
        // written. Both counts cut the finished text, so they still have to agree.
        text += line + ends[rng() % 3];
    }
    return text;
}

// A log of several header blocks, each with a directive of its own fields,
// as a server writes when it restarts or logs other fields.
std::string RandomMultiLog(std::mt19937& rng) {
    std::string text;
    // One to four blocks of 20 to 169 lines, each with its own choice and order of fields. The
    // headers of the second and later blocks stand among the data, so both counts read them as
    // lines too.
    for (int block = 1 + static_cast<int>(rng() % 4); block > 0; --block) {
        std::string one = RandomLog(rng, 20 + rng() % 150);
        if (rng() % 3 == 0) {
            // The date of the block, as IIS writes it, also among the data.
            one.insert(one.find("#Fields:"), "#Date: 2026-11-14 00:00:00\r\n");
        }
        text += one;
    }
    return text;
}

Options RandomOptions(std::mt19937& rng) {
    // With no method drawn the GET default is tested, and the same method or test may be drawn
    // twice.
    Options o;
    const char* methods[] = {"GET", "POST", "*", "HEAD"};
    for (unsigned n = rng() % 3; n > 0; --n) {
        o.methods.push_back(methods[rng() % 4]);
    }
    // The field "nope" is in no log and tests the rules for a missing field. "x{300}" matches only
    // the long agents, and "\\xff" needs a pattern that works on bytes and not on UTF-8
    // characters.
    const char* wheres[] = {"sc-status=200",      "SC-STATUS!=404",     "cs-uri-stem~\\.css$",
                            "cs-uri-stem!~^/c",   "c-ip=10.0.0.1",      "nope=x",
                            "nope!=x",            "nope~.",             "nope!~.",
                            "cs(user-agent)~bot", "cs-uri-stem~\\xff",  "cs-uri-stem=",
                            "cs-uri-stem~^/a\tb", "cs(User-Agent)~x{300}"};
    for (unsigned n = rng() % 4; n > 0; --n) {
        o.wheres.push_back(wheres[rng() % (sizeof wheres / sizeof *wheres)]);
    }
    const char* times[] = {"2026-11-14", "2026-11-14 10:00", "2026-11-14T10:00:00",
                           "2026-11-15", "2024-02-29 23:59:59"};
    // Start and end are drawn apart, so the start may lie at or after the end; then no line can
    // pass, and both counts must be empty.
    if (rng() % 2 == 0) {
        o.since.push_back(times[rng() % 5]);
    }
    if (rng() % 2 == 0) {
        o.until.push_back(times[rng() % 5]);
    }
    o.bots = rng() % 4 == 0;
    return o;
}

// The number of workers is set for the whole process. The destructor sets it back even when a
// failed ASSERT leaves the test early, so the next test does not inherit it. Copying is barred
// because the end of a copy would lift the setting too soon.
class PinnedWorkers {
public:
    explicit PinnedWorkers(unsigned n) { varnoki::parallel::PinWorkers(n); }
    ~PinnedWorkers() { varnoki::parallel::PinWorkers(0); }
    PinnedWorkers(const PinnedWorkers&) = delete;
    PinnedWorkers& operator=(const PinnedWorkers&) = delete;
};

// The parameter is the number of workers to pin, and thus of pieces to count in.
class FilteredCount : public ::testing::TestWithParam<unsigned> {};

// Random logs and random rules, counted in 1, 3 and 8 pieces: the same
// records in the same order, the same counts and the same number of lines
// left out for want of a time, as the reference gives.
TEST_P(FilteredCount, CountsWhatTheRulesSay) {
    const PinnedWorkers pin(GetParam());
    TempDir dir;
    // The number of pieces is part of the seed, so each instance of the test sees other logs and
    // rules.
    std::mt19937 rng(11 + GetParam());
    std::int64_t counted = 0; // over all rounds: the rules do let lines through
    std::int64_t untimed = 0;
    // Fewer rounds in pieces: their threads and tallies cost more than the
    // small logs do.
    const int rounds = GetParam() == 1 ? 40 : 12;
    for (int round = 0; round < rounds; ++round) {
        const std::string text = RandomLog(rng, 50 + rng() % 400);
        const std::string file = dir.Write("log", text);
        for (int set = 0; set < 6; ++set) {
            const Options options = RandomOptions(rng);
            TLineFilter filter;
            ReferenceRules rules;
            Apply(options, filter, rules);
            // The reference and the count both work from the same rules for each field; "missing"
            // is named by no directive and so tests the fallback position.
            for (const std::string field : {"cs-uri-stem", "sc-status", "missing"}) {
                SCOPED_TRACE(testing::Message() << "round " << round << " set " << set << " "
                                                << field);
                const ReferenceResult want = ReferenceCount(text, field, rules);
                varnoki::TLogAnalysis log;
                log.LoadLog(file);
                log.ReadFieldNames();
                log.FieldName = field;
                // The analysis gets only a pointer, so the filter must live until the count is
                // done; here it outlives the log.
                log.Filter = &filter;
                log.CountRequests();
                std::vector<std::pair<std::string, std::int64_t>> got;
                for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
                    got.emplace_back(std::string(log.URLList.URLAt(i)), log.URLList.CountAt(i));
                }
                // Comparing the vectors as a whole also tests the order, which must not depend on
                // how the log was cut into pieces.
                ASSERT_EQ(got, want.records);
                ASSERT_EQ(log.Notes.Untimed, want.untimed);
                std::int64_t total = 0;
                for (const auto& record : want.records) {
                    total += record.second;
                }
                ASSERT_EQ(log.URLList.Total, total);
                counted += total;
                untimed += log.Notes.Untimed;
            }
        }
    }
    // Random rules can leave very little to count, and two empty results are equal. These limits
    // make the test fail if the rounds compared almost nothing.
    EXPECT_GT(counted, 1000);
    EXPECT_GT(untimed, 100);
}

// Logs of several directives: each line is tested by the field positions
// of the directive in force for it, in one piece, in several, and while a
// compressed copy is decoded.
TEST_P(FilteredCount, EachDirectiveHasItsOwnPositions) {
    const PinnedWorkers pin(GetParam());
    TempDir dir;
    std::mt19937 rng(29 + GetParam());
    std::int64_t counted = 0;
    const int rounds = GetParam() == 1 ? 30 : 10;
    for (int round = 0; round < rounds; ++round) {
        const std::string text = RandomMultiLog(rng);
        const std::string file = dir.Write("multi.log", text);
        const std::string gz = file + ".gz";
        // Needs gzip on the path of the shell; a result other than 0 stops the test before a
        // missing or broken copy is read.
        ASSERT_EQ(std::system(("gzip -c " + file + " > " + gz).c_str()), 0);
        for (int set = 0; set < 4; ++set) {
            const Options options = RandomOptions(rng);
            TLineFilter filter;
            ReferenceRules rules;
            Apply(options, filter, rules);
            for (const std::string field : {"cs-uri-stem", "c-ip"}) {
                SCOPED_TRACE(testing::Message() << "round " << round << " set " << set << " "
                                                << field);
                const ReferenceResult want = ReferenceCount(text, field, rules);
                // The same expected result serves for the plain file and the compressed one, so
                // the two ways of reading are also held equal to each other.
                for (const std::string& path : {file, gz}) {
                    varnoki::TLogAnalysis log;
                    // The stream is bound to the log before the names are read, and the count is
                    // started on the stream and not on the log, because a compressed log is
                    // decoded while it is counted.
                    varnoki::TLogStream stream(log, path);
                    log.ReadFieldNames();
                    log.FieldName = field;
                    log.Filter = &filter;
                    stream.CountRequests();
                    std::vector<std::pair<std::string, std::int64_t>> got;
                    for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
                        got.emplace_back(std::string(log.URLList.URLAt(i)),
                                         log.URLList.CountAt(i));
                    }
                    ASSERT_EQ(got, want.records) << path;
                    ASSERT_EQ(log.Notes.Untimed, want.untimed) << path;
                }
                // Stands outside the loop over the two files, so each expected count is added once
                // and not twice.
                for (const auto& record : want.records) {
                    counted += record.second;
                }
            }
        }
    }
    EXPECT_GT(counted, 300);
}

INSTANTIATE_TEST_SUITE_P(Pieces, FilteredCount, ::testing::Values(1u, 3u, 8u));

// A plain GET filter takes the plain count's path and gives its result;
// lines added after a load are counted one by one under the same rules.
TEST(FilteredCount, LinesAddedAfterALoadAndThePlainTest) {
    TempDir dir;
    std::mt19937 rng(5);
    const std::string text = RandomLog(rng, 300);
    const std::string file = dir.Write("log", text);
    // Adding GET leaves the filter plain, so the two logs below must agree although only one of
    // them has a filter set.
    TLineFilter get;
    ASSERT_EQ(get.AddMethod("GET"), "");
    varnoki::TLogAnalysis plain;
    plain.LoadLog(file);
    plain.ReadFieldNames();
    plain.FieldName = "cs-uri-stem";
    plain.CountRequests();
    varnoki::TLogAnalysis filtered;
    filtered.LoadLog(file);
    filtered.ReadFieldNames();
    filtered.FieldName = "cs-uri-stem";
    filtered.Filter = &get;
    filtered.CountRequests();
    // The loop reads both lists by the same index, so their lengths must be equal before it
    // starts.
    ASSERT_EQ(filtered.URLList.GetCount(), plain.URLList.GetCount());
    for (std::int64_t i = 0; i < plain.URLList.GetCount(); ++i) {
        EXPECT_EQ(filtered.URLList.URLAt(i), plain.URLList.URLAt(i));
        EXPECT_EQ(filtered.URLList.CountAt(i), plain.URLList.CountAt(i));
    }

    TLineFilter post;
    ASSERT_EQ(post.AddMethod("POST"), "");
    ASSERT_EQ(post.AddWhere("sc-status!=500"), "");
    // The reference rules are written by hand here instead of through Apply, so they must be kept
    // the same as the two rules of `post`.
    ReferenceRules rules;
    rules.methods = {"POST"};
    rules.tests.push_back({"sc-status", "!=", "500"});
    const std::string added = "#Fields: cs-method cs-uri-stem sc-status\n";
    // This log is built by Add alone, without a load. The text in `lines` takes the same lines,
    // because the reference reads one text and not a list.
    varnoki::TLogAnalysis log;
    log.LogLines.Add("#Software: test");
    log.LogLines.Add("#Fields: cs-method cs-uri-stem sc-status");
    std::string lines = "#Software: test\n" + added;
    for (int n = 0; n < 200; ++n) {
        // The values must come in the order of the directive above. Each line holds two spaces, so
        // a TAB in the second value stays part of it.
        const std::string line = RandomValue("cs-method", rng) + " " +
                                 RandomValue("cs-uri-stem", rng) + " " +
                                 RandomValue("sc-status", rng);
        log.LogLines.Add(line);
        lines += line + "\n";
    }
    // Comes after the lines are added, since the names are read from the directive among them.
    log.ReadFieldNames();
    log.FieldName = "cs-uri-stem";
    log.Filter = &post;
    log.CountRequests();
    const ReferenceResult want = ReferenceCount(lines, "cs-uri-stem", rules);
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (std::int64_t i = 0; i < log.URLList.GetCount(); ++i) {
        got.emplace_back(std::string(log.URLList.URLAt(i)), log.URLList.CountAt(i));
    }
    EXPECT_EQ(got, want.records);
}

} // namespace
