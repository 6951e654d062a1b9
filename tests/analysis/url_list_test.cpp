// SPDX-License-Identifier: MIT
#include "source/Memory.h"
#include "QuickSort.h"
#include "source/StringList.h"
#include "count/URLList.h"
#include "LookAlikes.h"
#include "Parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>

using varnoki::TURLCOUNT;
using varnoki::TURLLIST;

namespace {

// "A:1 B:2" -> the tally AddURL builds from A once, then B twice.
void Fill(TURLLIST& list, const std::string& records) {
    std::size_t pos = 0;
    while (pos < records.size()) {
        const std::size_t colon = records.find(':', pos);
        std::size_t end = records.find(' ', colon);
        if (end == std::string::npos) {
            end = records.size();
        }
        const std::string value = records.substr(pos, colon - pos);
        const int count = std::stoi(records.substr(colon + 1, end - colon - 1));
        for (int i = 0; i < count; ++i) {
            list.AddURL(value);
        }
        pos = end + 1;
    }
}

// The records in Items order, written as value:count.
std::string Dump(const TURLLIST& list) {
    std::string out;
    for (std::int64_t i = 0; i < list.GetCount(); ++i) {
        TURLCOUNT r;
        list.GetItem(i, r);
        out += (i ? " " : "") + r.URL + ":" + std::to_string(r.Count);
    }
    return out;
}

struct SortCase {
    std::string before;
    std::string after;
};

void PrintTo(const SortCase& c, std::ostream* os) {
    *os << c.before;
}

class SortExamples : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortExamples, FollowsTheQuicksortExactly) {
    TURLLIST list;
    Fill(list, GetParam().before);
    ASSERT_EQ(Dump(list), GetParam().before);
    list.Sort();
    EXPECT_EQ(Dump(list), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Worked, SortExamples,
                         ::testing::Values(SortCase{"A:1", "A:1"}, SortCase{"A:1 B:1", "B:1 A:1"},
                                           SortCase{"A:1 B:1 C:1", "C:1 B:1 A:1"},
                                           SortCase{"A:1 B:1 C:1 D:1", "C:1 D:1 A:1 B:1"},
                                           SortCase{"A:1 B:2 C:1", "C:1 A:1 B:2"},
                                           SortCase{"A:2 B:1 C:2 D:1", "D:1 B:1 A:2 C:2"}));

using varnoki::reference::SortTrace;

// The tally's sort must give the order of the reference quicksort.
void ReferenceSort(std::vector<TURLCOUNT>& a, long L, long R, SortTrace* trace = nullptr) {
    varnoki::reference::QuickSort(
        a, L, R, [](const TURLCOUNT& r) { return r.Count; }, trace);
}

TEST(URLList, SortMatchesTheReferenceOnRandomTallies) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        TURLLIST list;
        std::vector<TURLCOUNT> ref;
        const int n = 1 + static_cast<int>(rng() % 300);
        const int spread = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            const std::string v = "/v" + std::to_string(i);
            const int c = 1 + static_cast<int>(rng() % static_cast<unsigned>(spread));
            for (int k = 0; k < c; ++k)
                list.AddURL(v);
            ref.push_back({v, c});
        }
        if (ref.size() > 1)
            ReferenceSort(ref, 0, static_cast<long>(ref.size()) - 1);
        list.Sort();
        ASSERT_EQ(list.GetCount(), static_cast<std::int64_t>(ref.size()));
        for (std::size_t i = 0; i < ref.size(); ++i) {
            ASSERT_EQ(list.URLAt(static_cast<std::int64_t>(i)), ref[i].URL) << "round " << round;
        }
    }
}

