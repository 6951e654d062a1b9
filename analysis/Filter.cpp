// SPDX-License-Identifier: MIT
#include "Filter.h"

#include "source/Memory.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace varnoki {
namespace {

// Decides which log lines count. TLineFilter gathers methods, field tests and a time range from
// option text, checking each as it comes; the add calls that can fail return an error message, or
// an empty string on success. TFilterRun compiles the patterns, Bind turns field names into slots
// of a sorted position list, and Accept judges one line's fields by those slots, so Bind has to
// come before Accept. Dates and times become integers that sort in time order. Rules writes the
// same filter out in a fixed order.
constexpr std::string_view kMethodName = "cs-method";
constexpr std::string_view kGet = "GET";
constexpr std::string_view kDateName = "date";
constexpr std::string_view kTimeName = "time";

// Patterns work on bytes: Latin-1 makes every byte one character, so "."
// matches any byte and a UTF-8 character in a pattern matches its bytes.
re2::RE2::Options PatternOptions() {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    // A bad pattern is reported through error() by the caller, so RE2 need not log it as well.
    options.set_log_errors(false);
    return options;
}

// The value of `n` decimal digits at text[at], or -1.
int DigitsAt(std::string_view text, std::size_t at, std::size_t n) noexcept {
    // Too short a text gives -1 like a non-digit does, so callers need only one range check.
    if (at + n > text.size()) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// `month` must be 1 to 12, as it indexes the table. Century years are leap only when divisible by
// 400: 2000 has a February 29, 1900 has not.
int DaysIn(int year, int month) noexcept {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// YYYY-MM-DD as YYYYMMDD, or -1.
std::int64_t DateOf(std::string_view text) noexcept {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return -1;
    }
    const int y = DigitsAt(text, 0, 4);
    const int m = DigitsAt(text, 5, 2);
    const int d = DigitsAt(text, 8, 2);
    // The month is checked before DaysIn is called, which would otherwise read outside its table.
    // A -1 from DigitsAt fails the same comparisons.
    if (y < 0 || m < 1 || m > 12 || d < 1 || d > DaysIn(y, m)) {
        return -1;
    }
    // 2024-02-29 becomes (2024 * 100 + 2) * 100 + 29 = 20240229, so comparing two results as
    // numbers compares the dates.
    return (std::int64_t{y} * 100 + m) * 100 + d;
}

// HH:MM or HH:MM:SS (at the start of `text`, which holds `size` bytes of
// it) as hhmmss, or -1.
std::int64_t ClockOf(std::string_view text, bool seconds) noexcept {
    if (text.size() < 5 || text[2] != ':' || (seconds && (text.size() < 8 || text[5] != ':'))) {
        return -1;
    }
    const int h = DigitsAt(text, 0, 2);
    const int m = DigitsAt(text, 3, 2);
    const int s = seconds ? DigitsAt(text, 6, 2) : 0;
    // Second 60 is let through, since a leap second is written that way.
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60) {
        return -1;
    }
    return (std::int64_t{h} * 100 + m) * 100 + s;
}

// Turns a YYYYMMDDhhmmss key back into text by cutting out digit pairs: 20240229130500 gives
// 2024-02-29T13:05:00. ParseWhen accepts this form again.
std::string WhenText(std::int64_t key) {
    char text[20];
    const auto part = [&](int at, std::int64_t value, int n) {
        // Digits are written from the right, so short values keep their leading zeros: 5 in two
        // places is 05.
        for (int k = n - 1; k >= 0; --k) {
            text[at + k] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    part(0, key / 10000000000, 4);
    text[4] = '-';
    part(5, key / 100000000 % 100, 2);
    text[7] = '-';
    part(8, key / 1000000 % 100, 2);
    text[10] = 'T';
    part(11, key / 10000 % 100, 2);
    text[13] = ':';
    part(14, key / 100 % 100, 2);
    text[16] = ':';
    part(17, key % 100, 2);
    return std::string(text, 19);
}

std::string_view OpText(TLineFilter::Op op) noexcept {
    switch (op) {
    case TLineFilter::Op::Equal:
        return "=";
    case TLineFilter::Op::NotEqual:
        return "!=";
    case TLineFilter::Op::Match:
        return "~";
    case TLineFilter::Op::NotMatch:
        return "!~";
    }
    return "";
}

bool IsPattern(TLineFilter::Op op) noexcept {
    return op == TLineFilter::Op::Match || op == TLineFilter::Op::NotMatch;
}

// Keeps the low eight bits: 3 stays 3, and -1 becomes 255, a position that lines with fewer fields
// do not reach.
std::uint8_t FieldIndexOf(std::int64_t position) noexcept {
    return static_cast<std::uint8_t>(position & 0xFF);
}

// A quick hash of a value for the memo of pattern results. Not keyed: two
// values that share a slot only evict each other, and the worst a log can
// do that way is to have every value matched, which takes linear time.
std::uint64_t MemoHash(std::string_view text) noexcept {
    // The size goes into the seed because the tail below is padded with zeros: without it, "a" and
    // "a" followed by a zero byte would hash alike.
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ text.size();
    const char* p = text.data();
    std::size_t n = text.size();
    while (n >= 8) {
        std::uint64_t w;
        // Copying avoids an unaligned read, as `p` may point anywhere in a line.
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBULL;
    return h ^ (h >> 29);
}

} // namespace

TLineFilter::TLineFilter() = default;
TLineFilter::~TLineFilter() = default;

std::string TLineFilter::AddMethod(std::string_view method) {
    if (method.empty()) {
        return "--method needs a method name (or * for every method)";
    }
    // Names already added stay in methods_ but no longer matter: anyMethod_ is looked at first in
    // Rules, BindBy and Accept.
    if (method == "*") {
        anyMethod_ = true;
        return {};
    }
    // Inserting at the lower bound keeps methods_ sorted and free of duplicates, so Rules lists
    // them alike whatever order they were given in.
    const auto at = std::lower_bound(methods_.begin(), methods_.end(), method);
    if (at == methods_.end() || *at != method) {
        methods_.insert(at, std::string(method));
    }
    return {};
}

// Splits at the first operator, so the value may hold more of them: "uri=/a?x=1" tests field "uri"
// against "/a?x=1". A "!" not followed by "=" or "~" counts as part of the field name.
std::string TLineFilter::AddWhere(std::string_view argument) {
    std::size_t at = 0;
    for (; at < argument.size(); ++at) {
        const char c = argument[at];
        if (c == '=' || c == '~' ||
            (c == '!' && at + 1 < argument.size() &&
             (argument[at + 1] == '=' || argument[at + 1] == '~'))) {
            break;
        }
    }
    if (at == argument.size()) {
        return "--where needs FIELD=VALUE, FIELD!=VALUE, FIELD~REGEX or FIELD!~REGEX";
    }
    if (at == 0) {
        return "--where needs a field name before its operator";
    }
    Test test;
    test.field.assign(argument.substr(0, at));
    std::size_t opSize = 1;
    switch (argument[at]) {
    case '=':
        test.op = Op::Equal;
        break;
    case '~':
        test.op = Op::Match;
        break;
    default:
        // Only "!" reaches this case, and the scan stopped there only after seeing a character
        // behind it, so at + 1 is in range.
        test.op = argument[at + 1] == '=' ? Op::NotEqual : Op::NotMatch;
        opSize = 2;
    }
    test.operand.assign(argument.substr(at + opSize));
    if (IsPattern(test.op)) {
        // Compiled here only to report a bad pattern early; each TFilterRun compiles its own copy
        // from the operand.
        const re2::RE2 pattern(test.operand, PatternOptions());
        if (!pattern.ok()) {
            return "--where: bad regular expression: " + pattern.error();
        }
    }
    tests_.push_back(std::move(test));
    return {};
}

std::string TLineFilter::AddSince(std::string_view when) {
    const std::optional<std::int64_t> key = ParseWhen(when);
    if (!key) {
        return "--since needs YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS (a valid "
               "date and time)";
    }
    // Repeated limits narrow the range: the latest --since holds here, and the earliest --until in
    // AddUntil.
    since_ = since_ ? std::max(*since_, *key) : *key;
    return {};
}

// The limit itself is outside the range, as Accept rejects times equal to it. A bare date means
// its midnight, so 2024-03-01 leaves out all of that day.
std::string TLineFilter::AddUntil(std::string_view when) {
    const std::optional<std::int64_t> key = ParseWhen(when);
    if (!key) {
        return "--until needs YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS (a valid "
               "date and time)";
    }
    until_ = until_ ? std::min(*until_, *key) : *key;
    return {};
}

void TLineFilter::ExcludeBots() {
    // A line without the user agent field passes, since NotMatch holds for an absent field.
    tests_.push_back(Test{std::string(kUserAgent), Op::NotMatch, std::string(kBotPattern)});
}

// True when only the default rule applies. Naming GET explicitly counts as the default, but any
// test or time limit does not.
bool TLineFilter::IsPlainGet() const noexcept {
    return !anyMethod_ && (methods_.empty() || (methods_.size() == 1 && methods_[0] == kGet)) &&
           tests_.empty() && !HasTimeRange();
}

// Equivalent filters should give equal lists: methods are already sorted, ASCII letters in field
// names are lowered, and the tests are sorted with repeats dropped. Operands keep their case.
std::vector<std::pair<std::string, std::string>> TLineFilter::Rules() const {
    std::vector<std::pair<std::string, std::string>> rules;
    if (anyMethod_) {
        rules.emplace_back("method", "*");
    } else if (methods_.empty()) {
        rules.emplace_back("method", std::string(kGet));
    } else {
        for (const std::string& method : methods_) {
            rules.emplace_back("method", method);
        }
    }
    std::vector<std::string> where;
    for (const Test& test : tests_) {
        std::string text = test.field;
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        text.append(OpText(test.op));
        text.append(test.operand);
        where.push_back(std::move(text));
    }
    std::sort(where.begin(), where.end());
    where.erase(std::unique(where.begin(), where.end()), where.end());
    for (std::string& text : where) {
        rules.emplace_back("where", std::move(text));
    }
    if (since_) {
        rules.emplace_back("since", WhenText(*since_));
    }
    if (until_) {
        rules.emplace_back("until", WhenText(*until_));
    }
    return rules;
}

std::optional<std::int64_t> TLineFilter::ParseWhen(std::string_view when) noexcept {
    // substr also takes a shorter text, and DateOf then refuses it for its length. Past this check
    // `when` has at least 10 bytes, so the reads at 10 and 11 stay in range.
    const std::int64_t date = DateOf(when.substr(0, 10));
    if (date < 0) {
        return std::nullopt;
    }
    if (when.size() == 10) {
        return date * 1000000;
    }
    if (when[10] != ' ' && when[10] != 'T') {
        return std::nullopt;
    }
    const std::string_view clock = when.substr(11);
    if (clock.size() != 5 && clock.size() != 8) {
        return std::nullopt;
    }
    const std::int64_t time = ClockOf(clock, clock.size() == 8);
    if (time < 0) {
        return std::nullopt;
    }
    // The date moves up six digits to make room for hhmmss: 20240229 and 130500 give
    // 20240229130500.
    return date * 1000000 + time;
}

std::optional<std::int64_t> TLineFilter::ParseLogTime(std::string_view date,
                                                      std::string_view time) noexcept {
    const std::int64_t day = DateOf(date);
    if (day < 0) {
        return std::nullopt;
    }
    // The length decides the form: 5 bytes are HH:MM, 8 are HH:MM:SS, and 10 or more need a point
    // and digits after the seconds.
    bool seconds = time.size() >= 8;
    if (time.size() != 5 && time.size() != 8) {
        // HH:MM:SS.F...: the fraction is digits after a point.
        if (time.size() < 10 || time[8] != '.') {
            return std::nullopt;
        }
        for (std::size_t i = 9; i < time.size(); ++i) {
            if (time[i] < '0' || time[i] > '9') {
                return std::nullopt;
            }
        }
    }
    // The fraction is cut off, not rounded: 12:34:56.789 counts as 123456.
    const std::int64_t clock = ClockOf(time.substr(0, seconds ? 8 : 5), seconds);
    if (clock < 0) {
        return std::nullopt;
    }
    return day * 1000000 + clock;
}

// A compiled pattern of one thread and a memo of its results: values repeat
// (a log's user agents are a few thousand strings), and a look-up in the
// memo costs a fraction of a match.
struct TFilterRun::Pattern {
    // Must stay a power of two, because Matches masks the hash with kSlots - 1 to pick a slot.
    static constexpr std::size_t kSlots = 2048;
    // Longest value kept. A slot's 8 + 4 + 1 + 1 + 240 bytes round up to 256 with 8-byte
    // alignment, so a full memo takes 512 KiB for each pattern.
    static constexpr std::size_t kBytes = 240;
    struct Slot {
        std::uint64_t hash;
        std::uint32_t size;
        std::uint8_t used;
        std::uint8_t result;
        char bytes[kBytes];
    };

    re2::RE2 re;
    memory::Vector<Slot> memo; // allocated at the first match

    explicit Pattern(const std::string& text) : re(text, PatternOptions()) {}

    // Changes the memo even when only asking, so one Pattern must not be shared between threads
    // without a lock.
    bool Matches(std::string_view text) {
        // Too long for a slot, so it is matched afresh each time.
        if (text.size() > kBytes) {
            return re2::RE2::PartialMatch(text, re);
        }
        if (memo.empty()) {
            memo.resize(kSlots);
        }
        const std::uint64_t h = MemoHash(text);
        Slot& slot = memo[h & (kSlots - 1)];
        // The bytes are compared too, so two values with equal hashes cannot get each other's
        // result. `used` is read before anything is stored, so new slots must start with it at 0.
        if (slot.used != 0 && slot.hash == h && slot.size == text.size() &&
            std::memcmp(slot.bytes, text.data(), text.size()) == 0) {
            return slot.result != 0;
        }
        const bool result = re2::RE2::PartialMatch(text, re);
        slot.hash = h;
        slot.size = static_cast<std::uint32_t>(text.size());
        slot.used = 1;
        slot.result = result ? 1 : 0;
        if (!text.empty()) {
            std::memcpy(slot.bytes, text.data(), text.size());
        }
        return result;
    }
};

TFilterRun::TFilterRun(const TLineFilter& filter) : filter_(filter) {
    for (const TLineFilter::Test& test : filter_.tests_) {
        if (IsPattern(test.op)) {
            // patterns_ holds only the pattern tests, in the order of tests_; BindBy numbers them
            // by the same rule.
            patterns_.push_back(std::make_unique<Pattern>(test.operand));
            // AddWhere has already refused bad patterns, but ExcludeBots adds its own without
            // compiling it.
            if (!patterns_.back()->re.ok()) {
                throw std::logic_error("TFilterRun: a pattern that does not compile");
            }
        }
    }
}

TFilterRun::~TFilterRun() = default;

void TFilterRun::Bind(const TStringList& names, std::string_view field) {
    BindBy([&names](std::string_view name) { return names.IndexOf(name); }, field);
}

void TFilterRun::Bind(const TFieldLayout& names, std::string_view field) {
    // Widened so that both overloads hand BindBy the same type of position.
    BindBy([&names](std::string_view name) { return std::int64_t{names.PositionOf(name)}; },
           field);
}

template <class PositionOf> void TFilterRun::BindBy(const PositionOf& positionOf,
                                                     std::string_view field) {
    // Every position asked for, then sorted into the slots.
    std::vector<int> wanted;
    const int value = FieldIndexOf(positionOf(field));
    wanted.push_back(value);
    int method = -1;
    if (!filter_.anyMethod_) {
        method = FieldIndexOf(positionOf(kMethodName));
        wanted.push_back(method);
    } else {
        // Every method counts, so the line's first field tells a header
        // line (#Software:, #Date:, ...) from a request.
        wanted.push_back(0);
    }
    int date = -1;
    int time = -1;
    if (filter_.HasTimeRange()) {
        // The position is not cut to a byte here, so an absent field still shows as negative. With
        // either field absent, no line has a time and Accept refuses them all.
        const std::int64_t d = positionOf(kDateName);
        const std::int64_t t = positionOf(kTimeName);
        if (d >= 0 && t >= 0) {
            date = static_cast<int>(d);
            time = static_cast<int>(t);
            wanted.push_back(date);
            wanted.push_back(time);
        }
    }
    std::vector<int> tested;
    for (const TLineFilter::Test& test : filter_.tests_) {
        const std::int64_t at = positionOf(test.field);
        // -1 marks a field that cannot be read. Equal and Match then fail on every line, while
        // NotEqual and NotMatch hold.
        tested.push_back(at >= 0 && at < 256 ? static_cast<int>(at) : -1);
        if (tested.back() >= 0) {
            wanted.push_back(tested.back());
        }
    }
    std::sort(wanted.begin(), wanted.end());
    // Fields used twice share a slot: value at 7, method at 3 and a test on 7 give {3, 7}, with
    // slots 1, 0 and 1. Ascending order matters, because Accept treats a slot as filled when it is
    // below `present`.
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    positionCount_ = static_cast<unsigned>(wanted.size());
    for (unsigned k = 0; k < positionCount_; ++k) {
        positions_[k] = static_cast<std::uint8_t>(wanted[k]);
    }
    // Only valid for a position that was put into `wanted`; for another, the lower bound would
    // name some other field's slot.
    const auto slotOf = [&](int position) {
        return static_cast<int>(std::lower_bound(wanted.begin(), wanted.end(), position) -
                                wanted.begin());
    };
    valueSlot_ = static_cast<unsigned>(slotOf(value));
    // Exactly one of methodSlot_ and firstSlot_ is set, and Accept picks its check by that.
    methodSlot_ = method >= 0 ? slotOf(method) : -1;
    firstSlot_ = method >= 0 ? -1 : slotOf(0);
    dateSlot_ = date >= 0 ? slotOf(date) : -1;
    timeSlot_ = time >= 0 ? slotOf(time) : -1;
    bound_.clear();
    for (int pass = 0; pass < 2; ++pass) {
        // Equality tests first: they are cheap and often decide.
        std::int16_t next = 0;
        for (std::size_t i = 0; i < filter_.tests_.size(); ++i) {
            const TLineFilter::Test& test = filter_.tests_[i];
            const bool isPattern = IsPattern(test.op);
            // Counted in both passes, also for tests the pass skips, so the number matches
            // patterns_. With a=1, b~x, c!=2, d!~y the bound order is a, c, b, d, and b and d keep
            // patterns 0 and 1.
            const std::int16_t index = isPattern ? next++ : -1;
            if (isPattern != (pass == 1)) {
                continue;
            }
            const auto slot = static_cast<std::int16_t>(tested[i] >= 0 ? slotOf(tested[i]) : -1);
            bound_.push_back(Bound{test.op, slot, index, test.operand});
        }
    }
}

bool TFilterRun::Matches(std::size_t pattern, std::string_view text) {
    return patterns_[pattern]->Matches(text);
}

// Checks only the pattern tests or only the others, as `regex` says, and stops at the first that
// fails. No tests of that kind means a pass.
bool TFilterRun::TestsPass(const std::string_view* fields, unsigned present, bool regex) {
    for (const Bound& test : bound_) {
        if (IsPattern(test.op) != regex) {
            continue;
        }
        // False both for a field the log does not name and for a line too short to reach it.
        const bool has = test.slot >= 0 && static_cast<unsigned>(test.slot) < present;
        bool holds = false;
        switch (test.op) {
        case TLineFilter::Op::Equal:
            holds = has && fields[test.slot] == test.value;
            break;
        case TLineFilter::Op::NotEqual:
            holds = !has || fields[test.slot] != test.value;
            break;
        case TLineFilter::Op::Match:
            holds = has && Matches(static_cast<std::size_t>(test.pattern), fields[test.slot]);
            break;
        case TLineFilter::Op::NotMatch:
            holds = !has || !Matches(static_cast<std::size_t>(test.pattern), fields[test.slot]);
            break;
        }
        if (!holds) {
            return false;
        }
    }
    return true;
}

// Runs the cheap checks first and the patterns last. `fields` follows the order of positions_, and
// only its first `present` entries may be read.
bool TFilterRun::Accept(const std::string_view* fields, unsigned present) {
    if (valueSlot_ >= present) {
        return false;
    }
    if (firstSlot_ >= 0 && !fields[firstSlot_].empty() && fields[firstSlot_].front() == '#') {
        return false; // a header line, not a request of any method
    }
    if (methodSlot_ >= 0) {
        if (static_cast<unsigned>(methodSlot_) >= present) {
            return false;
        }
        const std::string_view method = fields[methodSlot_];
        // No method named means GET alone; the comparison is exact, so "get" is refused.
        if (filter_.methods_.empty()) {
            if (method != kGet) {
                return false;
            }
        } else if (std::find(filter_.methods_.begin(), filter_.methods_.end(), method) ==
                   filter_.methods_.end()) {
            return false;
        }
    }
    if (!TestsPass(fields, present, false)) {
        return false;
    }
    if (filter_.HasTimeRange()) {
        std::optional<std::int64_t> when;
        // BindBy sets dateSlot_ and timeSlot_ together, so testing one for -1 covers both.
        if (dateSlot_ >= 0 && static_cast<unsigned>(dateSlot_) < present &&
            static_cast<unsigned>(timeSlot_) < present) {
            when = TLineFilter::ParseLogTime(fields[dateSlot_], fields[timeSlot_]);
        }
        if (!when) {
            // untimed_ counts only lines that pass all the other tests, so the patterns have to
            // run here before the line is refused.
            if (TestsPass(fields, present, true)) {
                ++untimed_;
            }
            return false;
        }
        // The range includes `since_` and excludes `until_`, so two ranges that meet at one time
        // never both take a line.
        if ((filter_.since_ && *when < *filter_.since_) ||
            (filter_.until_ && *when >= *filter_.until_)) {
            return false;
        }
    }
    return TestsPass(fields, present, true);
}

} // namespace varnoki
