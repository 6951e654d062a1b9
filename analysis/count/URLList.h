// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "source/Memory.h"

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
    // The size of record `index`'s value, for a pass over many records that
    // only weighs them: no range check, and the value is read only when it
    // is too long for its record to hold its size.
    std::size_t SizeAt(std::int64_t index) const noexcept {
        const Record& r = items_[static_cast<std::size_t>(index)];
        return r.size != kLongSize ? r.size : ValueOf(r).size();
    }
    // Asks for the bytes of record `index`'s value ahead of reading them (a
    // report that goes down the sorted records reads values scattered over
    // the arena); does nothing outside 0..GetCount()-1. Always inlined: a
    // call of it would be taken for one without effect and dropped.
    __attribute__((always_inline)) void PrefetchValue(std::int64_t index) const noexcept {
        if (index >= 0 && static_cast<std::size_t>(index) < items_.size()) {
            __builtin_prefetch(items_[static_cast<std::size_t>(index)].data);
        }
    }

    std::int64_t IndexOfURL(std::string_view value) const noexcept;
    // Counts one hit for `value`.
    void AddURL(std::string_view value);

    // Bulk counting: AddURLs counts `n` values in order with the look-ups of
    // a batch overlapped; Settle ends the bulk count. Between the two, once a
    // value has been counted again, reading a record (GetItem, URLAt,
    // CountAt) or merging this tally elsewhere is a logic error and throws
    // std::logic_error.
    void AddURLs(const std::string_view* values, std::size_t n);
    void Settle() noexcept;

    // Makes room for `n` distinct values at once (an empty tally only), so
    // that a tally known to grow that far does not grow step by step.
    void Presize(std::size_t n);

    // Counts hits[k] (at least 1) for values[k], k < n, in order, as that
    // many AddURL calls would, and writes the position of each value's
    // record into records[k]. Leaves the tally unsettled, as AddURLs does.
    // The caller makes sure that no count or the Total can overflow.
    void AddCounts(const std::string_view* values, const std::int64_t* hits, std::size_t n,
                   std::int64_t* records);
    // The same with the values' hashes given: hashes[k] must be
    // HashOf(values[k]), worked out beforehand (on another thread, say).
    void AddCounts(const std::string_view* values, const std::uint32_t* hashes,
                   const std::int64_t* hits, std::size_t n, std::int64_t* records);
    // The hash the tally keys `value` by (from SipHash-1-3 under this
    // process's key).
    static std::uint32_t HashOf(std::string_view value) noexcept;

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

    // Where a tally passes its values instead of counting them (see
    // TSharedTally::Attach): Take hears every AddURL and AddURLs, with the
    // values valid only during the call.
    class Sink {
    public:
        virtual void Take(const std::string_view* values, std::size_t n) = 0;

    protected:
        ~Sink() = default;
    };
    void PassTo(Sink* sink) noexcept { sink_ = sink; }

private:
    // One distinct value: its bytes in the arena, its size (kLongSize: the
    // size is kept in the arena), 32 bits of its keyed hash, which
    // re-indexing and merging reuse, and its settled count (the live one is
    // in the arena beside the bytes). 24 bytes.
    struct Record {
        char* data; // the value's bytes, behind its entry header in the arena
        std::uint32_t size;
        std::uint32_t hash;
        std::int64_t count;
    };
    static constexpr std::uint32_t kLongSize = 0xffffffffu;
    // The size tag of a value of `size` bytes: the size, or kLongSize.
    static std::uint32_t SizeTag(std::size_t size) noexcept {
        return size >= kLongSize ? kLongSize : static_cast<std::uint32_t>(size);
    }
    static std::string_view ValueOf(const Record& record) noexcept;

    // The records in order, in one mapping that grows in place.
    class Records {
    public:
        Records() = default;
        Records(const Records&) = delete;
        Records& operator=(const Records&) = delete;
        ~Records();

        std::size_t size() const noexcept { return size_; }
        bool empty() const noexcept { return size_ == 0; }
        Record& operator[](std::size_t i) noexcept { return data_[i]; }
        const Record& operator[](std::size_t i) const noexcept { return data_[i]; }
        Record* data() noexcept { return data_; }

        // Room for one more record (std::bad_alloc leaves the records as
        // they were); push_back after it cannot fail.
        void MakeRoomForOne() {
            if (size_ == ready_) {
                MakeRoom(size_ + 1);
            }
        }
        void push_back(const Record& record) {
            MakeRoomForOne();
            data_[size_++] = record;
        }
        // Room for `n` records in all, drawn from the budget; the records stay.
        void Reserve(std::size_t n);
        // Makes the first `n` records, written by the caller after Reserve(n)
        // and Prefault, the records.
        void SetSize(std::size_t n) noexcept {
            size_ = n;
            ready_ = n > ready_ ? n : ready_;
        }
        // Faults the whole pages of records [from, to) in for writing (room
        // reserved before); threads may do so for ranges of their own.
        void Prefault(std::size_t from, std::size_t to) noexcept;
        void Release() noexcept;
        // Keeps the records on small pages and faults them in 64 KiB at a
        // time, so that they hold little more than they use: for the many
        // tallies of a shared one, whose records are then reordered and
        // copied out while the table is gone.
        void StayLean() noexcept {
            region_.UseSmallPages();
            lean_ = true;
        }

    private:
        void MakeRoom(std::size_t n);

        Record* data_ = nullptr;
        std::size_t size_ = 0;
        std::size_t ready_ = 0;    // records whose pages are faulted in
        std::size_t capacity_ = 0; // records the mapping holds
        memory::Region region_;    // the mapping, drawn from the budget
        bool lean_ = false;        // StayLean
    };
    struct Arena;
    struct Table;
    struct Front;

    // The work of MergeParts, in its steps (PartsMerge.cpp).
    class PartsMerge;
    friend class TSharedTally; // which hands its partitions' records over

    void CheckIndex(std::int64_t index) const;
    void PrepareTable();
    // Counts `hits` for `value` whose hash is `hash`; the place of its
    // record when the value was there already, else -1. `data` is set to
    // where the value's bytes are in the arena.
    std::int64_t Add(std::string_view value, std::uint32_t hash, std::int64_t hits, char*& data);
    // Adds n values, their look-ups pipelined; `placed(i, at, data)` hears
    // what Add gave for the i-th, right after it.
    template <class ValueAt, class HashAt, class HitsAt, class Placed>
    void AddBatched(std::size_t n, ValueAt value, HashAt hash, HitsAt hits, Placed placed);
    void QuickSort(std::int64_t L, std::int64_t R) noexcept;
    // One partition step of QuickSort over [L, R]: afterwards [L, J] and
    // [I, R] are left to sort, and what lies between is in place.
    void Partition(std::int64_t L, std::int64_t R, std::int64_t& I, std::int64_t& J) noexcept;
    // QuickSort of the whole list, on `workers` threads.
    void SortInRanges(unsigned workers);

    Records items_;
    std::unique_ptr<Arena> arena_;
    std::unique_ptr<Table> table_;
    std::unique_ptr<Front> front_; // made by the first AddURLs
    bool unsettled_ = false; // hits counted in bulk, not yet settled
    Sink* sink_ = nullptr;   // where values go instead, if anywhere
};

} // namespace varnoki
