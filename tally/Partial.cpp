// SPDX-License-Identifier: MIT
#include "Partial.h"

#include <charconv>
#include <cstring>

namespace varnoki::tally {
namespace {

// Writes and reads a partial tally as text: a first line with the field and the rules, a line of
// count and value for each record, and an end line with the sum and the number of records. The
// escaping leaves no space or LF raw, so lines and tokens are cut before they are decoded, and
// each byte string has one spelling only. A TPartialReader is used in order: ReadHeader once, then
// Next until it gives 0. The sum and record count it keeps between calls are checked against the
// end line.
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kMagic = "varnoki-tally partial 1";
constexpr std::string_view kTotal = "total ";
constexpr std::string_view kValues = " values ";

// Space and LF are not plain because they part tokens and lines. The writer and DecodeInto share
// this test, and Next repeats its range in loops of its own, so a change here must be made there
// too.
bool IsPlain(unsigned char c) noexcept {
    return c >= 0x21 && c <= 0x7e && c != '\\';
}

int HexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1; // uppercase is not the TEXT of anything
}

// A number as the format writes it: decimal digits, no sign, no leading
// zero but in "0", at most kMostPartialCount. -1 when `text` is none.
std::int64_t NumberOf(std::string_view text) noexcept {
    // 2^53 is 9007199254740992, 16 digits, so nothing longer can pass; the limit also keeps n far
    // from overflow, and the bound can wait until the end.
    if (text.empty() || text.size() > 16 || (text.size() > 1 && text.front() == '0')) {
        return -1;
    }
    std::int64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        n = n * 10 + (c - '0');
    }
    return n <= kMostPartialCount ? n : -1;
}

constexpr std::size_t kNotText = static_cast<std::size_t>(-1);

// Decodes the TEXT `text` into `out`, which has room for text.size() bytes;
// returns the number of bytes, or kNotText when `text` is not the TEXT of
// any byte string.
std::size_t DecodeInto(std::string_view text, char* out) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (IsPlain(c)) {
            out[n++] = text[i];
            continue;
        }
        if (c != '\\' || i + 1 >= text.size()) {
            return kNotText;
        }
        if (text[i + 1] == '\\') {
            out[n++] = '\\';
            ++i;
            continue;
        }
        // The form takes the four bytes from i to i + 3, so the length is tested before the digits
        // are read. A bad first digit leaves lo at -1, and the one test below covers both.
        const int hi = i + 3 < text.size() && text[i + 1] == 'x' ? HexDigit(text[i + 2]) : -1;
        const int lo = hi >= 0 ? HexDigit(text[i + 3]) : -1;
        if (lo < 0) {
            return kNotText;
        }
        // A byte that is written as it is, or as "\\", has no \x form.
        const int byte = hi << 4 | lo;
        // So \x41 is refused for A and \x5c for a backslash, while \x20 is the one way to write a
        // space.
        if (IsPlain(static_cast<unsigned char>(byte)) || byte == '\\') {
            return kNotText;
        }
        out[n++] = static_cast<char>(byte);
        i += 3;
    }
    return n;
}

void AppendNumber(std::string& out, std::int64_t n) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, result.ptr);
}

// The rule names in the order the first line holds them; method and where
// may repeat.
constexpr std::string_view kRuleOrder[] = {"method", "where", "since", "until", "allow-missing"};

// The result is the place in kRuleOrder. ReadHeader tests for these numbers (0 method, 1 where, 2
// since, 3 until, 4 allow-missing), so the list, the 5 below and those tests must change together.
int RankOf(std::string_view name) noexcept {
    for (int k = 0; k < 5; ++k) {
        if (kRuleOrder[k] == name) {
            return k;
        }
    }
    return -1;
}

