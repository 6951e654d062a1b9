// SPDX-License-Identifier: MIT
// The tally shared by hash partition must give exactly the records, order and
// counts of one tally fed every value in order, whatever the number of
// partitions and pieces, the order in which the pieces are counted, and how
// the values fall into partitions.
#include "count/SharedTally.h"
#include "count/URLList.h"
#include "LogAnalysis.h"
#include "LookAlikes.h"
#include "Parallel.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

using varnoki::TSharedTally;
using varnoki::TURLLIST;

namespace {

enum class Shape { FewValues, ManyValues, OnePartition, FirstSeenLate, LookAlikes, AtTheLastSlot };

// The values of a text, in order, and where its pieces begin.
struct Input {
    std::vector<std::string> values;
    std::vector<std::size_t> cuts; // pieces + 1 entries
};

Input Make(Shape shape, unsigned pieces) {
    std::mt19937 rng(21);
    Input in;
    switch (shape) {
    case Shape::FewValues:
        for (int i = 0; i < 20000; ++i) {
            in.values.push_back("/v" + std::to_string(rng() % 3));
        }
        break;
    case Shape::ManyValues:
        // Distinct values of every length, some seen again, some longer
        // than a feed's stage holds.
        for (int i = 0; i < 60000; ++i) {
            const unsigned kind = rng() % 100;
            if (kind < 60) {
                in.values.push_back("/once" + std::to_string(i) + std::string(rng() % 40, 'x'));
            } else if (kind < 99) {
                in.values.push_back("/again" + std::to_string(rng() % 5000));
            } else {
                in.values.push_back("/long" + std::to_string(rng() % 4) +
                                    std::string(20000 + rng() % 3 * 7000, 'L'));
            }
        }
        break;
    case Shape::OnePartition: {
        // Every value in the first of `pieces` partitions, repeated across
        // the pieces: one partition does all the work, its lock contended.
        std::vector<std::string> pool;
        for (int i = 0; pool.size() < 3000; ++i) {
            std::string v = "/p" + std::to_string(i);
            if (TSharedTally::PartitionOf(TURLLIST::HashOf(v), pieces) == 0) {
                pool.push_back(std::move(v));
            }
        }
        for (int i = 0; i < 40000; ++i) {
            in.values.push_back(pool[rng() % pool.size()]);
        }
        break;
    }
    case Shape::LookAlikes:
        // More values than a feed's own table holds, then values alike at
        // both ends, the same few again and again and then many new ones.
        for (int i = 0; i < 5000; ++i) {
            in.values.push_back("/first" + std::to_string(i));
        }
        for (std::string& v : varnoki::testing::LookAlikes(30000, 5)) {
            in.values.push_back(std::move(v));
        }
        break;
    case Shape::AtTheLastSlot: {
        // Values whose home is the last slot of every table of up to 2^16
        // slots (a table scales the hash times 2^32 over the golden ratio
        // to its size: theirs has its top 16 bits set), counted again and
        // again among many others, so that the feeds' and the partitions'
        // look-ups wrap round at the end of tables of any size.
        std::vector<std::string> ends;
        for (int i = 0; ends.size() < 20; ++i) {
            std::string v = "/end" + std::to_string(i);
            if (((TURLLIST::HashOf(v) * 0x9e3779b1u) >> 16) == 0xffffu) {
                ends.push_back(std::move(v));
            }
        }
        for (int i = 0; i < 40000; ++i) {
            in.values.push_back(rng() % 4 == 0 ? ends[rng() % ends.size()]
                                               : "/f" + std::to_string(rng() % 20000));
        }
        break;
    }
    case Shape::FirstSeenLate:
        // Each piece brings values the earlier ones never saw, and repeats
        // the values of the pieces after it, which later pieces see first
        // when they are counted first.
        for (unsigned k = 0; k < pieces; ++k) {
            for (int i = 0; i < 3000; ++i) {
                in.values.push_back("/piece" + std::to_string(k) + "-" + std::to_string(i % 700));
                in.values.push_back("/late" + std::to_string(rng() % 900));
            }
        }
        break;
    }
    for (unsigned k = 0; k <= pieces; ++k) {
        in.cuts.push_back(in.values.size() * k / pieces);
    }
    return in;
}

// Same records, counts, order and Total, and a look-up finds records.
void ExpectSame(const TURLLIST& got, const TURLLIST& want) {
    ASSERT_EQ(got.GetCount(), want.GetCount());
    EXPECT_EQ(got.Total, want.Total);
    for (std::int64_t i = 0; i < want.GetCount(); ++i) {
        ASSERT_EQ(got.URLAt(i), want.URLAt(i)) << "record " << i;
        ASSERT_EQ(got.CountAt(i), want.CountAt(i)) << want.URLAt(i);
        if (i % 101 == 0) {
            ASSERT_EQ(got.IndexOfURL(want.URLAt(i)), i);
        }
    }
}

class SharedTallyTest : public ::testing::TestWithParam<std::tuple<Shape, unsigned>> {};

TEST_P(SharedTallyTest, GivesTheRecordsOfOneTallyInOrder) {
    const auto [shape, workers] = GetParam();
    const Input in = Make(shape, workers);
    TURLLIST want;
    for (const std::string& v : in.values) {
        want.AddURL(v);
    }

    // Fed from one thread per piece at once, in batches; then, into a tally
    // that already holds records, with the pieces fed last to first.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "pieces last to first, into a tally with records" : "at once");
        TSharedTally shared(workers);
        std::vector<std::unique_ptr<TURLLIST>> feeds(workers);
        for (unsigned k = 0; k < workers; ++k) {
            feeds[k] = std::make_unique<TURLLIST>();
            shared.Attach(*feeds[k], k);
        }
        const auto feed = [&](unsigned k) {
            std::vector<std::string_view> batch;
            for (std::size_t i = in.cuts[k]; i < in.cuts[k + 1]; ++i) {
                batch.emplace_back(in.values[i]);
                if (batch.size() == 7) {
                    feeds[k]->AddURLs(batch.data(), batch.size());
                    batch.clear();
                }
            }
            for (const std::string_view v : batch) {
                feeds[k]->AddURL(v);
            }
        };
        TURLLIST got;
        TURLLIST expected;
        if (reversed) {
            for (const char* v : {"/before", "/again7", "", "/piece0-3"}) {
                got.AddURL(v);
                expected.AddURL(v);
            }
            for (unsigned k = workers; k-- > 0;) {
                feed(k);
            }
            expected.Merge(want);
        } else {
            varnoki::parallel::For(workers, feed);
            expected.Merge(want);
        }
        shared.Finish(got);
        for (const std::unique_ptr<TURLLIST>& f : feeds) {
            EXPECT_EQ(f->GetCount(), 0);
        }
        ExpectSame(got, expected);
        // The result goes on counting as any tally does.
        got.AddURL("/after");
        got.AddURL(in.values[0]);
        expected.AddURL("/after");
        expected.AddURL(in.values[0]);
        ExpectSame(got, expected);
    }
}

