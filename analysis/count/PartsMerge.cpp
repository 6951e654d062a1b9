// SPDX-License-Identifier: MIT
// The parallel merge of tallies (TURLLIST::MergeParts): the records of the
// parts joined into one tally in their order, in three parallel steps, each
// a function below: the partitions' lists, the owners and totals, and the
// result (its records, its table, its value bytes).
#include "count/URLList.h"

#include "count/TallyStore.h"
#include "Parallel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace varnoki {

namespace {

using memory::Region;

// Runs task(0) .. task(n - 1) on at most `workers` threads.
template <class Task> void Spread(std::size_t n, unsigned workers, const Task& task) {
    if (n == 0) {
        return;
    }
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(n, std::max(workers, 1u)));
    parallel::For(threads, [&](unsigned t) {
        for (std::size_t k = t; k < n; k += threads) {
            task(k);
        }
    });
}

// Which of `partitions` (at most kMostPartitions) a hash belongs to, by its
// high bits; the tables inside a partition take their home slots from the
// hash scrambled, so that they spread over the whole table (Table::HomeIn).
constexpr unsigned kMostPartitions = 64;

// Spread for work that must not fail: the tasks cannot throw, and should
// the threads' bookkeeping not be had, every task runs on this thread.
template <class Task> void EveryTask(std::size_t n, unsigned workers, const Task& task) noexcept {
    try {
        Spread(n, workers, task);
    } catch (...) {
        for (std::size_t k = 0; k < n; ++k) {
            task(k);
        }
    }
}

// An entry of a partition's table in a merge: a value's hash and its
// owner's place in the partition's list + 1 (0: empty).
struct MergeSlot {
    std::uint32_t hash;
    std::uint32_t item;
};

unsigned PartitionOf(std::uint32_t h, unsigned partitions) noexcept {
    return static_cast<unsigned>((std::uint64_t{h} * partitions) >> 32);
}

} // namespace

// The merge in three parallel steps. (1) Lists: the records of all the
// tallies are split by hash into one partition per worker: a list of record
// places per partition, ordered by tally and place. (2) Owners: each
// partition walks its list in that order with a table of its own, so the
// first occurrence of a value owns it and later ones add their count to the
// owner's, the later record's count set to 0; the owners among this tally's
// records gather theirs apart, so this tally stays as it was until nothing
// can fail any more. (3) The result: its records are this tally's, then each
// part's owners in order, at offsets from prefix sums, written where this
// tally's records grow in place; the table grows in place too and is rebuilt
// by slot ranges. A part whose records are mostly new hands its arena chunks
// over instead of having its values copied; the others' new values are
// copied into fresh chunks, so that the bytes of values already present are
// not kept. The parts' tables are given back once the partitions are done,
// and each part's records as soon as they are copied.
class TURLLIST::PartsMerge {
public:
    // `from` is the tally merged into, then the parts.
    PartsMerge(const std::vector<TURLLIST*>& from, unsigned workers)
        : from_(from), into_(*from[0]), n_(from.size()), workers_(workers),
          partitions_(std::clamp(workers, 1u, kMostPartitions)) {}

