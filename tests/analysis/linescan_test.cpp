// SPDX-License-Identifier: MIT
// The two block-at-a-time loops of the line scan, the line index and the
// field walk, must give what a plain byte-by-byte reading gives, call for
// call and offset for offset: the same lines, the same fields, the same place
// of the NUL, whichever masks (the loose one of the space, the exact one of
// other separators) and whichever block boundaries are involved.
#include "scan/LineScan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace linescan = varnoki::linescan;

// The bytes in a heap block of exactly their size, so that a read past the
// end is a fault under AddressSanitizer.
class Exact {
public:
    explicit Exact(const std::string& s) : size_(s.size()), bytes_(new char[s.size()]) {
        std::memcpy(bytes_.get(), s.data(), s.size());
    }
    const char* begin() const { return bytes_.get(); }
    const char* end() const { return bytes_.get() + size_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

// One call of the walk's callback, as offsets into the text, and where the
// walk stopped.
struct Walk {
    std::vector<std::tuple<long, long, long, long>> calls;
    long stop = 0;
    bool operator==(const Walk&) const = default;
};

struct Fields {
    unsigned a;
    unsigned b;
};

template <bool kStopAtNul> Walk WalkAt(const Exact& text, char separator, Fields f) {
    Walk w;
    const char* base = text.begin();
    const char* stop = linescan::FieldsOfLines<kStopAtNul>(
        text.begin(), text.end(), separator, f.a, f.b,
        [&](const char* as, const char* ae, const char* bs, const char* be) {
            w.calls.emplace_back(as - base, ae - base, bs - base, be - base);
        });
    w.stop = stop - base;
    return w;
}

// The walk the plain way: cut the text into lines (CR LF, CR, LF), each line
// into fields at every separator, one byte at a time. With kStopAtNul a NUL
// ends the text and the line in progress, even an empty one; a last line
// without a break counts when it is not empty.
template <bool kStopAtNul> Walk ReferenceWalk(const std::string& s, char separator, Fields f) {
    Walk w;
    std::vector<std::pair<long, long>> fields;
    long fieldStart = 0;
    const auto endLine = [&](long at) {
        fields.emplace_back(fieldStart, at);
        if (fields.size() > f.b) {
            w.calls.emplace_back(fields[f.a].first, fields[f.a].second, fields[f.b].first,
                                 fields[f.b].second);
        }
        fields.clear();
    };
    const long n = static_cast<long>(s.size());
    long lineStart = 0;
    for (long i = 0; i < n; ++i) {
        const char c = s[static_cast<std::size_t>(i)];
        if (kStopAtNul && c == '\0') {
            endLine(i);
            w.stop = i;
            return w;
        }
        if (c == '\r' || c == '\n') {
            endLine(i);
            if (c == '\r' && i + 1 < n && s[static_cast<std::size_t>(i) + 1] == '\n') {
                ++i;
            }
            lineStart = fieldStart = i + 1;
        } else if (c == separator) {
            fields.emplace_back(fieldStart, i);
            fieldStart = i + 1;
        }
    }
    if (lineStart < n) {
        endLine(n);
    }
    w.stop = n;
    return w;
}

using Index = linescan::RangeIndex<std::vector<std::size_t>>;

Index IndexAt(const Exact& text, std::size_t from, std::size_t to, std::int64_t stride) {
    Index out;
    linescan::IndexRange(text.begin(), from, to, text.size(), stride, out);
    return out;
}

// The line starts of [from, to) the plain way: 0 when the range begins the
// text, and the byte after every break that ends in the range, up to the
// range's first NUL.
Index ReferenceIndex(const std::string& s, std::size_t from, std::size_t to, std::int64_t stride) {
    Index out;
    const auto begin = [&](std::size_t at) {
        if (out.lines % stride == 0) {
            out.marks.push_back(at);
        }
        ++out.lines;
        out.lastStart = at;
    };
    if (from == 0 && to > 0 && s[0] != '\0') {
        begin(0);
    }
    for (std::size_t i = from; i < to; ++i) {
        if (s[i] == '\0') {
            out.nul = i;
            break;
        }
        const bool ends = s[i] == '\n' || (s[i] == '\r' && !(i + 1 < s.size() && s[i + 1] == '\n'));
        if (ends && i + 1 < s.size()) {
            begin(i + 1);
        }
    }
    return out;
}

bool SameIndex(const Index& x, const Index& y) {
    return x.marks == y.marks && x.lines == y.lines && x.lastStart == y.lastStart && x.nul == y.nul;
}

// Bytes with C escapes, so that a failure shows where the breaks are.
std::string Visible(const std::string& s) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) {
            static const char* const hex = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The texts the loops must read as the reference does. Each is made here, small, with the
// fault it would show in plain sight.
std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    const std::string fields = "GET /a/b.htm 200 10.0.0.1 x=1&y=2 - ";
    const auto filler = [&](std::size_t n) {
        std::string s;
        while (s.size() < n) {
            s += fields;
        }
        s.resize(n);
        return s;
    };
    // Every kind of break at every offset of three blocks, so that CR LF
    // straddles a block boundary, ends a block and begins one.
    for (const std::string brk : {"\n", "\r", "\r\n", "\n\r", "\r\r\n", "\n\n"}) {
        for (std::size_t at = 0; at <= 3 * linescan::kBlock; ++at) {
            texts.push_back(filler(at) + brk + filler(150));
            texts.push_back(filler(at) + brk); // the break ends the text
        }
    }
    // Bytes below 14 that are no break, inside fields, at every offset: the
    // loose compare finds them and the walk must pass over them.
    for (const char low : {'\t', '\x01', '\x0b', '\x0c', '\x0e'}) {
        for (std::size_t at = 0; at < 2 * linescan::kBlock; ++at) {
            std::string s = filler(140) + "\r\n" + filler(60);
            s[at] = low;
            texts.push_back(s);
        }
    }
    // Every length up to four blocks: the last partial block of each size.
    for (std::size_t n = 0; n <= 4 * linescan::kBlock + 1; ++n) {
        std::string s = filler(n);
        for (std::size_t i = 37; i < n; i += 41) {
            s[i] = '\n';
        }
        texts.push_back(s);
    }
    // Lines of several blocks each, with many fields and with few.
    texts.push_back(filler(700) + "\r\n" + filler(1000) + "\n" + filler(333));
    texts.push_back(std::string(500, 'x') + " " + std::string(400, 'y') + "\r\n" +
                    std::string(300, ' '));
    // Dense breaks and separators, seeded so that a failure repeats.
    std::mt19937 rng(1234);
    const char alphabet[] = {'a', ' ', '\r', '\n', ',', '\t', '\x01', '\x80', 'b', ' '};
    for (int k = 0; k < 300; ++k) {
        std::string s(rng() % 300, 'a');
        for (char& c : s) {
            c = alphabet[rng() % sizeof alphabet];
        }
        texts.push_back(s);
    }
    return texts;
}

// All texts of up to five bytes over a small alphabet, NUL included.
std::vector<std::string> ShortTexts() {
    const char alphabet[] = {'a', ' ', '\r', '\n', '\0', '\x01'};
    std::vector<std::string> texts{""};
    for (std::size_t from = 0, len = 1; len <= 5; ++len) {
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const char c : alphabet) {
                texts.push_back(texts[i] + c);
            }
        }
        from = to;
    }
    return texts;
}