// A large tally is sorted by several threads, each given ranges the first
// partition steps leave: the order must still be the reference's, for ties
// of every kind (all equal, few distinct counts, many), and where most
// records have a count of one or two and a few large ones (spread 0), as
// addresses do, so that the steps split unevenly.
TEST(URLList, SortOnSeveralThreadsMatchesTheReference) {
    std::mt19937 rng(11);
    for (const unsigned spread : {1u, 3u, 1000u, 0u}) {
        TURLLIST filled;
        std::vector<TURLCOUNT> ref;
        for (int i = 0; i < 300000; ++i) {
            const std::string v = "/s" + std::to_string(i);
            const auto c = static_cast<std::int64_t>(
                spread > 0        ? 1 + rng() % spread
                : rng() % 8 != 0 ? 1 + rng() % 2
                                  : 1 + rng() % 100000);
            const std::string_view value = v;
            std::int64_t place = 0;
            filled.AddCounts(&value, &c, 1, &place);
            ref.push_back({v, c});
        }
        filled.Settle();
        ReferenceSort(ref, 0, static_cast<long>(ref.size()) - 1);
        for (const unsigned workers : {2u, 3u, 8u}) {
            SCOPED_TRACE("spread " + std::to_string(spread) + ", " + std::to_string(workers) +
                         " workers");
            TURLLIST list;
            list.Merge(filled);
            varnoki::parallel::PinWorkers(workers);
            list.Sort();
            varnoki::parallel::PinWorkers(0);
            ASSERT_EQ(list.GetCount(), static_cast<std::int64_t>(ref.size()));
            for (std::size_t i = 0; i < ref.size(); ++i) {
                ASSERT_EQ(list.URLAt(static_cast<std::int64_t>(i)), ref[i].URL) << "record " << i;
                ASSERT_EQ(list.CountAt(static_cast<std::int64_t>(i)), ref[i].Count);
            }
        }
    }
}

TEST(URLList, SortOfAMillionEqualAndAscendingCountsKeepsTheStackShallow) {
    TURLLIST list;
    for (int i = 0; i < 1000000; ++i)
        list.AddURL(std::to_string(i));
    list.Sort();
    EXPECT_EQ(list.GetCount(), 1000000);
    EXPECT_EQ(list.Total, 1000000);
    // After a sort the index is rebuilt on demand.
    EXPECT_GE(list.IndexOfURL("123456"), 0);
    EXPECT_EQ(list.URLAt(list.IndexOfURL("123456")), "123456");
}

// Counts 1..n, placed so that the record in the middle of every range the
// sort partitions is the largest of that range (or the smallest): each
// partition then splits off a single record, always on the same side, and a
// sort that always recursed into that side would nest n - 1 calls deep.
// Built by running the partitions on positions and giving each pivot the
// count it needs.
std::vector<std::int64_t> OneSidedCounts(std::size_t n, bool largestInTheMiddle) {
    std::vector<std::size_t> at(n); // at[k]: the record now at position k
    std::iota(at.begin(), at.end(), std::size_t{0});
    std::vector<std::int64_t> counts(n);
    if (largestInTheMiddle) {
        // Range 0..R: the pivot goes to R, the left part 0..R-1 follows.
        for (std::size_t R = n - 1; R > 0; --R) {
            counts[at[R / 2]] = static_cast<std::int64_t>(R + 1);
            std::swap(at[R / 2], at[R]);
        }
        counts[at[0]] = 1;
    } else {
        // Range L..n-1: the pivot goes to L, the right part L+1..n-1 follows.
        for (std::size_t L = 0; L + 1 < n; ++L) {
            const std::size_t m = (L + n - 1) / 2;
            counts[at[m]] = static_cast<std::int64_t>(L + 1);
            std::swap(at[L], at[m]);
        }
        counts[at[n - 1]] = static_cast<std::int64_t>(n);
    }
    return counts;
}

// Many records with a few counts each, in random order.
std::vector<std::int64_t> ManyEqualCounts(std::size_t n) {
    std::mt19937 rng(5);
    std::vector<std::int64_t> counts(n);
    for (std::int64_t& c : counts)
        c = 1 + static_cast<std::int64_t>(rng() % 8);
    return counts;
}

// Runs `work` on a thread of its own whose stack holds `bytes`. Returns false
// when the thread cannot be started.
template <class Work> bool RunOnStackOf(std::size_t bytes, Work& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* job) -> void* {
            (*static_cast<Work*>(job))();
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attr);
    if (started != 0)
        return false;
    pthread_join(thread, nullptr);
    return true;
}

struct DepthCase {
    std::string name;
    std::vector<std::int64_t> (*counts)();
    int referenceDepth; // how deep the textbook order nests; 0: not checked
    bool oneSided;      // every partition splits off a single record
};

void PrintTo(const DepthCase& c, std::ostream* os) {
    *os << c.name;
}

class SortStackDeathTest : public ::testing::TestWithParam<DepthCase> {};