    void Run() {
        if (n_ <= 1) {
            return;
        }
        SplitIntoLists();
        FindOwners();
        PrepareResult();
        // Nothing below can fail.
        WriteRecords();
        IndexRecords();
        HandOverBytes();
    }

private:
    // (1) The partitions' lists. Every task takes an equal range of all the
    // records, counts its share of each (tally, partition) in arrays of its
    // own, so that no two threads write the same cache line, then writes its
    // places where the prefix sums put them.
    void SplitIntoLists() {
        const std::size_t n = n_;
        const unsigned partitions = partitions_;
        const std::vector<TURLLIST*>& from = from_;
        std::vector<std::size_t> base(n + 1, 0);
        for (std::size_t p = 0; p < n; ++p) {
            base[p + 1] = base[p] + from[p]->items_.size();
        }
        const std::size_t all = base[n];
        if (all >= 0xffffffffu) {
            throw std::bad_alloc(); // places in a partition's table are 32 bits
        }
        const auto tasks = static_cast<unsigned>(std::clamp<std::size_t>(all, 1, partitions));
        lists_.Reserve(std::max<std::size_t>(all, 1) * sizeof(std::uint32_t));
        const std::size_t cells = n * partitions;
        std::vector<std::size_t> counts(std::size_t{tasks} * cells, 0); // [t][p * P + q]
        std::vector<std::int64_t> sums(std::size_t{tasks} * n, 0);
        const auto rangeOf = [&](unsigned t, std::size_t p) {
            const std::size_t lo = all * t / tasks;
            const std::size_t hi = all * (t + 1) / tasks;
            const std::size_t first = std::clamp(lo, base[p], base[p + 1]) - base[p];
            const std::size_t last = std::clamp(hi, base[p], base[p + 1]) - base[p];
            return std::pair{first, last};
        };
        parallel::For(tasks, [&](unsigned t) {
            const std::size_t bytes = all * sizeof(std::uint32_t);
            lists_.ZeroRange(bytes * t / tasks, bytes * (t + 1) / tasks);
            std::vector<std::size_t> mine(cells, 0);
            std::vector<std::int64_t> sum(n, 0);
            for (std::size_t p = 0; p < n; ++p) {
                const Records& records = from[p]->items_;
                const auto [first, last] = rangeOf(t, p);
                for (std::size_t i = first; i < last; ++i) {
                    ++mine[p * partitions + PartitionOf(records[i].hash, partitions)];
                    sum[p] += records[i].count;
                }
            }
            std::copy(mine.begin(), mine.end(),
                      counts.begin() + static_cast<std::ptrdiff_t>(t * cells));
            std::copy(sum.begin(), sum.end(), sums.begin() + static_cast<std::ptrdiff_t>(t * n));
        });
        // Where each (partition, tally, task) begins in the lists.
        std::vector<std::size_t> at(std::size_t{tasks} * cells, 0); // [t][p * P + q]
        slice_.assign(std::size_t{partitions} * (n + 1), 0);        // [q][p]
        std::size_t pos = 0;
        for (unsigned q = 0; q < partitions; ++q) {
            for (std::size_t p = 0; p < n; ++p) {
                slice_[q * (n + 1) + p] = pos;
                for (unsigned t = 0; t < tasks; ++t) {
                    at[t * cells + p * partitions + q] = pos;
                    pos += counts[t * cells + p * partitions + q];
                }
            }
            slice_[q * (n + 1) + n] = pos;
        }
        hits_.assign(n, 0);
        for (unsigned t = 0; t < tasks; ++t) {
            for (std::size_t p = 0; p < n; ++p) {
                hits_[p] += sums[t * n + p];
            }
        }
        list_ = reinterpret_cast<std::uint32_t*>(lists_.data());
        std::uint32_t* list = list_;
        parallel::For(tasks, [&](unsigned t) {
            std::vector<std::size_t> next(at.begin() + static_cast<std::ptrdiff_t>(t * cells),
                                          at.begin() + static_cast<std::ptrdiff_t>((t + 1) * cells));
            for (std::size_t p = 0; p < n; ++p) {
                const Records& records = from[p]->items_;
                const auto [first, last] = rangeOf(t, p);
                for (std::size_t i = first; i < last; ++i) {
                    list[next[p * partitions + PartitionOf(records[i].hash, partitions)]++] =
                        static_cast<std::uint32_t>(i);
                }
            }
        });
    }

