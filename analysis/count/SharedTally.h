// SPDX-License-Identifier: MIT
// One tally counted by several threads at once, split by hash: each
// partition of the hash values has a table of its own, so every distinct
// value is held once however many threads see it, and the tallies of the
// threads need no merge.
#pragma once

#include "count/URLList.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace varnoki {

// The values come in feeds, each an ordered stream of values with its rank
// among the feeds (its place in the text: the feeds of a text in ranks order
// are the text from top to bottom). A feed stages the values of each
// partition in a small buffer of its own (its bytes copied, its hash worked
// out by the feed's thread) and hands a buffer to its partition when it
// fills: whichever thread holds a partition's lock counts the buffer into
// the partition's table. The first few thousand distinct values a feed
// sees it counts in a small table of its own, which the partitions take at
// the end, so that frequent values do not make every thread queue for one
// partition. A record keeps the rank and place of the value's
// first appearance, so that Finish can give the records in exactly the order
// of one pass over the feeds in rank order: the records of all partitions
// sorted by first appearance. All memory comes from the
// budget (std::bad_alloc when it is refused); the hash is the tally's keyed
// hash, so no input can choose a partition or a bucket.
class TSharedTally {
public:
    explicit TSharedTally(unsigned partitions);
    ~TSharedTally();
    TSharedTally(const TSharedTally&) = delete;
    TSharedTally& operator=(const TSharedTally&) = delete;

    // Makes `tally` (empty) pass every value it is given (AddURL, AddURLs)
    // on to a new feed of rank `rank` instead of counting it; the tally stays
    // empty. Ranks are distinct. Any thread may call it; each feed is used by
    // one thread at a time.
    void Attach(TURLLIST& tally, std::uint32_t rank);

    // Makes the feed that `tally` passes to (Attach) go on as a feed of
    // rank `rank`, above the rank of every value it was given: the values
    // it is given next appear after all it was given before, as a stretch
    // of text further down does. One thread may so count several stretches,
    // in order, into one feed; a value it saw before keeps its first
    // appearance.
    void Rerank(TURLLIST& tally, std::uint32_t rank) noexcept;

    // Counts what is still staged and adds the records to `into` in order of
    // first appearance, with their counts, as adding every value of the feeds
    // in rank order would. Called once, after every feed is done.
    void Finish(TURLLIST& into);

    // The partition of a hash among `partitions`, by its high bits (the
    // tables inside take their home slots from the hash scrambled, so that
    // they spread over the whole table: TURLLIST::Table::HomeIn).
    static unsigned PartitionOf(std::uint32_t hash, unsigned partitions) noexcept {
        return static_cast<unsigned>((std::uint64_t{hash} * partitions) >> 32);
    }

private:
    struct Partition;
    class Feed;
    struct Staged;

    // Counts what `staged` holds into `part` (whose lock the caller holds)
    // and empties it.
    void Count(Partition& part, Staged& staged);
    // Counts hits[k] for values[k] (hash hashes[k], first seen at
    // firsts[k]) into `part`, whose lock the caller holds.
    static void CountValues(Partition& part, const std::string_view* values,
                            const std::uint32_t* hashes, const std::int64_t* hits,
                            const std::uint64_t* firsts, std::size_t n);
    // Counts one hit for `value` (hash `h`) in `tally` if it holds it, and
    // gives where its bytes are in the tally's arena; else null.
    // Asks for the slot where CountedHere(tally, ..., h) looks first.
    static void PrefetchHere(const TURLLIST& tally, std::uint32_t h) noexcept;
    static char* CountedHere(TURLLIST& tally, std::string_view value, std::uint32_t h) noexcept;
    // Orders records by first appearance (Finish).
    struct ByFirst;
    // The ends of Finish, once the partitions hold every record: the records
    // added to a tally that has records of its own, each partition's sorted
    // by first appearance beforehand; or taken by an empty one.
    void AddInOrder(TURLLIST& into);
    void TakeInOrder(TURLLIST& into);

    std::vector<std::unique_ptr<Partition>> partitions_;
    std::mutex feedsLock_;
    std::vector<std::unique_ptr<Feed>> feeds_;
};

} // namespace varnoki