// The sort recurses into the smaller part and loops over the larger, so its
// stack stays O(log n) deep on any counts: it fits in 32 KiB on counts that
// drive a sort recursing always into one side 4095 calls deep, which needs at
// least 64 KiB (a call takes 16 bytes at the least). The order is still
// exactly that of the textbook quicksort, equal counts included.
TEST_P(SortStackDeathTest, FitsInASmallStackAndKeepsTheOrder) {
    constexpr std::size_t kStack = std::size_t{32} << 10;
    const std::vector<std::int64_t> counts = GetParam().counts();
    const std::size_t n = counts.size();
    TURLLIST list;
    std::vector<TURLCOUNT> expected;
    for (std::size_t k = 0; k < n; ++k) {
        const std::string value = "/r" + std::to_string(k);
        for (std::int64_t c = 0; c < counts[k]; ++c)
            list.AddURL(value);
        expected.push_back({value, counts[k]});
    }

    // The counts do what they are meant to: with one-sided partitions, the
    // textbook order nests as deep as the case says.
    SortTrace trace;
    ReferenceSort(expected, 0, static_cast<long>(n) - 1, &trace);
    if (GetParam().oneSided) {
        ASSERT_EQ(trace.partitions, static_cast<long>(n) - 1);
    }
    if (GetParam().referenceDepth > 0) {
        ASSERT_EQ(trace.deepest, GetParam().referenceDepth);
    }

    auto sort = [&list] { list.Sort(); };
    EXPECT_EXIT(std::exit(RunOnStackOf(kStack, sort) ? 0 : 2), ::testing::ExitedWithCode(0), "")
        << "sorting " << n << " records overflowed a stack of " << kStack << " bytes";

    list.Sort();
    ASSERT_EQ(list.GetCount(), static_cast<std::int64_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::int64_t>(i);
        ASSERT_EQ(list.URLAt(at), expected[i].URL) << "record " << i;
        ASSERT_EQ(list.CountAt(at), expected[i].Count) << "record " << i;
    }
}

constexpr std::size_t kOneSided = 4096;

INSTANTIATE_TEST_SUITE_P(
    Counts, SortStackDeathTest,
    ::testing::Values(
        DepthCase{"LargestInTheMiddle", [] { return OneSidedCounts(kOneSided, true); },
                  static_cast<int>(kOneSided) - 1, true},
        DepthCase{"SmallestInTheMiddle", [] { return OneSidedCounts(kOneSided, false); }, 1, true},
        DepthCase{"ManyEqualCounts", [] { return ManyEqualCounts(300000); }, 0, false}),
    [](const auto& info) { return info.param.name; });

TEST(URLList, NewTallyIsEmpty) {
    TURLLIST list;
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.Total, 0);
    EXPECT_EQ(list.IndexOfURL(""), -1);
    EXPECT_EQ(list.IndexOfURL("/a"), -1);
    list.Sort();
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(URLList, CountsDistinctValuesByteForByte) {
    TURLLIST list;
    for (const char* v : {"/a", "/b", "/a", "/A", "/a ", "", ""})
        list.AddURL(v);
    EXPECT_EQ(Dump(list), "/a:2 /b:1 /A:1 /a :1 :2");
    EXPECT_EQ(list.Total, 7);
    EXPECT_EQ(list.IndexOfURL("/b"), 1);
    EXPECT_EQ(list.IndexOfURL(""), 4);
    EXPECT_EQ(list.IndexOfURL("/B"), -1);
    // Bytes past a NUL are part of the value.
    list.AddURL(std::string_view("x\0y", 3));
    list.AddURL(std::string_view("x\0z", 3));
    EXPECT_EQ(list.GetCount(), 7);
}

TEST(URLList, ClearStartsAfresh) {
    TURLLIST list;
    Fill(list, "/a:3 /b:1");
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.Total, 0);
    EXPECT_EQ(list.IndexOfURL("/a"), -1);
    list.AddURL("/b");
    EXPECT_EQ(Dump(list), "/b:1");
}

TEST(URLList, TwoEqualRecordsSwapOnEverySort) {
    TURLLIST list;
    Fill(list, "A:1 B:1");
    list.Sort();
    EXPECT_EQ(Dump(list), "B:1 A:1");
    list.Sort();
    EXPECT_EQ(Dump(list), "A:1 B:1");
}

TEST(URLList, DistinctCountsComeOutAscending) {
    TURLLIST list;
    Fill(list, "a:5 b:3 c:9 d:1 e:7 f:2");
    list.Sort();
    EXPECT_EQ(Dump(list), "d:1 f:2 b:3 a:5 e:7 c:9");
    // Counting on after the sort finds the moved records.
    list.AddURL("d");
    list.AddURL("new");
    EXPECT_EQ(list.CountAt(0), 2);
    EXPECT_EQ(list.URLAt(6), "new");
    EXPECT_EQ(list.Total, 29);
}