    // (2) Owners and totals, one partition per worker. An entry of a
    // partition's table holds a value's hash and its owner's place in the
    // partition's list.
    void FindOwners() {
        const std::size_t n = n_;
        const std::vector<TURLLIST*>& from = from_;
        const std::uint32_t* list = list_;
        totalsRegion_.Reserve(std::max<std::size_t>(into_.items_.size(), 1) * sizeof(std::int64_t));
        totalsRegion_.ZeroRange(0, into_.items_.size() * sizeof(std::int64_t));
        totals_ = reinterpret_cast<std::int64_t*>(totalsRegion_.data());
        std::int64_t* totals = totals_;
        fresh_.assign(std::size_t{partitions_} * n, 0); // [q * n + p]: owners found
        parallel::For(partitions_, [&](unsigned q) {
            const std::size_t* bounds = &slice_[q * (n + 1)];
            const std::size_t size = bounds[n] - bounds[0];
            if (size == 0) {
                return;
            }
            const std::size_t capacity = Table::CapacityFor(size);
            Region table;
            table.Reserve(capacity * sizeof(MergeSlot));
            table.ZeroRange(0, capacity * sizeof(MergeSlot));
            auto* slots = reinterpret_cast<MergeSlot*>(table.data());
            const auto ownerOf = [&](std::size_t r, std::size_t& p) -> Record& {
                p = static_cast<std::size_t>(std::upper_bound(bounds, bounds + n + 1, r) - bounds) -
                    1;
                return from[p]->items_[list[r]];
            };
            constexpr std::size_t kBatch = 16;
            for (std::size_t p = 0; p < n; ++p) {
                Records& records = from[p]->items_;
                std::size_t found = 0;
                for (std::size_t r = bounds[p]; r < bounds[p + 1];) {
                    const std::size_t m = std::min(kBatch, bounds[p + 1] - r);
                    for (std::size_t k = 0; k < m; ++k) {
                        __builtin_prefetch(&records[list[r + k]]);
                    }
                    for (std::size_t k = 0; k < m; ++k) {
                        __builtin_prefetch(
                            &slots[Table::HomeIn(records[list[r + k]].hash, capacity)]);
                    }
                    for (std::size_t k = 0; k < m; ++k, ++r) {
                        Record& record = records[list[r]];
                        const std::uint32_t h = record.hash;
                        std::size_t s = Table::HomeIn(h, capacity);
                        bool owned = false;
                        if (p > 0) {
                            // The values of one tally are distinct: only those
                            // of earlier tallies can match.
                            const std::string_view value = ValueOf(record);
                            for (; slots[s].item != 0; s = Table::NextIn(s, capacity)) {
                                if (slots[s].hash != h) {
                                    continue;
                                }
                                std::size_t op = 0;
                                Record& owner = ownerOf(slots[s].item - 1, op);
                                if (owner.size == record.size &&
                                    entry::Holds(owner.data, record.size, value, kLongSize)) {
                                    if (op == 0) {
                                        totals[list[slots[s].item - 1]] += record.count;
                                    } else {
                                        owner.count += record.count;
                                    }
                                    record.count = 0;
                                    owned = true;
                                    break;
                                }
                            }
                        } else {
                            while (slots[s].item != 0) {
                                s = Table::NextIn(s, capacity);
                            }
                        }
                        if (!owned) {
                            slots[s] = MergeSlot{h, static_cast<std::uint32_t>(r + 1)};
                            ++found;
                        }
                    }
                }
                fresh_[q * n + p] = found;
            }
        });
        lists_.Release();
        for (std::size_t p = 1; p < n; ++p) {
            from[p]->table_->Release(); // the parts are consumed
        }
    }