// The field pairs the count asks for: the same field twice, the first one,
// the last one an 8-bit index can name, and fields most lines lack.
const Fields kFields[] = {{0, 0}, {0, 1}, {1, 3}, {2, 2}, {0, 255}, {3, 255}, {255, 255}, {5, 9}};

// The space (the loose break mask), TAB and a byte below 14 (the exact one),
// and printable and high bytes.
const char kSeparators[] = {' ', '\t', '\x01', ',', '\x80'};

// The walk finds the fields of a plain reading, with and without the NUL
// rule (without it, on texts that hold no NUL: the callers cut the text at
// its first NUL before they walk it that way).
TEST(LineScan, FieldsAreThoseOfAPlainReading) {
    int checked = 0;
    for (const std::string& s : Texts()) {
        const Exact t(s);
        const bool nul = s.find('\0') != std::string::npos;
        for (const char sep : kSeparators) {
            for (const Fields f : kFields) {
                ASSERT_EQ(WalkAt<true>(t, sep, f), ReferenceWalk<true>(s, sep, f))
                    << Visible(s) << " sep " << int(sep) << " fields " << f.a << "," << f.b;
                if (!nul) {
                    ASSERT_EQ(WalkAt<false>(t, sep, f), ReferenceWalk<false>(s, sep, f))
                        << Visible(s) << " sep " << int(sep) << " fields " << f.a << "," << f.b;
                }
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 10000);
}

// A NUL at every offset ends the text there, the line in progress with it,
// in whichever block it falls and whatever precedes it.
TEST(LineScan, NulAtEveryOffsetEndsTheWalk) {
    const std::string line = "GET /index.html 200 1.2.3.4\r\n";
    std::string s;
    while (s.size() < 4 * linescan::kBlock + 7) {
        s += line;
    }
    for (std::size_t at = 0; at < s.size(); ++at) {
        std::string t = s;
        t[at] = '\0';
        const Exact text(t);
        for (const char sep : {' ', '\t'}) {
            for (const Fields f : {Fields{0, 0}, Fields{0, 1}, Fields{1, 3}}) {
                const Walk walk = WalkAt<true>(text, sep, f);
                ASSERT_EQ(walk.stop, static_cast<long>(at));
                ASSERT_EQ(walk, ReferenceWalk<true>(t, sep, f)) << "NUL at " << at;
            }
        }
    }
}

// Every text of up to five bytes over breaks, spaces, NUL and a low byte.
TEST(LineScan, ShortTextsReadAlike) {
    for (const std::string& s : ShortTexts()) {
        const Exact t(s);
        for (const Fields f : {Fields{0, 0}, Fields{0, 1}, Fields{1, 2}}) {
            ASSERT_EQ(WalkAt<true>(t, ' ', f), ReferenceWalk<true>(s, ' ', f)) << Visible(s);
            ASSERT_EQ(WalkAt<true>(t, '\t', f), ReferenceWalk<true>(s, '\t', f)) << Visible(s);
        }
    }
}

// The line index of any range, ranges that begin or end inside a CR LF
// included, is that of a plain reading.
TEST(LineScan, IndexIsThatOfAPlainReading) {
    std::vector<std::string> texts = Texts();
    // Dense breaks, so that the marks of a stride fall inside blocks, and a
    // NUL at every offset of three blocks.
    texts.push_back(std::string(1000, '\n'));
    texts.push_back([] {
        std::string s;
        for (int i = 0; i < 400; ++i) {
            s += i % 3 == 0 ? "\r\n" : (i % 3 == 1 ? "\r" : "x\n");
        }
        return s;
    }());
    for (std::size_t at = 0; at < 3 * linescan::kBlock; ++at) {
        std::string s(3 * linescan::kBlock + 20, 'a');
        for (std::size_t i = 5; i < s.size(); i += 9) {
            s[i] = '\n';
        }
        s[at] = '\0';
        texts.push_back(s);
    }
    for (const std::string& s : texts) {
        const Exact t(s);
        const std::size_t cuts[] = {0, 1, 63, 64, 65, 127, 128, s.size() / 2, s.size()};
        for (const std::size_t from : cuts) {
            for (const std::size_t to : cuts) {
                if (from > to || to > s.size()) {
                    continue;
                }
                for (const std::int64_t stride : {64, 65, 1000}) {
                    ASSERT_TRUE(SameIndex(IndexAt(t, from, to, stride),
                                          ReferenceIndex(s, from, to, stride)))
                        << Visible(s) << " [" << from << ", " << to << ") stride " << stride;
                }
            }
        }
    }
}

} // namespace