TEST(URLList, GetItemHandsOutCopiesAndChecksTheIndex) {
    TURLLIST list;
    list.AddURL("/a");
    TURLCOUNT r;
    list.GetItem(0, r);
    r.URL = "changed";
    r.Count = 99;
    EXPECT_EQ(Dump(list), "/a:1");

    TURLCOUNT untouched{"keep", 5};
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{1}}) {
        try {
            list.GetItem(bad, untouched);
            FAIL() << "no failure for index " << bad;
        } catch (const varnoki::EStringListError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "リストのインデックスが範囲を超えています (" + std::to_string(bad) + ")");
        }
    }
    EXPECT_EQ(untouched.URL, "keep");
    EXPECT_EQ(untouched.Count, 5);
}

TEST(URLList, CompareURLCountLooksAtCountsOnly) {
    EXPECT_EQ(varnoki::CompareURLCount({"a", 2}, {"b", 1}), 1);
    EXPECT_EQ(varnoki::CompareURLCount({"a", 1}, {"b", 2}), -1);
    EXPECT_EQ(varnoki::CompareURLCount({"a", 3}, {"z", 3}), 0);
}

TEST(URLList, LongValuesAndManyValuesStayIntact) {
    TURLLIST list;
    const std::string big(100000, 'x');
    list.AddURL(big);
    for (int i = 0; i < 50000; ++i)
        list.AddURL("/p" + std::to_string(i % 20000));
    list.AddURL(big);
    EXPECT_EQ(list.GetCount(), 20001);
    EXPECT_EQ(list.CountAt(0), 2);
    EXPECT_EQ(list.URLAt(0), big);
    EXPECT_EQ(list.URLAt(20000), "/p19999");
    EXPECT_EQ(list.CountAt(1), 3);
}

// Counting in bulk, in batches of any size, gives what counting one value at
// a time gives, for values alike at both ends, the same few again and again
// and then many new ones.
class BulkCount : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BulkCount, GivesTheTallyOfOneValueAtATime) {
    const std::vector<std::string> values = varnoki::testing::LookAlikes(45000, 7);
    TURLLIST want;
    for (const std::string& v : values)
        want.AddURL(v);
    TURLLIST got;
    const std::vector<std::string_view> views(values.begin(), values.end());
    for (std::size_t done = 0; done < views.size(); done += GetParam())
        got.AddURLs(views.data() + done, std::min(GetParam(), views.size() - done));
    got.Settle();
    EXPECT_EQ(got.Total, want.Total);
    ASSERT_EQ(Dump(got), Dump(want));
    for (const std::string& v : {values[0], values[3500], values[44999], std::string("x\0z", 3)})
        EXPECT_EQ(got.IndexOfURL(v), want.IndexOfURL(v)) << v;
    // Counted again after a sort, the records keep their counts.
    got.Sort();
    want.Sort();
    got.AddURLs(views.data(), 300);
    got.Settle();
    for (std::size_t i = 0; i < 300; ++i)
        want.AddURL(views[i]);
    EXPECT_EQ(Dump(got), Dump(want));
}

INSTANTIATE_TEST_SUITE_P(BatchSizes, BulkCount, ::testing::Values(1, 7, 64, 256, 1000));

// Merging many settled tallies at once must give exactly what Merge of each
// in turn gives.

using Hits = std::vector<std::vector<std::string>>; // the values each tally counts

// A settled tally counted in bulk, as a counting piece counts.
std::unique_ptr<TURLLIST> Counted(const std::vector<std::string>& hits) {
    auto tally = std::make_unique<TURLLIST>();
    const std::vector<std::string_view> views(hits.begin(), hits.end());
    tally->AddURLs(views.data(), views.size());
    tally->Settle();
    return tally;
}

std::vector<std::unique_ptr<TURLLIST>> CountedAll(const Hits& hits) {
    std::vector<std::unique_ptr<TURLLIST>> tallies;
    for (const std::vector<std::string>& h : hits)
        tallies.push_back(Counted(h));
    return tallies;
}

// Total and records with every value's length, so that values holding
// spaces, colons or NULs compare exactly.
std::string Exact(const TURLLIST& list) {
    std::string out = "total " + std::to_string(list.Total) + "\n";
    for (std::int64_t i = 0; i < list.GetCount(); ++i) {
        const std::string_view v = list.URLAt(i);
        out += std::to_string(v.size()) + " " + std::string(v) + " " +
               std::to_string(list.CountAt(i)) + "\n";
    }
    return out;
}

