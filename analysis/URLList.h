// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Memory.h"

namespace varnoki {

// One tallied value and its number of hits.
struct TURLCOUNT {
    std::string URL;
    std::int64_t Count = 0;
};

// Orders records by ascending Count: +1, -1 or 0. The values play no part.
int CompareURLCount(const TURLCOUNT& item1, const TURLCOUNT& item2) noexcept;

// The request tally of one report: one record per distinct value, in order of
// first appearance until Sort orders it by count. Values are compared byte for
// byte. A hash index beside the records makes AddURL O(1) on average; the
// records keep exactly the order the plain list would have. The hash is keyed
// with a random key of this process, so nobody can compute values that all
// land in one bucket. Records, table and value bytes draw from the memory
// budget (Memory.h): a tally too large for the machine throws std::bad_alloc.
// Counters are 64-bit, so no count can overflow in practice.
class TURLLIST {
public:
    TURLLIST();
    ~TURLLIST();
    TURLLIST(const TURLLIST&) = delete;
    TURLLIST& operator=(const TURLLIST&) = delete;

    // The number of hits counted since construction or the last Clear.
    std::int64_t Total = 0;

    void Clear() noexcept;
    std::int64_t GetCount() const noexcept;
    // Copies record `index` into `record`; throws EStringListError outside
    // 0..GetCount()-1 and leaves `record` unchanged then.
    void GetItem(std::int64_t index, TURLCOUNT& record) const;
    // A view of record `index` without a copy (same range check); the view
    // lives as long as the tally is not cleared.
    std::string_view URLAt(std::int64_t index) const;
    std::int64_t CountAt(std::int64_t index) const;

    std::int64_t IndexOfURL(std::string_view value) const noexcept;
    // Counts one hit for `value`.
    void AddURL(std::string_view value);

    // Bulk counting: AddURLs counts `n` values in order with the look-ups of
    // a batch overlapped, keeping the live counts in the hash table only;
    // Settle then writes them into the records. Between the two, reading a
    // record (GetItem, URLAt, CountAt) or merging this tally elsewhere is a
    // logic error and throws std::logic_error.
    void AddURLs(const std::string_view* values, std::size_t n);
    void Settle() noexcept;

    // Counts hits[k] (at least 1) for values[k], k < n, in order, as that
    // many AddURL calls would, and writes the position of each value's
    // record into records[k]. Leaves the tally unsettled, as AddURLs does.
    // The caller makes sure that no count or the Total can overflow.
    void AddCounts(const std::string_view* values, const std::int64_t* hits, std::size_t n,
                   std::int64_t* records);
    // The same with the values' hashes given: hashes[k] must be
    // HashOf(values[k]), worked out beforehand (on another thread, say).
    void AddCounts(const std::string_view* values, const std::uint64_t* hashes,
                   const std::int64_t* hits, std::size_t n, std::int64_t* records);
    // The hash the tally keys `value` by: SipHash-1-3 under this process's key.
    static std::uint64_t HashOf(std::string_view value) noexcept;

    // Adds every record of the settled tally `part`, in its order, with its
    // count: the same result as replaying part's hits here. Leaves this tally
    // settled and `part` unchanged.
    void Merge(const TURLLIST& part);

    // Merges the settled tallies `parts` (null entries skipped) in their
    // order: exactly the records, order, counts and Total that Merge of each
    // in turn would give, worked out by `workers` threads. The parts are
    // consumed: they are left empty, as after Clear, also when the merge
    // fails; their value bytes may move into this tally instead of being
    // copied. On std::bad_alloc this tally is left as it was. An unsettled
    // part, this tally among the parts or a part given twice throws
    // std::logic_error before anything changes.
    void MergeParts(std::span<const std::unique_ptr<TURLLIST>> parts, unsigned workers);

    // Orders the records by ascending count (settling them first).
    void Sort();

private:
    struct Record {
        std::string_view url; // bytes held by the arena
        std::int64_t count;
        std::uint64_t hash; // of url: re-indexing and merging need no hashing
    };
    struct Arena;
    struct Table;
    struct MergeEntry;

    // The work of MergeParts: `from` is this tally, then the parts.
    void MergeAll(const std::vector<TURLLIST*>& from, unsigned workers);

    void CheckIndex(std::int64_t index) const;
    void PrepareTable();
    // Counts `hits` for `value` whose hash is `hash`. For a value already
    // there, returns its live count in the table (its record is liveItem_);
    // for a new value, whose record holds the count, null.
    std::int64_t* Add(std::string_view value, std::uint64_t hash, std::int64_t hits);
    template <class ValueAt, class HashAt, class HitsAt>
    void AddBatched(std::size_t n, ValueAt value, HashAt hash, HitsAt hits);
    void QuickSort(std::int64_t L, std::int64_t R) noexcept;

    memory::Vector<Record> items_;
    std::unique_ptr<Arena> arena_;
    std::unique_ptr<Table> table_;
    bool unsettled_ = false; // the table holds counts the records lack
    std::uint64_t liveItem_ = 0;
};

} // namespace varnoki