// "YYYY-MM-DDTHH:MM:SS" by its shape: digits and the marks in place.
bool IsWhenShape(std::string_view text) noexcept {
    constexpr std::string_view kShape = "0000-00-00T00:00:00";
    if (text.size() != kShape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '0' in kShape stands for any digit; each other mark must match itself.
        if (kShape[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

// Works on bytes, not code points, so a value need not be UTF-8: "a b" becomes a\x20b, and C3 A9
// becomes \xc3\xa9.
void AppendPartialText(std::string& out, std::string_view bytes) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsPlain(c)) {
            out.push_back(ch);
        } else if (c == '\\') {
            out.append("\\\\");
        } else {
            out.push_back('\\');
            out.push_back('x');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}

// Decoding never lengthens a text, so text.size() more bytes are room enough. `out` is then cut to
// what was written, or to its old size on failure. `text` must not point into `out`, which may
// move as it grows.
bool DecodePartialText(std::string_view text, std::string& out) {
    const std::size_t was = out.size();
    out.resize(was + text.size());
    const std::size_t size = DecodeInto(text, out.data() + was);
    out.resize(size == kNotText ? was : was + size);
    return size != kNotText;
}

std::string PartialRuleText(const std::pair<std::string, std::string>& rule) {
    std::string text = rule.first;
    if (rule.first != "allow-missing") {
        text.push_back('=');
        AppendPartialText(text, rule.second);
    }
    return text;
}

// Writes the rules in the order they come and checks nothing: for ReadHeader to take the line, the
// caller must give them by rank, with repeated names sorted by their written form.
std::string PartialHeaderLine(const PartialHeader& header) {
    std::string line(kMagic);
    line.append(" field=");
    AppendPartialText(line, header.field);
    for (const auto& rule : header.rules) {
        line.push_back(' ');
        line.append(PartialRuleText(rule));
    }
    line.push_back('\n');
    return line;
}

// A sum of 7 over 3 records gives "total 7 values 3". It cannot be mistaken for a record, which
// starts with a digit.
std::string PartialEndLine(std::int64_t total, std::int64_t values) {
    std::string line(kTotal);
    AppendNumber(line, total);
    line.append(kValues);
    AppendNumber(line, values);
    line.push_back('\n');
    return line;
}

// An empty value leaves nothing between the space and the LF, and Next reads that back as an empty
// value.
void AppendPartialRecord(std::string& out, std::string_view value, std::int64_t count) {
    AppendNumber(out, count);
    out.push_back(' ');
    AppendPartialText(out, value);
    out.push_back('\n');
}

void TPartialReader::Fail(const std::string& what) const {
    throw EPartialError("line " + std::to_string(line_) + ": " + what);
}

// Counts the line before looking for its end, so that Fail names the line at fault. The last line
// needs its LF too, which is how a file cut off within a line is noticed.
std::string_view TPartialReader::Line() {
    ++line_;
    const std::size_t left = bytes_.size() - pos_;
    const void* lf = left == 0 ? nullptr : std::memchr(bytes_.data() + pos_, '\n', left);
    if (lf == nullptr) {
        Fail(left == 0 ? "the partial tally ends early (truncated?)"
                       : "the line has no end (truncated?)");
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes_.data());
    const std::string_view line = bytes_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return line;
}

PartialHeader TPartialReader::ReadHeader() {
    if (header_) {
        throw std::logic_error("TPartialReader: the header read twice");
    }
    header_ = true;
    if (bytes_.empty()) {
        Fail("the file is empty");
    }
    // The byte after the magic is tested so that "partial 12" is not taken for version 1. A file
    // that stops right after the magic passes here and fails in Line() for want of an LF.
    if (!bytes_.starts_with(kMagic) ||
        (bytes_.size() > kMagic.size() && bytes_[kMagic.size()] != ' ' &&
         bytes_[kMagic.size()] != '\n')) {
        ++line_;
        Fail(bytes_.starts_with("varnoki-tally partial ")
                 ? "a partial tally of another version than 1"
                 : "not a partial tally of varnoki-tally");
    }
    std::string_view line = Line();
    line.remove_prefix(kMagic.size());
    PartialHeader header;
    bool field = false;
    int rank = -1; // of the last rule read; -1 before the first
    std::string_view previous;
    std::string value;
    while (!line.empty()) {
        // Every token is preceded by one space.
        if (line.front() != ' ' || line.size() == 1 || line[1] == ' ') {
            Fail("the first line is not space-separated tokens");
        }
        line.remove_prefix(1);
        const std::size_t space = line.find(' ');
        const std::string_view token = line.substr(0, space);
        line.remove_prefix(token.size());
        const std::size_t eq = token.find('=');
        const std::string_view name = token.substr(0, eq);
        value.clear();
        if (eq != std::string_view::npos && !DecodePartialText(token.substr(eq + 1), value)) {
            Fail("the first line's " + std::string(name.substr(0, 40)) + " is not well written");
        }
        if (!field) {
            if (name != "field" || eq == std::string_view::npos) {
                Fail("the first line does not name the field first");
            }
            header.field = value;
            field = true;
            continue;
        }
        const int r = RankOf(name);
        if (r < 0) {
            Fail("the first line has an unknown rule " + std::string(name.substr(0, 40)));
        }
        if ((r == 4) != (eq == std::string_view::npos)) {
            Fail("the first line's " + std::string(name) +
                 (r == 4 ? " takes no value" : " has no value"));
        }
        if (rank < 0 && r != 0) {
            Fail("the first line names no method before its other rules");
        }
        // Ranks may not fall, and only method and where may repeat, each token then greater than
        // the one before, which shuts out duplicates as well: method=GET method=POST passes, the
        // reverse does not. Tokens are compared as written, not decoded.
        if (r < rank || (r == rank && (r > 1 || token <= previous))) {
            Fail("the first line's rules are not in the order of the format");
        }
        // Both tests are needed: in "method=* method=GET" the star is in `previous`, in "method=!
        // method=*" it is in `value`.
        if (r == 0 && rank == 0 && (value == "*" || previous == "method=*")) {
            Fail("the first line's method=* is not the only method");
        }
        if (r == 0 && value.empty()) {
            Fail("the first line's method is empty");
        }
        if ((r == 2 || r == 3) && !IsWhenShape(value)) {
            Fail("the first line's " + std::string(name) + " is not YYYY-MM-DDTHH:MM:SS");
        }
        rank = r;
        previous = token;
        header.rules.emplace_back(std::string(name), value);
    }
    if (!field) {
        Fail("the first line does not name the field");
    }
    if (rank < 0) {
        Fail("the first line names no method");
    }
    return header;
}

// Gives the number of records filled in; with `most` above 0, a result of 0 means that the end
// line was read and agreed. The values point into bytes_ or scratch_, and the next call clears
// scratch_, so a caller that keeps them longer must copy. A fault throws even if the batch already
// holds good records.
std::size_t TPartialReader::Next(std::string_view* values, std::int64_t* counts,
                                 std::size_t most) {
    if (!header_) {
        throw std::logic_error("TPartialReader: records read before the header");
    }
    scratch_.clear();
    std::size_t n = 0;
    const char* const end = bytes_.data() + bytes_.size();
    while (n < most && !ended_) {
        // The common line first, in one pass: a count without a leading
        // zero, a space, plain bytes and the LF. Anything else (the last
        // line, escapes, faults) takes the careful way below.
        {
            const char* p = bytes_.data() + pos_;
            std::int64_t count = 0;
            const char* digits = p;
            // A seventeenth digit stops the loop and is not the space wanted next, so such a line
            // goes the careful way and is refused there.
            while (p < end && *p >= '0' && *p <= '9' && p - digits < 16) {
                count = count * 10 + (*p - '0');
                ++p;
            }
            // The count is compared with the room left instead of being added first, so sum_ never
            // passes the bound. A count that fails is left to the code below, which words the
            // error.
            if (p > digits && *digits != '0' && p < end && *p == ' ' && count <= kMostPartialCount &&
                count <= kMostPartialCount - sum_) {
                const char* text = ++p;
                bool plain = true;
                while (p < end && *p != '\n') {
                    const auto u = static_cast<unsigned char>(*p);
                    plain &= u >= 0x21 && u <= 0x7e && u != '\\';
                    ++p;
                }
                if (plain && p < end) {
                    values[n] = std::string_view(text, static_cast<std::size_t>(p - text));
                    counts[n] = count;
                    ++n;
                    // The reader's state changes only from here on: a line given up earlier leaves
                    // pos_ and line_ at its start, and Line() below reads it afresh.
                    sum_ += count;
                    ++records_;
                    ++line_;
                    pos_ = static_cast<std::size_t>(p + 1 - bytes_.data());
                    continue;
                }
            }
        }
        const std::size_t lineStart = pos_;
        const std::int64_t lineNumber = line_;
        std::string_view line = Line();
        if (line.starts_with(kTotal)) {
            line.remove_prefix(kTotal.size());
            // "7 values 3" is what is left of the example "total 7 values 3": cut is 1, and the
            // numbers are 7 and 3.
            const std::size_t cut = line.find(kValues);
            const std::int64_t total =
                cut == std::string_view::npos ? -1 : NumberOf(line.substr(0, cut));
            const std::int64_t values =
                cut == std::string_view::npos ? -1 : NumberOf(line.substr(cut + kValues.size()));
            if (total < 0 || values < 0) {
                Fail("the last line is not \"total TOTAL values N\"");
            }
            if (total != sum_) {
                Fail("the total " + std::to_string(total) + " is not the sum of the counts, " +
                     std::to_string(sum_));
            }
            if (values != records_) {
                Fail("the last line says " + std::to_string(values) + " values, not " +
                     std::to_string(records_));
            }
            // Nothing may follow, so two partials put one after the other in a file are refused.
            if (pos_ != bytes_.size()) {
                ++line_;
                Fail("something follows the last line");
            }
            ended_ = true;
            break;
        }
        const std::size_t space = line.find(' ');
        const std::int64_t count =
            space == std::string_view::npos ? -1 : NumberOf(line.substr(0, space));
        if (count < 1) {
            Fail("not \"COUNT VALUE\" with a COUNT from 1 to 2^53, nor the last line");
        }
        if (count > kMostPartialCount - sum_) {
            Fail("the counts add up to more than 2^53");
        }
        std::string_view text = line.substr(space + 1);
        if (text.find('\\') != std::string_view::npos) {
            // Decoded into the scratch buffer, which must not move while
            // the batch's views point into it: a batch that would need more
            // than it holds ends before this record.
            if (scratch_.size() + text.size() > scratch_.capacity()) {
                // Earlier records of the batch may point into scratch_, so this one is put back by
                // undoing what Line() moved. The next call meets it with scratch_ cleared and n at
                // 0, and can make room; hence a batch may be shorter than `most` before the end.
                if (n > 0) {
                    pos_ = lineStart;
                    line_ = lineNumber;
                    break;
                }
                // With n at 0 no view of this batch exists, so the buffer may move. The floor of
                // 65536 bytes lets many short values share one batch.
                scratch_.reserve(std::max<std::size_t>(text.size(), 1 << 16));
            }
            const std::size_t at = scratch_.size();
            scratch_.resize(at + text.size()); // within the capacity: nothing moves
            const std::size_t size = DecodeInto(text, scratch_.data() + at);
            if (size == kNotText) {
                Fail("the value is not well written");
            }
            scratch_.resize(at + size);
            text = std::string_view(scratch_.data() + at, size);
        } else {
            // One test over all the bytes, without a branch per byte.
            bool bad = false;
            for (const char c : text) {
                const auto u = static_cast<unsigned char>(c);
                bad |= u < 0x21 || u > 0x7e;
            }
            if (bad) {
                Fail("the value is not well written");
            }
        }
        sum_ += count;
        ++records_;
        values[n] = text;
        counts[n] = count;
        ++n;
    }
    return n;
}

} // namespace varnoki::tally