// The first tally with the others merged into it one after another.
std::unique_ptr<TURLLIST> MergedInTurn(const Hits& hits) {
    std::vector<std::unique_ptr<TURLLIST>> tallies = CountedAll(hits);
    for (std::size_t k = 1; k < tallies.size(); ++k)
        tallies[0]->Merge(*tallies[k]);
    return std::move(tallies[0]);
}

// Runs the same calls on both tallies and compares them after each.
void ExpectSameAfterEveryCall(TURLLIST& merged, TURLLIST& reference) {
    ASSERT_EQ(Exact(merged), Exact(reference));
    for (std::int64_t i = 0; i < merged.GetCount(); ++i) {
        ASSERT_EQ(merged.IndexOfURL(merged.URLAt(i)), i);
        TURLCOUNT record;
        merged.GetItem(i, record);
        ASSERT_EQ(record.URL, merged.URLAt(i));
        ASSERT_EQ(record.Count, merged.CountAt(i));
    }
    EXPECT_EQ(merged.IndexOfURL("absent value"), -1);
    EXPECT_THROW(merged.URLAt(merged.GetCount()), varnoki::EStringListError);
    EXPECT_THROW(merged.CountAt(-1), varnoki::EStringListError);

    const auto both = [&](auto call) {
        call(merged);
        call(reference);
        ASSERT_EQ(Exact(merged), Exact(reference));
    };
    if (merged.GetCount() > 0) {
        const std::string first(merged.URLAt(0));
        const std::string last(merged.URLAt(merged.GetCount() - 1));
        both([&](TURLLIST& t) { t.AddURL(last); });
        both([&](TURLLIST& t) {
            const std::string_view batch[] = {first, "/new after the merge", last, first};
            t.AddURLs(batch, 4);
            t.Settle();
        });
    }
    both([](TURLLIST& t) { t.AddURL("/added after the merge"); });
    both([](TURLLIST& t) { t.Merge(*Counted({"/added after the merge", "/merged after", ""})); });
    EXPECT_EQ(merged.IndexOfURL("/merged after"), reference.IndexOfURL("/merged after"));
    both([](TURLLIST& t) { t.Sort(); });
    EXPECT_EQ(merged.IndexOfURL("/merged after"), reference.IndexOfURL("/merged after"));
    both([](TURLLIST& t) { t.AddURL("/merged after"); });
    both([](TURLLIST& t) { t.Clear(); });
    EXPECT_EQ(merged.GetCount(), 0);
    both([](TURLLIST& t) { t.AddURL("/x"); });
}

struct PartsCase {
    std::string name;
    Hits (*hits)();
};

void PrintTo(const PartsCase& c, std::ostream* os) {
    *os << c.name;
}

// Eight tallies of the same forty values in different orders and counts,
// and a few values of their own.
Hits SharedByEveryTally() {
    std::mt19937 rng(31);
    Hits hits(8);
    for (std::size_t k = 0; k < hits.size(); ++k) {
        for (int i = 0; i < 400; ++i)
            hits[k].push_back("/s" + std::to_string(rng() % 40));
        for (std::size_t i = 0; i < k; ++i)
            hits[k].push_back("/own" + std::to_string(k) + "-" + std::to_string(i));
    }
    return hits;
}

// A small first tally; each later one mostly brings values of its own (so
// that the partitions' tables outgrow the size the largest tally suggests),
// some of which recur in the tallies after it.
Hits NewValuesInEveryLaterTally() {
    Hits hits(7);
    hits[0] = {"/a", "/b", "/a"};
    for (std::size_t k = 1; k < hits.size(); ++k) {
        for (int i = 0; i < 3000; ++i)
            hits[k].push_back("/t" + std::to_string(k) + "-" + std::to_string(i));
        for (int i = 0; i < 100; ++i)
            hits[k].push_back("/t" + std::to_string(k - 1) + "-" + std::to_string(i * 7));
        hits[k].push_back("/b");
    }
    return hits;
}

// Values seen first in the last tallies only.
Hits FirstSeenLate() {
    Hits hits{{"/a"}, {"/a", "/a"}, {}, {"/late", "/a", "/later"}, {"/later", "/last", "/late"}};
    return hits;
}

// Empty tallies, the first one among them.
Hits EmptyTallies() {
    return Hits{{}, {"/x", "/y", "/x"}, {}, {}, {"/z", "/y"}, {}};
}

