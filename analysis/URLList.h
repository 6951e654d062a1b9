// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// records keep exactly the order the plain list would have.
// Counters are 64-bit, so no count can overflow in practice.
class TURLLIST {
public:
    TURLLIST();
    ~TURLLIST();
    TURLLIST(const TURLLIST&) = delete;
    TURLLIST& operator=(const TURLLIST&) = delete;

    // The number of AddURL calls since construction or the last Clear.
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
    void AddURL(std::string_view value);
    // AddURL for each of `n` values in order, with the hash-table look-ups
    // of the batch overlapped; the result is that of n AddURL calls.
    void AddURLs(const std::string_view* values, std::size_t n);
    // Adds every record of `part`, in its order, with its count: the same
    // result as replaying part's AddURL calls here.
    void Merge(const TURLLIST& part);
    void Sort();

private:
    struct Record {
        std::string_view url; // bytes held by the arena
        std::int64_t count;
    };
    struct Arena;
    struct Table;

    void CheckIndex(std::int64_t index) const;
    void SyncCounts() const noexcept;
    void Add(std::string_view value, std::uint64_t hash, std::int64_t hits);
    void QuickSort(std::int64_t L, std::int64_t R) noexcept;

    // While counting, the hash table holds the live counts and `items_`
    // only the order of first appearance; SyncCounts copies the counts over
    // before anything reads a record.
    mutable std::vector<Record> items_;
    std::unique_ptr<Arena> arena_;
    std::unique_ptr<Table> table_;
};

} // namespace varnoki
