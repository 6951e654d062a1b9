// SPDX-License-Identifier: MIT
#include "scan/ExtractField.h"

#include <gtest/gtest.h>

#include <string>

using varnoki::ExtractField;

namespace {

// The index is an int here only so that the table reads easily; the test casts it to std::uint8_t,
// so a row must keep it in 0 to 255. The field text is ignored when found is false.
struct SplitCase {
    std::string line;
    int index;
    std::string field;
    bool found;
};

// Joins n names with n - 1 commas. Fields(256) ends in f255, the last field a std::uint8_t index
// can reach, while Fields(255) ends in f254, so index 255 is one past its end.
std::string Fields(int n) {
    std::string line;
    for (int i = 0; i < n; ++i) {
        line += (i ? "," : "") + ("f" + std::to_string(i));
    }
    return line;
}

class ExtractFieldTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ExtractFieldTable, CutsAtEverySeparatorAndSignalsFailureTwice) {
    const SplitCase& c = GetParam();
    const std::string before = c.line;
    // The old content shows that the output is overwritten on success and on failure alike; for an
    // empty field it must become empty.
    std::string field = "left over";
    EXPECT_EQ(ExtractField(',', c.line, static_cast<std::uint8_t>(c.index), field), c.found);
    EXPECT_EQ(field, c.found ? c.field : "ERROR");
    EXPECT_EQ(c.line, before);

    std::string_view view = "left over";
    EXPECT_EQ(ExtractField(',', c.line, static_cast<std::uint8_t>(c.index), view), c.found);
    EXPECT_EQ(view, c.found ? c.field : "ERROR");
}

// The row with a field that is itself ERROR returns true, so a caller can tell it from a failure
// by the returned bool alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, ExtractFieldTable,
    ::testing::Values(SplitCase{"a,b,c", 0, "a", true}, SplitCase{"a,b,c", 1, "b", true},
                      SplitCase{"a,b,c", 2, "c", true}, SplitCase{"a,b,c", 3, "", false},
                      SplitCase{"a,b,c", 255, "", false}, SplitCase{"abc", 0, "abc", true},
                      SplitCase{"abc", 1, "", false}, SplitCase{"", 0, "", true},
                      SplitCase{"", 1, "", false}, SplitCase{"a,,b", 1, "", true},
                      SplitCase{"a,,b", 2, "b", true}, SplitCase{"a,,b", 3, "", false},
                      SplitCase{",a", 0, "", true}, SplitCase{",a", 1, "a", true},
                      SplitCase{"a,", 1, "", true}, SplitCase{"a,", 2, "", false},
                      SplitCase{",", 0, "", true}, SplitCase{",", 1, "", true},
                      SplitCase{",", 2, "", false}, SplitCase{"a,ERROR,b", 1, "ERROR", true},
                      SplitCase{"a, b", 1, " b", true}, SplitCase{"a\t,b ", 0, "a\t", true},
                      SplitCase{Fields(256), 255, "f255", true},
                      SplitCase{Fields(255), 255, "", false}));

TEST(ExtractField, SpaceSeparatorKeepsOtherBytes) {
    std::string field;
    EXPECT_TRUE(ExtractField(' ', "GET /a b\x82\xa0 200", 2, field));
    EXPECT_EQ(field, "b\x82\xa0");
    // A NUL inside the line is an ordinary byte to the splitter.
    const std::string withNul("x\0y z", 5);
    EXPECT_TRUE(ExtractField(' ', withNul, 0, field));
    EXPECT_EQ(field, std::string("x\0y", 3));
}

} // namespace