Hits OnlyEmptyTallies() {
    return Hits{{}, {}, {}};
}

Hits OnePart() {
    return Hits{{"/a", "/b", "/a"}, {"/c", "/b", "/c", "/d"}};
}

Hits NoPart() {
    return Hits{{"/a", "/b", "/a"}};
}

// One tally of a single value of a megabyte, which two others share.
Hits OneHugeValue() {
    const std::string huge = std::string(1 << 20, 'h') + "end";
    const std::string near = std::string(1 << 20, 'h') + "enD";
    return Hits{{"/a"}, {huge}, {"/a", near, huge, "/b"}, {huge, huge}};
}

// Values on both sides of the 32 bytes the table keeps inline, equal up to
// there or differing only after it, the empty value and NUL bytes.
Hits AroundTheInlineBytes() {
    const std::string x31(31, 'x');
    const std::string x32(32, 'x');
    const std::vector<std::string> values = {"",
                                             x31,
                                             x32,
                                             x32 + "x",
                                             x32 + "y",
                                             x31 + "y",
                                             std::string(200, 'x'),
                                             std::string(199, 'x') + "y",
                                             std::string("a\0b", 3),
                                             std::string("a\0c", 3),
                                             x32 + std::string(1, '\0')};
    std::mt19937 rng(33);
    Hits hits(6);
    for (std::size_t k = 0; k < hits.size(); ++k) {
        for (int i = 0; i < 30; ++i)
            if (rng() % 3 == 0)
                hits[k].push_back(values[(k + rng()) % values.size()]);
    }
    return hits;
}

// Eight tallies from a skewed pool with values seen once among them.
Hits RandomPool() {
    std::mt19937 rng(34);
    std::geometric_distribution<int> pool(0.002);
    Hits hits(8);
    for (std::size_t k = 0; k < hits.size(); ++k) {
        const int n = 500 + static_cast<int>(rng() % 3000);
        for (int i = 0; i < n; ++i)
            hits[k].push_back(rng() % 10 == 0
                                  ? "/once" + std::to_string(k) + "-" + std::to_string(i)
                                  : "/v" + std::to_string(pool(rng)));
    }
    return hits;
}

// Values whose home is the last slot of every table of up to 2^16 slots:
// the table scales the hash times 2^32 over the golden ratio to its
// capacity, so these are the values whose product has its top 16 bits set.
// Their probes wrap round to the first slot. (Were the home slot worked out
// otherwise, they would be ordinary values and the test merely weaker.)
std::vector<std::string> AtTheLastSlot(std::size_t n) {
    std::vector<std::string> found;
    for (std::uint64_t i = 0; found.size() < n; ++i) {
        std::string v = "/end" + std::to_string(i);
        if (((TURLLIST::HashOf(v) * 0x9e3779b1u) >> 16) == 0xffffu)
            found.push_back(std::move(v));
    }
    return found;
}

// A table of the first capacity, and tables grown to sizes that are not
// powers of two (and not multiples of the merge's worker counts), with a
// cluster at the last slot that wraps round: counted one value at a time,
// in batches and by merging parts with 1..7 workers, against the tally
// worked out without a table.
class TableSizes : public ::testing::TestWithParam<int> {};