    // (3a) Where each tally's new records go; everything that may fail is
    // had before this tally changes: the room of the records and the table,
    // the copies of the new values of parts not adopted, the list of chunks.
    void PrepareResult() {
        const std::size_t n = n_;
        const std::vector<TURLLIST*>& from = from_;
        offset_.assign(n + 1, 0);
        adopt_.assign(n, 0);
        offset_[1] = into_.items_.size();
        for (std::size_t p = 1; p < n; ++p) {
            std::size_t added = 0;
            for (unsigned q = 0; q < partitions_; ++q) {
                added += fresh_[q * n + p];
            }
            offset_[p + 1] = offset_[p] + added;
            adopt_[p] = added > 0 && added * 2 >= from[p]->items_.size();
        }
        count_ = offset_[n];
        if (count_ > Table::kMostItems) {
            throw std::bad_alloc();
        }
        capacity_ = Table::CapacityFor(count_);
        into_.items_.Reserve(count_);
        into_.table_->Reserve(capacity_);
        copies_.resize(n);
        Spread(n - 1, workers_, [&](std::size_t k) {
            const std::size_t p = k + 1;
            if (offset_[p + 1] == offset_[p] || adopt_[p]) {
                return;
            }
            // The part's new values into fresh chunks; the part is consumed,
            // so its records may point to the copies at once.
            copies_[p] = std::make_unique<Arena>();
            Records& source = from[p]->items_;
            for (std::size_t i = 0; i < source.size(); ++i) {
                if (source[i].count > 0) {
                    source[i].data = copies_[p]->Store(ValueOf(source[i]), source[i].count);
                }
            }
        });
        std::size_t chunks = into_.arena_->chunks.size();
        for (std::size_t p = 1; p < n; ++p) {
            chunks += adopt_[p] ? from[p]->arena_->chunks.size()
                                : (copies_[p] != nullptr ? copies_[p]->chunks.size() : 0);
        }
        into_.arena_->chunks.reserve(chunks);
        spilled_.resize(partitions_);
        for (memory::Vector<std::size_t>& s : spilled_) {
            s.reserve(256);
        }
    }

    // (3b) The records: this tally's with their totals, then each part's
    // owners at its offset.
    void WriteRecords() noexcept {
        const std::vector<TURLLIST*>& from = from_;
        Records& items = into_.items_;
        const std::size_t mine = items.size();
        EveryTask(n_, workers_, [&](std::size_t p) {
            // The live counts in the entries follow the records'.
            if (p == 0) {
                for (std::size_t i = 0; i < mine; ++i) {
                    if (totals_[i] != 0) {
                        items[i].count += totals_[i];
                        entry::SetCount(items[i].data, items[i].count);
                    }
                }
                return;
            }
            Records& source = from[p]->items_;
            items.Prefault(offset_[p], offset_[p + 1]);
            std::size_t j = offset_[p];
            for (std::size_t i = 0; i < source.size(); ++i) {
                if (source[i].count > 0) {
                    if (adopt_[p]) {
                        entry::SetCount(source[i].data, source[i].count);
                    }
                    items[j++] = source[i];
                }
            }
            source.Release();
        });
        totalsRegion_.Release();
        items.SetSize(count_);
    }

    // (3c) The table, by slot ranges: a record goes into the range of its
    // home slot; one whose probe would run past the range's end is put in
    // after all ranges are done, by ordinary probing. Any order of putting in
    // gives a table every look-up and later addition works with.
    void IndexRecords() noexcept {
        const unsigned partitions = partitions_;
        const std::size_t capacity = capacity_;
        const std::size_t count = count_;
        Records& items = into_.items_;
        Table& table = *into_.table_;
        table.valid = false;
        // Slots are at most 2^32, partitions at most 64: the product fits.
        const auto rangeBegin = [&](unsigned r) { return r * capacity / partitions; };
        std::vector<char> overflow(partitions, 0);
        EveryTask(partitions, partitions, [&](std::size_t r) {
            table.region.ZeroRange(rangeBegin(static_cast<unsigned>(r)) * sizeof(Table::Slot),
                                   rangeBegin(static_cast<unsigned>(r) + 1) * sizeof(Table::Slot));
        });
        table.region.MarkReady(capacity * sizeof(Table::Slot));
        table.capacity = capacity;
        Table::Slot* slots = table.slots();
        EveryTask(partitions, partitions, [&](std::size_t r) {
            const std::size_t begin = rangeBegin(static_cast<unsigned>(r));
            const std::size_t end = rangeBegin(static_cast<unsigned>(r) + 1);
            for (std::size_t j = 0; j < count; ++j) {
                const std::uint32_t h = items[j].hash;
                std::size_t s = table.HomeOf(h);
                if (s < begin || s >= end) {
                    continue; // another range's
                }
                while (s < end && slots[s].item != 0) {
                    ++s;
                }
                if (s == end) {
                    if (spilled_[r].size() == spilled_[r].capacity()) {
                        overflow[r] = 1; // the whole table is built again below
                        continue;
                    }
                    spilled_[r].push_back(j);
                    continue;
                }
                slots[s] = Table::Slot{h, static_cast<std::uint32_t>(j + 1), items[j].data};
            }
        });
        if (std::find(overflow.begin(), overflow.end(), 1) != overflow.end()) {
            table.Reset(capacity);
            for (std::size_t j = 0; j < count; ++j) {
                table.Insert(items[j].hash, j, items[j].data);
            }
        } else {
            for (const memory::Vector<std::size_t>& list : spilled_) {
                for (const std::size_t j : list) {
                    table.Insert(items[j].hash, j, items[j].data);
                }
            }
        }
        table.used = count;
        table.valid = true;
    }

