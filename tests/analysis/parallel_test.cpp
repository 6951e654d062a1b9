// SPDX-License-Identifier: MIT
// Large inputs are cut into lines and counted in pieces, one per core. The
// pieces must join into exactly what one pass from the top gives.
#include "LogAnalysis.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The line model the plain way, one byte at a time.
std::vector<std::string> ReferenceLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string current;
    bool open = false;
    for (std::size_t i = 0; i < bytes.size() && bytes[i] != '\0'; ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(current);
            current.clear();
            open = false;
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
        } else {
            current += c;
            open = true;
        }
    }
    if (open) {
        lines.push_back(current);
    }
    return lines;
}

TEST(Parallel, LargeTextGivesTheSameLines) {
    // About 80 MB of short lines with every kind of break, so that piece
    // boundaries fall inside CR LF pairs, empty lines and runs of breaks.
    std::mt19937 rng(4);
    const char* breaks[] = {"\r\n", "\n", "\r", "\n\r", "\r\r\n"};
    std::string bytes;
    bytes.reserve(81 << 20);
    while (bytes.size() < (80u << 20)) {
        bytes.append(rng() % 40, 'a' + static_cast<char>(rng() % 26));
        bytes += breaks[rng() % 5];
    }
    bytes += "last";
    const std::vector<std::string> expected = ReferenceLines(bytes);
    varnoki::TStringList lines;
    lines.SetText(bytes);
    ASSERT_EQ(lines.Count(), static_cast<std::int64_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(lines[static_cast<std::int64_t>(i)], expected[i]) << "line " << i;
    }
}

TEST(Parallel, LongLogCountsAsOnePass) {
    // 1.5 million lines: values from a skewed pool plus values seen once,
    // with POST lines and short lines mixed in, so that the records' order
    // of first appearance depends on every piece.
    std::mt19937 rng(8);
    std::geometric_distribution<int> pool(0.001);
    std::string text = "#Fields: date cs-method cs-uri-stem\n";
    std::vector<std::string> gets;
    for (int i = 0; i < 1500000; ++i) {
        const unsigned kind = rng() % 100;
        std::string value =
            kind < 10 ? "/once" + std::to_string(i) : "/v" + std::to_string(pool(rng) % 100000);
        if (kind < 85) {
            text += "d GET " + value + "\n";
            gets.push_back(value);
        } else if (kind < 95) {
            text += "d POST " + value + "\n";
        } else {
            text += "d GET\n";
        }
    }
    std::vector<std::string> order;
    std::unordered_map<std::string, std::int64_t> counts;
    for (const std::string& v : gets) {
        if (counts[v]++ == 0) {
            order.push_back(v);
        }
    }

    varnoki::TLogAnalysis log;
    log.LogLines.SetText(text);
    log.ReadFieldNames();
    log.FieldName = "cs-uri-stem";
    log.CountRequests();
    ASSERT_EQ(log.URLList.GetCount(), static_cast<std::int64_t>(order.size()));
    EXPECT_EQ(log.URLList.Total, static_cast<std::int64_t>(gets.size()));
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto at = static_cast<std::int64_t>(i);
        ASSERT_EQ(log.URLList.URLAt(at), order[i]) << "record " << i;
        ASSERT_EQ(log.URLList.CountAt(at), counts[order[i]]) << order[i];
    }
}

} // namespace