TEST_P(TableSizes, ClusterAtTheLastSlotWrapsRound) {
    static const std::vector<std::string> ends = AtTheLastSlot(25);
    const std::string absent = ends.back(); // never counted
    std::vector<std::string> values;
    std::mt19937 rng(35);
    for (int i = 0; i < GetParam(); ++i) {
        values.push_back("/f" + std::to_string(i));
        if (i % 5 == 0)
            values.push_back("/f" + std::to_string(rng() % (i + 1)));
    }
    for (std::size_t k = 0; k + 1 < ends.size(); ++k)
        for (std::size_t again = 0; again <= k % 3; ++again)
            values.insert(values.begin() + static_cast<std::ptrdiff_t>(rng() % (values.size() + 1)),
                          ends[k]);

    std::vector<std::string> order;
    std::vector<std::int64_t> counts;
    std::map<std::string, std::size_t> at;
    for (const std::string& v : values) {
        const auto [it, fresh] = at.try_emplace(v, order.size());
        if (fresh) {
            order.push_back(v);
            counts.push_back(0);
        }
        ++counts[it->second];
    }
    std::string records;
    for (std::size_t i = 0; i < order.size(); ++i)
        records += std::to_string(order[i].size()) + " " + order[i] + " " +
                   std::to_string(counts[i]) + "\n";
    const std::string want = "total " + std::to_string(values.size()) + "\n" + records;
    const auto check = [&](const TURLLIST& t) {
        ASSERT_EQ(Exact(t), want);
        for (std::size_t k = 0; k + 1 < ends.size(); ++k)
            ASSERT_EQ(t.IndexOfURL(ends[k]), static_cast<std::int64_t>(at[ends[k]])) << ends[k];
        EXPECT_EQ(t.IndexOfURL(absent), -1);
    };

    TURLLIST one;
    for (const std::string& v : values)
        one.AddURL(v);
    check(one);
    {
        SCOPED_TRACE("in batches");
        check(*Counted(values));
    }
    const std::size_t third = values.size() / 3;
    const Hits hits{{values.begin(), values.begin() + static_cast<std::ptrdiff_t>(third)},
                    {values.begin() + static_cast<std::ptrdiff_t>(third),
                     values.begin() + static_cast<std::ptrdiff_t>(2 * third)},
                    {values.begin() + static_cast<std::ptrdiff_t>(2 * third), values.end()}};
    for (unsigned workers = 1; workers <= 7; ++workers) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        std::vector<std::unique_ptr<TURLLIST>> tallies = CountedAll(hits);
        tallies[0]->MergeParts(std::span(tallies).subspan(1), workers);
        check(*tallies[0]);
        // The merged table goes on taking values at the last slot.
        tallies[0]->AddURL(absent);
        ASSERT_EQ(Exact(*tallies[0]), "total " + std::to_string(values.size() + 1) + "\n" +
                                          records + std::to_string(absent.size()) + " " +
                                          absent + " 1\n");
        ASSERT_EQ(tallies[0]->IndexOfURL(absent), static_cast<std::int64_t>(order.size()));
    }
}

// 24 values of their own (the first table, 512 slots), then enough to grow
// it once (768), a few times (6,528) and to 58,944 slots.
INSTANTIATE_TEST_SUITE_P(Filler, TableSizes, ::testing::Values(0, 400, 3000, 30000));

class MergeParts : public ::testing::TestWithParam<PartsCase> {};

