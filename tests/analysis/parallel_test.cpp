// SPDX-License-Identifier: MIT
// Large inputs are cut into lines and counted in pieces, one per core. The
// pieces must join into exactly what one pass from the top gives. The tests
// that fix the piece count themselves run the many-piece paths on any
// machine, a single core included.
#include "LogAnalysis.h"
#include "source/Memory.h"
#include "Parallel.h"

#include "fixture.h"
#include "Lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Fixes the number of pieces for the life of the object.
class PinnedWorkers {
public:
    explicit PinnedWorkers(unsigned n) { varnoki::parallel::PinWorkers(n); }
    ~PinnedWorkers() { varnoki::parallel::PinWorkers(0); }
    PinnedWorkers(const PinnedWorkers&) = delete;
    PinnedWorkers& operator=(const PinnedWorkers&) = delete;
};

// Bytes with C escapes, so that a failure shows where the breaks are.
std::string Visible(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += c;
        }
    }
    return out;
}

::testing::AssertionResult SameLines(const varnoki::TStringList& list,
                                     const std::vector<std::string>& expected) {
    if (list.Count() != static_cast<std::int64_t>(expected.size())) {
        return ::testing::AssertionFailure()
               << list.Count() << " lines instead of " << expected.size();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string_view line = list[static_cast<std::int64_t>(i)];
        if (line != expected[i]) {
            return ::testing::AssertionFailure()
                   << "line " << i << " is \"" << Visible(line) << "\" instead of \""
                   << Visible(expected[i]) << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

// Loads `text` in 1 to 8 pieces, both from memory and from a real file, and
// compares the lines with the byte-by-byte reference.
::testing::AssertionResult LoadsAsTheReference(const std::string& text, const TempDir& dir) {
    const std::vector<std::string> expected = varnoki::reference::Lines(text);
    const std::string file = dir.Write("log", text);
    for (unsigned n = 1; n <= 8; ++n) {
        PinnedWorkers pin(n);
        varnoki::TStringList fromText;
        fromText.SetText(text);
        if (auto same = SameLines(fromText, expected); !same) {
            return same << " (SetText, " << n << " pieces)";
        }
        varnoki::TStringList fromFile;
        fromFile.LoadFromFile(file);
        if (auto same = SameLines(fromFile, expected); !same) {
            return same << " (LoadFromFile, " << n << " pieces)";
        }
    }
    return ::testing::AssertionSuccess();
}

std::string Letters(std::size_t n, std::mt19937& rng) {
    std::string s(n, ' ');
    for (char& c : s) {
        c = rng() % 8 == 0 ? ' ' : static_cast<char>('a' + rng() % 26);
    }
    return s;
}

struct BreakCase {
    std::string name;
    std::string bytes;
};

void PrintTo(const BreakCase& c, std::ostream* os) {
    *os << c.name;
}

class BreakAtEveryOffset : public ::testing::TestWithParam<BreakCase> {};

// Wherever the pieces are cut, a break that straddles the cut, starts or ends
// a piece is read as one pass would read it. The break goes on every byte
// offset of a 4 KiB text: the texts hold it every 61 bytes, and 61 texts
// shifted by one byte each cover all offsets, the first and the last
// included, so that every possible cut point of 1 to 8 pieces meets it.
TEST_P(BreakAtEveryOffset, LinesAreThoseOfOnePass) {
    constexpr std::size_t kSize = 4096;
    constexpr std::size_t kStride = 61;
    const std::string& brk = GetParam().bytes;
    std::mt19937 rng(11);
    const std::string background = Letters(kSize, rng);
    TempDir dir;
    for (std::size_t first = 0; first < kStride; ++first) {
        std::string text = background;
        for (std::size_t at = first; at + brk.size() <= kSize; at += kStride) {
            text.replace(at, brk.size(), brk);
        }
        ASSERT_TRUE(LoadsAsTheReference(text, dir)) << "breaks from offset " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Breaks, BreakAtEveryOffset,
                         ::testing::Values(BreakCase{"CrLf", "\r\n"}, BreakCase{"Cr", "\r"},
                                           BreakCase{"Lf", "\n"}, BreakCase{"LfCr", "\n\r"},
                                           BreakCase{"CrCrLf", "\r\r\n"},
                                           BreakCase{"LfLf", "\n\n"}),
                         [](const auto& info) { return info.param.name; });

// A NUL ends the text, so the pieces are cut from a shorter text: a NUL on
// every offset of a text full of breaks.
TEST(Parallel, NulOnEveryOffsetEndsTheText) {
    std::mt19937 rng(12);
    const char kinds[] = {'\r', '\n', 'a', 'b', ' '};
    std::string background(512, 'a');
    for (char& c : background) {
        c = kinds[rng() % 5];
    }
    TempDir dir;
    for (std::size_t at = 0; at < background.size(); ++at) {
        std::string text = background;
        text[at] = '\0';
        ASSERT_TRUE(LoadsAsTheReference(text, dir)) << "NUL at " << at;
    }
}

// Short texts made mostly of breaks, shorter than the piece count too: every
// cut lands next to a break.
TEST(Parallel, DenseBreaksInShortTexts) {
    std::mt19937 rng(13);
    const char kinds[] = {'\r', '\n', '\r', '\n', 'x'};
    TempDir dir;
    for (int round = 0; round < 300; ++round) {
        std::string text(rng() % 200, 'x');
        for (char& c : text) {
            c = kinds[rng() % 5];
        }
        ASSERT_TRUE(LoadsAsTheReference(text, dir)) << "text \"" << Visible(text) << "\"";
    }
}

// A text large enough that the file is also read in several parts (the
// readers take whole 2 MiB blocks), with every kind of break and long lines.
TEST(Parallel, LargeRandomTextInAnyNumberOfPieces) {
    std::mt19937 rng(14);
    const char* breaks[] = {"\r\n", "\n", "\r", "\n\r", "\r\r\n"};
    std::string text;
    const std::size_t size = (std::size_t{17} << 20) + 12345;
    text.reserve(size + 4096);
    while (text.size() < size) {
        const std::size_t length = rng() % 100 == 0 ? rng() % 3000 : rng() % 60;
        text += Letters(length, rng);
        text += breaks[rng() % 5];
    }
    text += "last";
    TempDir dir;
    ASSERT_TRUE(LoadsAsTheReference(text, dir));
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
    const std::vector<std::string> expected = varnoki::reference::Lines(bytes);
    varnoki::TStringList lines;
    lines.SetText(bytes);
    ASSERT_EQ(lines.Count(), static_cast<std::int64_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(lines[static_cast<std::int64_t>(i)], expected[i]) << "line " << i;
    }
}

// A log and the values of its counted requests, in file order.
struct GeneratedLog {
    std::string text;
    std::vector<std::string> counted;
};

// The tally as value:count in record order, the plain way: one record per
// value in order of first appearance.
std::string ExpectedTally(const std::vector<std::string>& counted) {
    std::vector<std::string> order;
    std::unordered_map<std::string, std::int64_t> counts;
    for (const std::string& v : counted) {
        if (counts[v]++ == 0) {
            order.push_back(v);
        }
    }
    std::string out;
    for (const std::string& v : order) {
        out += v + ":" + std::to_string(counts[v]) + " ";
    }
    return out;
}

std::string Dump(const varnoki::TURLLIST& list) {
    std::string out;
    for (std::int64_t i = 0; i < list.GetCount(); ++i) {
        varnoki::TURLCOUNT r;
        list.GetItem(i, r);
        out += r.URL + ":" + std::to_string(r.Count) + " ";
    }
    return out;
}

const char kHeader[] = "#Version: 1.0\n#Fields: date cs-method cs-uri-stem\n#Date: x\n";

// Repeated values from a skewed pool, new values throughout, and lines that
// count nothing (other methods, short lines, empty lines, later headers).
GeneratedLog RepeatsAndNewValues() {
    std::mt19937 rng(21);
    std::geometric_distribution<int> pool(0.05);
    GeneratedLog log{kHeader, {}};
    for (int i = 0; i < 3000; ++i) {
        const unsigned kind = rng() % 100;
        const std::string value =
            kind < 25 ? "/new" + std::to_string(i) : "/v" + std::to_string(pool(rng));
        if (kind < 80) {
            log.text += "d GET " + value + "\n";
            log.counted.push_back(value);
        } else if (kind < 88) {
            log.text += "d POST " + value + "\n";
        } else if (kind < 93) {
            log.text += "d GET\n";
        } else if (kind < 96) {
            log.text += "\n";
        } else {
            log.text += "# GET " + value + "\n";
            log.counted.push_back(value);
        }
    }
    return log;
}

// Every line counts a value of its own: a line lost or counted twice at a
// cut, or pieces joined out of order, changes the tally.
GeneratedLog EveryLineANewValue() {
    GeneratedLog log{kHeader, {}};
    for (int i = 0; i < 1000; ++i) {
        const std::string value = "/p" + std::to_string(i);
        log.text += "d GET " + value + "\r\n";
        log.counted.push_back(value);
    }
    return log;
}

// The first half repeats two values; the second half brings values that are
// new there and recur across the later cuts, one of them first seen in the
// last lines.
GeneratedLog ValuesFirstSeenLate() {
    GeneratedLog log{kHeader, {}};
    auto get = [&](const std::string& value) {
        log.text += "d GET " + value + "\n";
        log.counted.push_back(value);
    };
    for (int i = 0; i < 800; ++i) {
        get(i % 3 == 0 ? "/a" : "/b");
    }
    for (int i = 0; i < 790; ++i) {
        get("/late" + std::to_string(i / 37));
        get(i % 2 == 0 ? "/b" : "/late" + std::to_string((i * 7) % 20));
    }
    for (int i = 0; i < 10; ++i) {
        get("/last");
        get("/a");
    }
    return log;
}

// Requests only at the top and the bottom: the pieces in between count
// nothing and their tallies are empty.
GeneratedLog PiecesWithoutRequests() {
    GeneratedLog log{kHeader, {}};
    for (int i = 0; i < 2000; ++i) {
        const std::string value = "/e" + std::to_string(i % 7 + (i > 1000 ? 3 : 0));
        if (i < 20 || i >= 1980) {
            log.text += "d GET " + value + "\n";
            log.counted.push_back(value);
        } else {
            log.text += i % 3 == 0 ? "d POST " + value + "\n" : i % 3 == 1 ? "d\n" : "\n";
        }
    }
    return log;
}

// The value stands before the method on the line.
GeneratedLog ValueBeforeMethod() {
    std::mt19937 rng(22);
    GeneratedLog log{"#Fields: cs-uri-stem date cs-method\n", {}};
    for (int i = 0; i < 1500; ++i) {
        const std::string value = "/w" + std::to_string(rng() % 300);
        const bool get = rng() % 4 != 0;
        log.text += value + " d " + (get ? "GET" : "HEAD") + "\n";
        if (get) {
            log.counted.push_back(value);
        }
    }
    return log;
}

// Fewer data lines than pieces.
GeneratedLog FewLines() {
    GeneratedLog log{kHeader, {}};
    for (const char* value : {"/x", "/y", "/x", "/z", "/y"}) {
        log.text += std::string("d GET ") + value + "\n";
        log.counted.emplace_back(value);
    }
    return log;
}

struct MergeCase {
    std::string name;
    GeneratedLog (*make)();
};

void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class CountingInPieces : public ::testing::TestWithParam<MergeCase> {};

// Counted in 2 to 8 pieces, the tally has the records, counts, totals and
// order of a count in one piece, before and after the sort (whose placing of
// equal counts depends on the order before it).
TEST_P(CountingInPieces, JoinsIntoTheTallyOfOnePass) {
    const GeneratedLog generated = GetParam().make();
    std::string onePiece;
    std::string onePieceSorted;
    for (unsigned n = 1; n <= 8; ++n) {
        PinnedWorkers pin(n);
        varnoki::TLogAnalysis log;
        log.LogLines.SetText(generated.text);
        log.ReadFieldNames();
        log.FieldName = "cs-uri-stem";
        log.CountRequests();
        const std::string tally = Dump(log.URLList);
        ASSERT_EQ(log.URLList.Total, static_cast<std::int64_t>(generated.counted.size()))
            << n << " pieces";
        ASSERT_EQ(tally, ExpectedTally(generated.counted)) << n << " pieces";
        log.URLList.Sort();
        const std::string sorted = Dump(log.URLList);
        if (n == 1) {
            onePiece = tally;
            onePieceSorted = sorted;
        }
        ASSERT_EQ(tally, onePiece) << n << " pieces";
        ASSERT_EQ(sorted, onePieceSorted) << n << " pieces, after the sort";
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, CountingInPieces,
                         ::testing::Values(MergeCase{"RepeatsAndNewValues", RepeatsAndNewValues},
                                           MergeCase{"EveryLineANewValue", EveryLineANewValue},
                                           MergeCase{"ValuesFirstSeenLate", ValuesFirstSeenLate},
                                           MergeCase{"PiecesWithoutRequests",
                                                     PiecesWithoutRequests},
                                           MergeCase{"ValueBeforeMethod", ValueBeforeMethod},
                                           MergeCase{"FewLines", FewLines}),
                         [](const auto& info) { return info.param.name; });

// Workers taking pieces in turn: every piece once, each worker's pieces in
// rising order, and a failure reaches the caller. (That the failure also
// stops the others taking pieces is not asserted: how many they take before
// it is seen depends on how the threads are scheduled.)
TEST(Parallel, PiecesTakenInTurn) {
    for (const unsigned workers : {1u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        const unsigned pieces = varnoki::parallel::PiecesFor(std::size_t{1} << 30, workers);
        EXPECT_GE(pieces, workers * 16);
        EXPECT_EQ(varnoki::parallel::PiecesFor(0, workers), workers * 16);
        std::vector<std::vector<unsigned>> taken(workers);
        varnoki::parallel::TakeInTurn(workers, pieces, [&](unsigned w, unsigned k) {
            taken[w].push_back(k);
        });
        std::vector<unsigned> all;
        for (const std::vector<unsigned>& ks : taken) {
            EXPECT_TRUE(std::is_sorted(ks.begin(), ks.end()));
            all.insert(all.end(), ks.begin(), ks.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), pieces);
        for (unsigned k = 0; k < pieces; ++k) {
            EXPECT_EQ(all[k], k);
        }
        EXPECT_THROW(varnoki::parallel::TakeInTurn(workers, 100000,
                                                   [&](unsigned, unsigned k) {
                                                       if (k == 5) {
                                                           throw std::bad_alloc();
                                                       }
                                                   }),
                     std::bad_alloc);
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

// When the pieces' tallies fit in the budget but merging them does not, the
// log is counted again in one piece and gives the tally it gives with memory
// to spare. Every value is new to every piece, so the four pieces' tallies
// together take about what the one-piece tally takes (X); the merge needs
// them all and the result's table and records besides, more than 1.9 X,
// while the pieces and the count in one piece need at most about 1.5 X, when
// their tables double.
TEST(Parallel, MergeOutOfMemoryFallsBackToOnePiece) {
    struct Restore {
        ~Restore() {
            varnoki::memory::SetCeiling(0);
            varnoki::parallel::PinWorkers(0);
        }
    } restore;
    std::string text = kHeader;
    for (int i = 0; i < 200000; ++i)
        text += "d GET /v" + std::to_string(i) + "\n";
    const auto loaded = [&text](varnoki::TLogAnalysis& log) {
        log.LogLines.SetText(text);
        log.ReadFieldNames();
        log.FieldName = "cs-uri-stem";
        return varnoki::memory::Drawn();
    };
    std::string expected;
    std::size_t tallyBytes = 0;
    {
        varnoki::parallel::PinWorkers(1);
        varnoki::TLogAnalysis log;
        const std::size_t before = loaded(log);
        log.CountRequests();
        tallyBytes = varnoki::memory::Drawn() - before;
        expected = Dump(log.URLList);
    }
    varnoki::parallel::PinWorkers(4);
    for (const std::size_t tenths : {16u, 17u, 18u}) {
        varnoki::TLogAnalysis log;
        varnoki::memory::SetCeiling(loaded(log) + tallyBytes * tenths / 10);
        try {
            log.CountRequests();
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "out of memory at " << tenths << " tenths of the tally";
        }
        varnoki::memory::SetCeiling(0);
        EXPECT_EQ(log.URLList.Total, 200000) << tenths;
        EXPECT_EQ(Dump(log.URLList), expected) << tenths;
    }
}

// Runs n tasks that each wait until all n have begun, which they can only do
// if every one has a thread of its own, and gives how often each ran.
std::vector<int> AllAtOnce(unsigned n) {
    std::atomic<unsigned> begun{0};
    std::vector<int> ran(n, 0);
    varnoki::parallel::For(n, [&](unsigned k) {
        begun.fetch_add(1);
        while (begun.load() < n) {
            std::this_thread::yield();
        }
        ++ran[k];
    });
    return ran;
}

// The threads of a call are parked after it and taken again by the next;
// calls after each other, calls from inside a task (which find the parked
// threads busy) and larger calls than any before all run every task at
// once, and the first failure is thrown once every task has ended.
TEST(Parallel, ForRunsEveryTaskAtOnceCallAfterCall) {
    for (int round = 0; round < 3; ++round) {
        for (const unsigned n : {1u, 2u, 5u, 3u, 9u}) {
            EXPECT_EQ(AllAtOnce(n), std::vector<int>(n, 1)) << n << " tasks, round " << round;
        }
    }
    std::atomic<int> inner{0};
    varnoki::parallel::For(3, [&](unsigned) {
        if (AllAtOnce(4) == std::vector<int>(4, 1)) {
            inner.fetch_add(1);
        }
    });
    EXPECT_EQ(inner.load(), 3);

    std::vector<std::atomic<int>> ran(6);
    try {
        varnoki::parallel::For(6, [&](unsigned k) {
            ran[k].fetch_add(1);
            if (k == 2 || k == 4) {
                throw std::runtime_error("task " + std::to_string(k));
            }
        });
        ADD_FAILURE() << "no failure thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 2");
    }
    for (const std::atomic<int>& r : ran) {
        EXPECT_EQ(r.load(), 1);
    }
}

// A forked child has none of its parent's parked threads: its calls start
// threads of their own instead of waiting for threads that are not there.
TEST(Parallel, ForWorksInAForkedChild) {
    ASSERT_EQ(AllAtOnce(4), std::vector<int>(4, 1)); // threads parked now
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const bool ok = AllAtOnce(4) == std::vector<int>(4, 1);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
