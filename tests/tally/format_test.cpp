// SPDX-License-Identifier: MIT
// What the tally shows a terminal, and what JSON it writes there, for the
// code points that can drive a terminal or turn a line round, their
// neighbours in the code table, and broken UTF-8.
#include "Format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using varnoki::tally::AppendForTerminal;
using varnoki::tally::AppendJsonString;
using varnoki::tally::NeedsTerminalEscape;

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
                             std::string name;
                             for (const char ch : std::string_view(info.param.name)) {
                                 name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch
                                                                                             : '_');
                             }
                             return name;
                         });

} // namespace