// The first 1..n tallies of the case, merged by 1..8 workers, give the
// tally of merging them in turn, and every call behaves the same on both
// afterwards. The parts are left empty, and the merged tally does not need
// them: they are gone before it is looked at.
TEST_P(MergeParts, GiveTheTallyOfMergingInTurn) {
    const Hits all = GetParam().hits();
    for (std::size_t n = 1; n <= all.size(); ++n) {
        const Hits hits(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        for (unsigned workers = 1; workers <= 8; ++workers) {
            SCOPED_TRACE(std::to_string(n) + " tallies, " + std::to_string(workers) + " workers");
            std::vector<std::unique_ptr<TURLLIST>> tallies = CountedAll(hits);
            std::unique_ptr<TURLLIST> merged = std::move(tallies[0]);
            merged->MergeParts(std::span(tallies).subspan(1), workers);
            for (std::size_t k = 1; k < tallies.size(); ++k) {
                ASSERT_EQ(tallies[k]->GetCount(), 0);
                ASSERT_EQ(tallies[k]->Total, 0);
            }
            tallies.clear();
            std::unique_ptr<TURLLIST> reference = MergedInTurn(hits);
            ExpectSameAfterEveryCall(*merged, *reference);
            if (HasFatalFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tallies, MergeParts,
    ::testing::Values(PartsCase{"SharedByEveryTally", SharedByEveryTally},
                      PartsCase{"NewValuesInEveryLaterTally", NewValuesInEveryLaterTally},
                      PartsCase{"FirstSeenLate", FirstSeenLate},
                      PartsCase{"EmptyTallies", EmptyTallies},
                      PartsCase{"OnlyEmptyTallies", OnlyEmptyTallies},
                      PartsCase{"OnePart", OnePart}, PartsCase{"NoPart", NoPart},
                      PartsCase{"OneHugeValue", OneHugeValue},
                      PartsCase{"AroundTheInlineBytes", AroundTheInlineBytes},
                      PartsCase{"RandomPool", RandomPool}),
    [](const auto& info) { return info.param.name; });

// Tallies reordered by a sort before the merge (their tables no longer
// match their records), null entries and an unsettled part.
TEST(URLList, MergePartsTakesSortedTalliesAndSkipsNullParts) {
    const Hits hits = RandomPool();
    std::vector<std::unique_ptr<TURLLIST>> tallies = CountedAll(hits);
    std::vector<std::unique_ptr<TURLLIST>> reference = CountedAll(hits);
    for (std::size_t k = 0; k < tallies.size(); k += 2) {
        tallies[k]->Sort();
        reference[k]->Sort();
    }
    for (std::size_t k = 1; k < reference.size(); ++k)
        reference[0]->Merge(*reference[k]);
    std::unique_ptr<TURLLIST> merged = std::move(tallies[0]);
    tallies.insert(tallies.begin() + 3, nullptr);
    merged->MergeParts(tallies, 5);
    tallies.clear();
    ExpectSameAfterEveryCall(*merged, *reference[0]);

    // An unsettled part fails before anything changes.
    TURLLIST target;
    target.AddURL("/a");
    std::vector<std::unique_ptr<TURLLIST>> parts;
    parts.push_back(Counted({"/b"}));
    parts.push_back(std::make_unique<TURLLIST>());
    // A value counted again in bulk leaves its count in the table only.
    const std::string_view pending[] = {"/c", "/c"};
    parts[1]->AddURLs(pending, 2);
    EXPECT_THROW(target.MergeParts(parts, 2), std::logic_error);
    EXPECT_EQ(Exact(target), "total 1\n2 /a 1\n");
    EXPECT_EQ(parts[0]->GetCount(), 1);

    // So do a part given twice and this tally among the parts.
    parts[1] = Counted({"/c"});
    parts.push_back(nullptr);
    parts.back().reset(parts[1].get());
    EXPECT_THROW(target.MergeParts(parts, 2), std::logic_error);
    parts.back().release();
    auto self = std::make_unique<TURLLIST>();
    self->AddURL("/s");
    std::vector<std::unique_ptr<TURLLIST>> selfParts;
    selfParts.push_back(std::move(self));
    EXPECT_THROW(selfParts[0]->MergeParts(selfParts, 2), std::logic_error);
    EXPECT_EQ(Exact(target), "total 1\n2 /a 1\n");
    EXPECT_EQ(Exact(*parts[1]), "total 1\n2 /c 1\n");
    EXPECT_EQ(Exact(*selfParts[0]), "total 1\n2 /s 1\n");
}

// With a ceiling on the budget at every step from nothing to enough, the
// merge either fails with std::bad_alloc, leaving the tally as it was, the
// parts empty and nothing drawn, or gives the whole result. The tallies are
// large enough that the result's table comes from a mapping of its own.
TEST(URLList, MergePartsOutOfMemoryLeavesTheTallyAsItWas) {
    Hits hits(4);
    for (std::size_t k = 0; k < hits.size(); ++k)
        for (int i = 0; i < 9000; ++i)
            hits[k].push_back("/m" + std::to_string((i * 7 + static_cast<int>(k) * 4000) % 20000));
    const std::string expected = Exact(*MergedInTurn(hits));
    const std::size_t base = varnoki::memory::Drawn();
    int failures = 0;
    bool merged = false;
    for (std::size_t extra = 0; !merged; extra += std::size_t{32} << 10) {
        ASSERT_LT(extra, std::size_t{64} << 20) << "the merge never fitted";
        std::vector<std::unique_ptr<TURLLIST>> tallies = CountedAll(hits);
        const std::string before = Exact(*tallies[0]);
        varnoki::memory::SetCeiling(varnoki::memory::Drawn() + extra);
        try {
            tallies[0]->MergeParts(std::span(tallies).subspan(1), 4);
            merged = true;
        } catch (const std::bad_alloc&) {
            ++failures;
        }
        varnoki::memory::SetCeiling(0);
        for (std::size_t k = 1; k < tallies.size(); ++k)
            ASSERT_EQ(tallies[k]->GetCount(), 0) << extra;
        ASSERT_EQ(Exact(*tallies[0]), merged ? expected : before) << extra;
        if (!merged) {
            // The tally still counts.
            tallies[0]->AddURL("/m0");
            ASSERT_EQ(tallies[0]->CountAt(tallies[0]->IndexOfURL("/m0")), 2) << extra;
        }
        tallies.clear();
        ASSERT_EQ(varnoki::memory::Drawn(), base) << extra;
    }
    // Refused at many points of the merge: 10 steps of 32 KiB on one core,
    // about 20 where the workers draw their memory at the same time.
    EXPECT_GE(failures, 8);
}

} // namespace