    // (3d) The value bytes: the adopted parts' chunks and the copies join
    // this tally's arena; the Total takes the parts' hits.
    void HandOverBytes() noexcept {
        std::int64_t added = 0;
        for (std::size_t p = 1; p < n_; ++p) {
            added += hits_[p];
            Arena* source = adopt_[p] ? from_[p]->arena_.get() : copies_[p].get();
            if (source == nullptr) {
                continue;
            }
            for (Region& chunk : source->chunks) {
                into_.arena_->chunks.push_back(std::move(chunk));
            }
            source->chunks.clear();
            source->next = nullptr;
            source->left = 0;
        }
        into_.Total += added;
    }

    const std::vector<TURLLIST*>& from_;
    TURLLIST& into_;
    const std::size_t n_;
    const unsigned workers_;
    const unsigned partitions_;
    // (1)
    Region lists_; // std::uint32_t places, partition by partition
    std::uint32_t* list_ = nullptr;
    std::vector<std::size_t> slice_; // [q * (n + 1) + p]: where (partition, tally) begins
    std::vector<std::int64_t> hits_; // of each tally
    // (2)
    Region totalsRegion_; // of this tally's records
    std::int64_t* totals_ = nullptr;
    std::vector<std::size_t> fresh_; // [q * n + p]: owners found
    // (3)
    std::vector<std::size_t> offset_;
    std::vector<char> adopt_;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::unique_ptr<Arena>> copies_;
    std::vector<memory::Vector<std::size_t>> spilled_;
};

void TURLLIST::MergeParts(std::span<const std::unique_ptr<TURLLIST>> parts, unsigned workers) {
    std::vector<TURLLIST*> from{this};
    for (const std::unique_ptr<TURLLIST>& part : parts) {
        if (part == nullptr) {
            continue;
        }
        if (std::find(from.begin(), from.end(), part.get()) != from.end()) {
            throw std::logic_error("TURLLIST: a tally merged into itself or twice");
        }
        if (part->unsettled_) {
            throw std::logic_error("TURLLIST: merging an unsettled tally");
        }
        from.push_back(part.get());
    }
    Settle();
    const auto clearParts = [&from]() noexcept {
        for (std::size_t p = 1; p < from.size(); ++p) {
            from[p]->Clear();
        }
    };
    try {
        PartsMerge(from, workers).Run();
    } catch (...) {
        clearParts();
        throw;
    }
    // Handing back the parts' memory takes a while too: in parallel.
    try {
        Spread(from.size() - 1, workers, [&from](std::size_t p) { from[p + 1]->Clear(); });
    } catch (...) {
        clearParts(); // the threads could not be had
    }
}

} // namespace varnoki
