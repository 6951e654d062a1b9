// SPDX-License-Identifier: MIT
// Which lines of a log count: the request methods (GET unless told), tests
// of other fields (equal, not equal, holds a match of a regular expression,
// holds none) and a time range on the date and time fields. A TLineFilter is
// the rules as the command line gives them, checked and in one canonical
// form; a TFilterRun applies them on one thread, bound to the field
// positions of one "#Fields:" directive at a time.
#pragma once

#include "scan/FieldLayout.h"
#include "source/StringList.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace varnoki {

// The rules, as given. Every Add* checks its argument and returns the reason
// it is refused, or an empty string.
class TLineFilter {
public:
    enum class Op : std::uint8_t { Equal, NotEqual, Match, NotMatch };

    // A --where test. `field` is as given; it is looked up ignoring ASCII
    // letter case.
    struct Test {
        std::string field;
        Op op;
        std::string operand; // the value, or the pattern
    };

    // The pattern of --exclude-bots, a NotMatch test on cs(User-Agent).
    static constexpr std::string_view kBotPattern =
        "(?i)bot\\b|crawl|spider|slurp|archiver|facebookexternalhit|mediapartners|"
        "feedfetcher|bingpreview|curl/|wget/|python-requests|go-http-client|libwww-perl|"
        "scrapy|headlesschrome|phantomjs";
    static constexpr std::string_view kUserAgent = "cs(User-Agent)";

    TLineFilter();
    ~TLineFilter();
    TLineFilter(const TLineFilter&) = delete;
    TLineFilter& operator=(const TLineFilter&) = delete;

    // A method to count, exact bytes; "*" counts every method. Without any,
    // GET alone counts.
    std::string AddMethod(std::string_view method);
    // FIELD=VALUE, FIELD!=VALUE, FIELD~REGEX or FIELD!~REGEX: the operator is
    // the first "!=", "=", "!~" or "~" in `argument`. REGEX is RE2 syntax,
    // matched unanchored against the field's bytes.
    std::string AddWhere(std::string_view argument);
    // The start (inclusive) and end (exclusive) of the time range, UTC:
    // YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS, or with T for the
    // space. Given more than once, the narrowest range holds.
    std::string AddSince(std::string_view when);
    std::string AddUntil(std::string_view when);
    // A NotMatch test of kBotPattern on cs(User-Agent).
    void ExcludeBots();

    // True when nothing but the GET test is asked: the plain count applies.
    bool IsPlainGet() const noexcept;
    bool HasTimeRange() const noexcept { return since_.has_value() || until_.has_value(); }
    // True when every method counts (--method '*'): no cs-method is needed.
    bool AnyMethod() const noexcept { return anyMethod_; }

    // The rules in one canonical form, as (name, value) pairs: the methods
    // ("method", sorted, no repeats; "*" alone when every method counts),
    // the tests ("where", FIELD in ASCII lowercase, then the operator and
    // the operand; sorted, no repeats), then "since" and "until" as
    // YYYY-MM-DDTHH:MM:SS. Two filters with the same rules count the same
    // lines of every log.
    std::vector<std::pair<std::string, std::string>> Rules() const;

    const std::vector<Test>& Tests() const noexcept { return tests_; }

    // A time as a number that orders as the time does:
    // YYYYMMDDhhmmss. nullopt when `when` is not one of the forms above, or
    // not a valid date and time.
    static std::optional<std::int64_t> ParseWhen(std::string_view when) noexcept;
    // A log's date (YYYY-MM-DD) and time (HH:MM, HH:MM:SS, or HH:MM:SS
    // followed by a fraction of the second) as ParseWhen gives them, the
    // fraction dropped; nullopt when they are not so written.
    static std::optional<std::int64_t> ParseLogTime(std::string_view date,
                                                    std::string_view time) noexcept;

private:
    friend class TFilterRun;

    std::vector<std::string> methods_; // sorted, no repeats; empty: GET
    bool anyMethod_ = false;
    std::vector<Test> tests_; // in the order given
    std::optional<std::int64_t> since_;
    std::optional<std::int64_t> until_;
};

// The rules at work on one thread: its own compiled patterns, and the
// positions of the fields they test in the current directive. Not
// thread-safe; each thread of a count has one.
class TFilterRun {
public:
    // The most field positions a line is cut at: every field a directive can
    // name, the field past them (the position of an absent name) included.
    static constexpr unsigned kMostPositions = 256;

    // `filter` must outlive the run.
    explicit TFilterRun(const TLineFilter& filter);
    ~TFilterRun();
    TFilterRun(const TFilterRun&) = delete;
    TFilterRun& operator=(const TFilterRun&) = delete;

    // Binds the rules to a directive: `names` are its field names, `field`
    // the name of the counted field. A name is found as TStringList::IndexOf
    // finds it; the counted field and cs-method, when the directive lacks
    // them, stand at position 255, as in the plain count.
    void Bind(const TStringList& names, std::string_view field);
    // The same for a later directive's names.
    void Bind(const TFieldLayout& names, std::string_view field);

    // The positions a line must be cut at, ascending, no repeats.
    const std::uint8_t* Positions() const noexcept { return positions_; }
    unsigned PositionCount() const noexcept { return positionCount_; }
    // Which of those positions holds the counted value.
    unsigned ValueSlot() const noexcept { return valueSlot_; }

    // Whether a line counts: fields[k] is the line's field at Positions()[k]
    // for k < present, and the line has no field at the positions after.
    // With every method counting, a line that begins with '#' (a header
    // line the log repeats) is no request and does not count.
    bool Accept(const std::string_view* fields, unsigned present);

    // The lines that met every rule but the time range, which could not be
    // tested: the directive has no date or time field, or the line's values
    // are not a date and time. They do not count.
    std::int64_t Untimed() const noexcept { return untimed_; }

private:
    struct Bound {
        TLineFilter::Op op;
        std::int16_t slot;     // -1: the directive has no such field
        std::int16_t pattern;  // index into patterns_, for Match and NotMatch
        std::string_view value; // for Equal and NotEqual
    };
    struct Pattern;

    template <class PositionOf> void BindBy(const PositionOf& positionOf, std::string_view field);
    bool Matches(std::size_t pattern, std::string_view text);
    bool TestsPass(const std::string_view* fields, unsigned present, bool regex);

    const TLineFilter& filter_;
    std::vector<std::unique_ptr<Pattern>> patterns_; // one per Match or NotMatch test
    std::vector<Bound> bound_;                        // equality tests first, then patterns
    std::uint8_t positions_[kMostPositions] = {};
    unsigned positionCount_ = 0;
    unsigned valueSlot_ = 0;
    int methodSlot_ = -1; // -1: every method counts
    int firstSlot_ = -1;  // field 0, when every method counts
    int dateSlot_ = -1;   // -1: no date or time in the directive
    int timeSlot_ = -1;
    std::int64_t untimed_ = 0;
};

} // namespace varnoki