// The same through the count of a log in pinned pieces, against one piece.
TEST_P(SharedTallyTest, LogInPiecesCountsAsOnePiece) {
    const auto [shape, workers] = GetParam();
    const Input in = Make(shape, workers);
    std::string text = "#Fields: date cs-method cs-uri-stem\n";
    for (const std::string& v : in.values) {
        text += "d GET " + v + "\n";
    }
    const auto count = [&text](unsigned pieces, TURLLIST& into) {
        varnoki::parallel::PinWorkers(pieces);
        varnoki::TLogAnalysis log;
        log.LogLines.SetText(text);
        log.ReadFieldNames();
        log.FieldName = "cs-uri-stem";
        log.CountRequests();
        varnoki::parallel::PinWorkers(0);
        into.Merge(log.URLList);
    };
    TURLLIST one;
    TURLLIST many;
    count(1, one);
    count(workers, many);
    ExpectSame(many, one);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Shape, unsigned>>& info) {
    static const char* const names[] = {"FewValues", "ManyValues", "OnePartition",
                                        "FirstSeenLate", "LookAlikes", "AtTheLastSlot"};
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) + "_" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SharedTallyTest,
                         ::testing::Combine(::testing::Values(Shape::FewValues, Shape::ManyValues,
                                                              Shape::OnePartition,
                                                              Shape::FirstSeenLate,
                                                              Shape::LookAlikes,
                                                              Shape::AtTheLastSlot),
                                            ::testing::Values(1u, 2u, 3u, 8u)),
                         CaseName);

} // namespace
