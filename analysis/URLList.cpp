// SPDX-License-Identifier: MIT
#include "URLList.h"

#include "Hash.h"
#include "Parallel.h"
#include "StringList.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

namespace varnoki {

int CompareURLCount(const TURLCOUNT& item1, const TURLCOUNT& item2) noexcept {
    if (item1.Count > item2.Count) {
        return 1;
    }
    if (item1.Count < item2.Count) {
        return -1;
    }
    return 0;
}

// Stable storage for the bytes of the tallied values: each distinct value is
// copied once into a large chunk, so a million values cost a million small
// copies and no heap string each. Every chunk is drawn from the budget.
struct TURLLIST::Arena {
    static constexpr std::size_t kChunk = std::size_t{1} << 16;

    struct Chunk {
        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };
    std::vector<Chunk> chunks;
    char* next = nullptr;
    std::size_t left = 0;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (const Chunk& chunk : chunks) {
            memory::Give(chunk.size);
        }
    }

    char* NewChunk(std::size_t size) {
        chunks.reserve(chunks.size() + 1);
        memory::Draw(size);
        try {
            chunks.push_back(Chunk{std::make_unique_for_overwrite<char[]>(size), size});
        } catch (...) {
            memory::Give(size);
            throw;
        }
        return chunks.back().bytes.get();
    }

    std::string_view Store(std::string_view text) {
        if (text.empty()) {
            return {};
        }
        if (text.size() > left) {
            if (text.size() > kChunk / 4) {
                // An oversized value gets a chunk of its own; the current
                // chunk stays in use for the small ones.
                char* own = NewChunk(text.size());
                std::memcpy(own, text.data(), text.size());
                return {own, text.size()};
            }
            next = NewChunk(kChunk);
            left = kChunk;
        }
        char* at = next;
        std::memcpy(at, text.data(), text.size());
        next += text.size();
        left -= text.size();
        return {at, text.size()};
    }
};

namespace {

std::uint64_t HashOf(std::string_view value) noexcept {
    return hash::Hash(hash::ProcessKey(), value);
}

} // namespace

// An allocator for tables whose empty state is all zero bytes. Large tables
// come straight from mmap: the system hands out zeroed pages, so the table
// needs no pass that writes its zeros, the pages are first touched by the
// threads that fill them, and they may be transparent huge pages. Value
// initialisation is skipped, as the memory is zero already. Drawn from the
// budget.
template <class T> struct ZeroedAllocator {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
    static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;
    using value_type = T;

    ZeroedAllocator() noexcept = default;
    template <class U> ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        const std::size_t bytes = n * sizeof(T);
        memory::Draw(bytes);
        if (bytes >= kMapThreshold) {
            void* p =
                ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                memory::Give(bytes);
                throw std::bad_alloc();
            }
#ifdef MADV_HUGEPAGE
            ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
            return static_cast<T*>(p);
        }
        T* p = nullptr;
        try {
            p = std::allocator<T>().allocate(n);
        } catch (...) {
            memory::Give(bytes);
            throw;
        }
        std::memset(static_cast<void*>(p), 0, bytes);
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kMapThreshold) {
            ::munmap(p, bytes);
        } else {
            std::allocator<T>().deallocate(p, n);
        }
        memory::Give(bytes);
    }
    // Value initialisation: the memory is zero already.
    template <class U> void construct(U*) noexcept {}
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U> bool operator==(const ZeroedAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T> using ZeroedVector = std::vector<T, ZeroedAllocator<T>>;

// Open-addressing hash table from a value to its record, one cache line a
// slot. While counting, the slot holds the live count, so a hit costs a
// single cache line: short values are compared against the copy inside the
// slot, long ones against the record's bytes after the inline part.
struct TURLLIST::Table {
    static constexpr std::size_t kInline = 32;

    struct alignas(64) Slot {
        std::uint64_t hash;
        std::int64_t count; // 0: the slot is empty
        std::uint64_t item; // position in items_
        std::uint64_t size;
        char head[kInline]; // the first bytes of the value
    };

    ZeroedVector<Slot> slots;
    std::size_t used = 0;
    bool valid = true; // slots match items_ positions

    static bool Matches(const Slot& slot, std::uint64_t h, std::string_view value,
                        const memory::Vector<Record>& items) noexcept {
        if (slot.hash != h || slot.size != value.size()) {
            return false;
        }
        const std::size_t head = value.size() < kInline ? value.size() : kInline;
        if (head != 0 && std::memcmp(slot.head, value.data(), head) != 0) {
            return false;
        }
        if (value.size() <= kInline) {
            return true;
        }
        const std::string_view stored = items[static_cast<std::size_t>(slot.item)].url;
        return std::memcmp(stored.data() + kInline, value.data() + kInline,
                           value.size() - kInline) == 0;
    }

    static void Put(Slot& slot, std::uint64_t h, std::string_view value, std::uint64_t item,
                    std::int64_t count) noexcept {
        slot.hash = h;
        slot.count = count;
        slot.item = item;
        slot.size = value.size();
        const std::size_t head = value.size() < kInline ? value.size() : kInline;
        if (head != 0) {
            std::memcpy(slot.head, value.data(), head);
        }
    }

    void Fill(Slot& slot, std::uint64_t h, std::string_view value, std::uint64_t item,
              std::int64_t count) noexcept {
        Put(slot, h, value, item, count);
        ++used;
    }

    // The slot count Rebuild gives `n` records: at most 70 % full.
    static std::size_t CapacityFor(std::size_t n) noexcept {
        std::size_t capacity = 64;
        while (capacity * 7 < n * 10) {
            capacity *= 2;
        }
        return capacity;
    }

    // Rebuilds the table from the records, which then hold the counts.
    void Rebuild(const memory::Vector<Record>& items) {
        const std::size_t capacity = CapacityFor(items.size());
        ZeroedVector<Slot> fresh(capacity); // every count 0
        slots.swap(fresh);
        used = 0;
        const std::size_t mask = capacity - 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::uint64_t h = items[i].hash;
            std::size_t s = h & mask;
            while (slots[s].count != 0) {
                s = (s + 1) & mask;
            }
            Fill(slots[s], h, items[i].url, i, items[i].count);
        }
        valid = true;
    }

    // Doubles the table, keeping the live counts in the slots.
    void Grow() {
        ZeroedVector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const Slot& from : old) {
            if (from.count == 0) {
                continue;
            }
            std::size_t s = from.hash & mask;
            while (slots[s].count != 0) {
                s = (s + 1) & mask;
            }
            slots[s] = from;
        }
    }
};

TURLLIST::TURLLIST() : arena_(std::make_unique<Arena>()), table_(std::make_unique<Table>()) {
    table_->Rebuild(items_);
}

TURLLIST::~TURLLIST() = default;

void TURLLIST::Clear() noexcept {
    Total = 0;
    items_.clear();
    items_.shrink_to_fit();
    arena_ = std::make_unique<Arena>();
    table_->slots.clear();
    table_->slots.shrink_to_fit();
    table_->used = 0;
    table_->valid = false;
    unsettled_ = false;
}

std::int64_t TURLLIST::GetCount() const noexcept {
    return static_cast<std::int64_t>(items_.size());
}

void TURLLIST::Settle() noexcept {
    if (!unsettled_) {
        return;
    }
    for (const Table::Slot& slot : table_->slots) {
        if (slot.count != 0) {
            items_[static_cast<std::size_t>(slot.item)].count = slot.count;
        }
    }
    unsettled_ = false;
}

void TURLLIST::CheckIndex(std::int64_t index) const {
    if (index < 0 || index >= GetCount()) {
        throw EStringListError(index);
    }
    if (unsettled_) {
        throw std::logic_error("TURLLIST: records read before Settle");
    }
}

void TURLLIST::GetItem(std::int64_t index, TURLCOUNT& record) const {
    CheckIndex(index);
    const Record& r = items_[static_cast<std::size_t>(index)];
    record.URL.assign(r.url);
    record.Count = r.count;
}

std::string_view TURLLIST::URLAt(std::int64_t index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].url;
}

std::int64_t TURLLIST::CountAt(std::int64_t index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].count;
}

std::int64_t TURLLIST::IndexOfURL(std::string_view value) const noexcept {
    if (items_.empty()) {
        return -1;
    }
    if (!table_->valid) {
        // After a sort the table no longer matches the positions: scan.
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].url == value) {
                return static_cast<std::int64_t>(i);
            }
        }
        return -1;
    }
    const std::uint64_t h = HashOf(value);
    const std::size_t mask = table_->slots.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const Table::Slot& slot = table_->slots[s];
        if (slot.count == 0) {
            return -1;
        }
        if (Table::Matches(slot, h, value, items_)) {
            return static_cast<std::int64_t>(slot.item);
        }
    }
}

void TURLLIST::PrepareTable() {
    if (!table_->valid) {
        // The records were reordered (or cleared): index them anew. They hold
        // every count, as Sort settles first.
        table_->Rebuild(items_);
    }
}

void TURLLIST::AddURL(std::string_view value) {
    PrepareTable();
    if (std::int64_t* live = Add(value, HashOf(value), 1); live != nullptr && !unsettled_) {
        // One value: bring its record up to date at once instead of walking
        // the table.
        items_[static_cast<std::size_t>(liveItem_)].count = *live;
    }
}

void TURLLIST::AddURLs(const std::string_view* values, std::size_t n) {
    AddBatched(
        n, [values](std::size_t i) { return values[i]; },
        [values](std::size_t i) { return HashOf(values[i]); },
        [](std::size_t) { return std::int64_t{1}; });
}

std::uint64_t TURLLIST::HashOf(std::string_view value) noexcept {
    return varnoki::HashOf(value);
}

void TURLLIST::AddCounts(const std::string_view* values, const std::int64_t* hits,
                         std::size_t n, std::int64_t* records) {
    AddCounts(values, nullptr, hits, n, records);
}

void TURLLIST::AddCounts(const std::string_view* values, const std::uint64_t* given,
                         const std::int64_t* hits, std::size_t n, std::int64_t* records) {
    PrepareTable();
    constexpr std::size_t kBatch = 16;
    std::uint64_t hashes[kBatch];
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(n - done, kBatch);
        const std::size_t mask = table_->slots.size() - 1;
        for (std::size_t k = 0; k < m; ++k) {
            hashes[k] = given != nullptr ? given[done + k] : varnoki::HashOf(values[done + k]);
            __builtin_prefetch(&table_->slots[hashes[k] & mask]);
        }
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t i = done + k;
            if (Add(values[i], hashes[k], hits[i]) != nullptr) {
                unsettled_ = true;
                records[i] = static_cast<std::int64_t>(liveItem_);
            } else {
                records[i] = static_cast<std::int64_t>(items_.size() - 1);
            }
        }
        done += m;
    }
}

void TURLLIST::Merge(const TURLLIST& part) {
    if (part.unsettled_) {
        throw std::logic_error("TURLLIST: merging an unsettled tally");
    }
    const auto& records = part.items_;
    // The part's records keep their hashes, under this process's key.
    AddBatched(
        records.size(), [&records](std::size_t i) { return records[i].url; },
        [&records](std::size_t i) { return records[i].hash; },
        [&records](std::size_t i) { return records[i].count; });
    Settle();
}

namespace {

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
// high bits; the tables inside a partition use the low bits.
constexpr unsigned kMostPartitions = 64;

unsigned PartitionOf(std::uint64_t h, unsigned partitions) noexcept {
    return static_cast<unsigned>(((h >> 32) * partitions) >> 32);
}

} // namespace

// A value of a parallel merge, held by the partition its hash falls in: the
// record of its first occurrence and where its running total is kept.
struct TURLLIST::MergeEntry {
    std::uint64_t hash;
    const char* data; // the value's bytes
    std::uint64_t size;
    std::int64_t total;
    std::int64_t* dest; // where the total goes; null: the entry is empty
};

// The merge in three parallel steps. (1) The hashes the records keep are
// gathered into one compact array a tally. (2) The values are split by hash into one partition per
// worker; each partition walks the tallies in order and their records in
// order, so the first occurrence of a value owns it and later ones add their
// count to the owner's total; the owners of a (consumed) part are marked in
// its records. (3) The result's records are this tally's, then each part's
// marked ones in order, at offsets from prefix sums; the table is rebuilt
// from them by slot ranges. Everything is allocated before this tally
// changes, so a failure leaves it as it was. A part whose records are mostly
// new hands its arena chunks over instead of having its values copied; the
// others' new values are copied into fresh chunks, so that the bytes of
// values already present are not kept.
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
        MergeAll(from, workers);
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

void TURLLIST::MergeAll(const std::vector<TURLLIST*>& from, unsigned workers) {
    const std::size_t n = from.size();
    if (n <= 1) {
        return;
    }
    const unsigned partitions = std::clamp(workers, 1u, kMostPartitions);

    // (1) Every record's hash in a compact array, the tallies' hits and the
    // size of every tally's share of each partition. The records of all the
    // tallies are cut into equal ranges, one a worker, so that no worker
    // waits for another with a larger tally. Every task counts in arrays of
    // its own, so that no two threads write the same cache line while they
    // work.
    std::vector<ZeroedVector<std::uint64_t>> hashes(n);
    std::vector<std::size_t> base(n + 1, 0);
    for (std::size_t p = 0; p < n; ++p) {
        hashes[p].resize(from[p]->items_.size());
        base[p + 1] = base[p] + from[p]->items_.size();
    }
    const std::size_t all = base[n];
    const auto tasks = static_cast<unsigned>(
        std::clamp<std::size_t>(all, 1, std::clamp(workers, 1u, kMostPartitions)));
    std::vector<std::size_t> shares(std::size_t{tasks} * n * partitions, 0);
    std::vector<std::int64_t> sums(std::size_t{tasks} * n, 0);
    parallel::For(tasks, [&](unsigned t) {
        const std::size_t lo = all * t / tasks;
        const std::size_t hi = all * (t + 1) / tasks;
        std::vector<std::size_t> mine(n * partitions, 0);
        std::vector<std::int64_t> sum(n, 0);
        for (std::size_t p = 0; p < n; ++p) {
            const memory::Vector<Record>& records = from[p]->items_;
            const std::size_t first = std::max(lo, base[p]) - base[p];
            const std::size_t last = std::min(hi, base[p + 1]);
            for (std::size_t i = first; i + base[p] < last; ++i) {
                const std::uint64_t h = records[i].hash;
                hashes[p][i] = h;
                ++mine[p * partitions + PartitionOf(h, partitions)];
                sum[p] += records[i].count;
            }
        }
        std::copy(mine.begin(), mine.end(),
                  shares.begin() + static_cast<std::ptrdiff_t>(t * n * partitions));
        std::copy(sum.begin(), sum.end(), sums.begin() + static_cast<std::ptrdiff_t>(t * n));
    });
    std::vector<std::size_t> share(n * partitions, 0); // [p * partitions + q]
    std::vector<std::int64_t> hits(n, 0);
    for (unsigned t = 0; t < tasks; ++t) {
        for (std::size_t k = 0; k < n * partitions; ++k) {
            share[k] += shares[t * n * partitions + k];
        }
        for (std::size_t p = 0; p < n; ++p) {
            hits[p] += sums[t * n + p];
        }
    }
    memory::Vector<std::int64_t> totals(items_.size()); // of this tally's records

    // (2) Owners and totals, one partition per worker. Nothing is written
    // into the records while the partitions work; at the end each owner's
    // total goes to its place, negated: this tally's in `totals`, a part's
    // into its record, where a negative count marks the record as new.
    std::vector<std::size_t> fresh(partitions * n, 0); // [q * n + p]: new records found
    parallel::For(partitions, [&](unsigned q) {
        std::size_t most = 0;
        for (std::size_t p = 0; p < n; ++p) {
            most = std::max(most, share[p * partitions + q]);
        }
        std::size_t capacity = 16;
        while (capacity < most * 2) {
            capacity *= 2;
        }
        ZeroedVector<MergeEntry> table(capacity);
        std::size_t used = 0;
        const auto grow = [&] {
            ZeroedVector<MergeEntry> wider(capacity * 2);
            capacity *= 2;
            const std::size_t mask = capacity - 1;
            for (const MergeEntry& entry : table) {
                if (entry.dest == nullptr) {
                    continue;
                }
                std::size_t t = entry.hash & mask;
                while (wider[t].dest != nullptr) {
                    t = (t + 1) & mask;
                }
                wider[t] = entry;
            }
            table.swap(wider);
        };
        std::vector<std::size_t> found(n, 0);
        constexpr std::size_t kBatch = 16;
        std::size_t batch[kBatch];
        std::size_t at[kBatch];
        for (std::size_t p = 0; p < n; ++p) {
            memory::Vector<Record>& records = from[p]->items_;
            const std::uint64_t* h = hashes[p].data();
            std::size_t left = share[p * partitions + q];
            std::size_t i = 0;
            while (left > 0) {
                // A batch of this partition's records. The values of one
                // tally are distinct, so none of a batch can match another
                // of it: each is looked up among the earlier tallies' values,
                // the probes and the owners' bytes fetched ahead.
                std::size_t m = 0;
                for (; m < kBatch && left > 0; ++i) {
                    if (PartitionOf(h[i], partitions) == q) {
                        __builtin_prefetch(&records[i]);
                        batch[m++] = i;
                        --left;
                    }
                }
                while ((used + m) * 10 > capacity * 7) {
                    grow();
                }
                const std::size_t mask = capacity - 1;
                for (std::size_t k = 0; k < m; ++k) {
                    __builtin_prefetch(&table[h[batch[k]] & mask]);
                }
                for (std::size_t k = 0; k < m; ++k) {
                    const std::size_t j = batch[k];
                    const std::size_t size = records[j].url.size();
                    std::size_t s = h[j] & mask;
                    while (table[s].dest != nullptr &&
                           (table[s].hash != h[j] || table[s].size != size)) {
                        s = (s + 1) & mask;
                    }
                    if (table[s].dest != nullptr) {
                        __builtin_prefetch(table[s].data);
                    }
                    at[k] = s;
                }
                for (std::size_t k = 0; k < m; ++k) {
                    const std::size_t j = batch[k];
                    Record& record = records[j];
                    const std::string_view value = record.url;
                    std::size_t s = at[k];
                    // Walk on from the first entry of the same hash and size
                    // to the value or the end of the probe; entries this
                    // batch added hold other values.
                    for (; table[s].dest != nullptr; s = (s + 1) & mask) {
                        const MergeEntry& entry = table[s];
                        if (entry.hash == h[j] && entry.size == value.size() &&
                            (value.empty() ||
                             std::memcmp(entry.data, value.data(), value.size()) == 0)) {
                            break;
                        }
                    }
                    if (table[s].dest != nullptr) {
                        table[s].total += record.count;
                        continue;
                    }
                    table[s] = MergeEntry{h[j], value.data(), value.size(), record.count,
                                          p == 0 ? &totals[j] : &record.count};
                    ++used;
                    ++found[p];
                }
            }
        }
        for (std::size_t p = 0; p < n; ++p) {
            fresh[q * n + p] = found[p];
        }
        for (const MergeEntry& entry : table) {
            if (entry.dest != nullptr) {
                *entry.dest = -entry.total;
            }
        }
    });

    // (3) Where each tally's new records go.
    std::vector<std::size_t> offset(n + 1, 0);
    std::vector<char> adopt(n, 0);
    offset[1] = items_.size();
    for (std::size_t p = 1; p < n; ++p) {
        std::size_t added = 0;
        for (unsigned q = 0; q < partitions; ++q) {
            added += fresh[q * n + p];
        }
        offset[p + 1] = offset[p] + added;
        adopt[p] = added > 0 && added * 2 >= from[p]->items_.size();
    }
    const std::size_t count = offset[n];
    memory::Vector<Record> records(count);
    std::vector<std::unique_ptr<Arena>> copies(n);
    Spread(n, workers, [&](std::size_t p) {
        const memory::Vector<Record>& source = from[p]->items_;
        if (p == 0) {
            for (std::size_t i = 0; i < source.size(); ++i) {
                records[i] = Record{source[i].url, -totals[i], source[i].hash};
            }
            return;
        }
        if (offset[p + 1] == offset[p]) {
            return;
        }
        if (!adopt[p]) {
            copies[p] = std::make_unique<Arena>();
        }
        std::size_t j = offset[p];
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i].count > 0) {
                continue; // counted with an earlier tally's record
            }
            const std::string_view url = adopt[p] ? source[i].url : copies[p]->Store(source[i].url);
            records[j] = Record{url, -source[i].count, source[i].hash};
            ++j;
        }
    });
    hashes.clear();

    // The table, by slot ranges: a record goes into the range of its home
    // slot; one whose probe would run past the range's end is put in after
    // all ranges are done, by ordinary probing. Any order of putting in gives
    // a table every look-up and later addition works with.
    const std::size_t capacity = Table::CapacityFor(count);
    ZeroedVector<Table::Slot> slots(capacity);
    const std::size_t mask = capacity - 1;
    const int shift = std::countr_zero(capacity);
    // Slots are fewer than 2^58 (64 bytes each), partitions at most 64: the
    // products below fit in 64 bits.
    const auto rangeOf = [&](std::size_t s) {
        return static_cast<unsigned>(((s + 1) * partitions - 1) >> shift);
    };
    const auto rangeBegin = [&](unsigned r) { return r * capacity / partitions; };
    std::vector<memory::Vector<std::size_t>> spilled(partitions);
    parallel::For(partitions, [&](unsigned r) {
        const std::size_t end = rangeBegin(r + 1);
        for (std::size_t j = 0; j < count; ++j) {
            std::size_t s = records[j].hash & mask;
            if (rangeOf(s) != r) {
                continue;
            }
            while (s < end && slots[s].count != 0) {
                ++s;
            }
            if (s == end) {
                spilled[r].push_back(j);
                continue;
            }
            Table::Put(slots[s], records[j].hash, records[j].url, j, records[j].count);
        }
    });
    for (const memory::Vector<std::size_t>& list : spilled) {
        for (const std::size_t j : list) {
            std::size_t s = records[j].hash & mask;
            while (slots[s].count != 0) {
                s = (s + 1) & mask;
            }
            Table::Put(slots[s], records[j].hash, records[j].url, j, records[j].count);
        }
    }
    std::size_t chunks = arena_->chunks.size();
    for (std::size_t p = 1; p < n; ++p) {
        chunks += adopt[p] ? from[p]->arena_->chunks.size()
                           : (copies[p] != nullptr ? copies[p]->chunks.size() : 0);
    }
    arena_->chunks.reserve(chunks);

    // Nothing below can fail.
    std::int64_t added = 0;
    for (std::size_t p = 1; p < n; ++p) {
        added += hits[p];
        Arena* source = adopt[p] ? from[p]->arena_.get() : copies[p].get();
        if (source == nullptr) {
            continue;
        }
        for (Arena::Chunk& chunk : source->chunks) {
            arena_->chunks.push_back(std::move(chunk));
        }
        source->chunks.clear();
        source->next = nullptr;
        source->left = 0;
    }
    items_.swap(records);
    table_->slots.swap(slots);
    table_->used = count;
    table_->valid = true;
    Total += added;
}

// Takes the hashes of a batch first and prefetches each value's home slot, so that the
// cache misses of the batch overlap instead of following one another.
template <class ValueAt, class HashAt, class HitsAt>
void TURLLIST::AddBatched(std::size_t n, ValueAt value, HashAt hash, HitsAt hits) {
    PrepareTable();
    constexpr std::size_t kBatch = 16;
    std::uint64_t hashes[kBatch];
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(n - done, kBatch);
        const std::size_t mask = table_->slots.size() - 1;
        for (std::size_t k = 0; k < m; ++k) {
            hashes[k] = hash(done + k);
            __builtin_prefetch(&table_->slots[hashes[k] & mask]);
        }
        for (std::size_t k = 0; k < m; ++k) {
            if (Add(value(done + k), hashes[k], hits(done + k)) != nullptr) {
                unsettled_ = true;
            }
        }
        done += m;
    }
}

std::int64_t* TURLLIST::Add(std::string_view value, std::uint64_t h, std::int64_t hits) {
    const std::size_t mask = table_->slots.size() - 1;
    std::size_t s = h & mask;
    while (table_->slots[s].count != 0 && !Table::Matches(table_->slots[s], h, value, items_)) {
        s = (s + 1) & mask;
    }
    Table::Slot& slot = table_->slots[s];
    Total += hits;
    if (slot.count != 0) {
        slot.count += hits;
        liveItem_ = slot.item;
        return &slot.count;
    }
    {
        // A new value: its record goes at the end, its count in the slot.
        // The table doubles once it is 70 % full: a little more probing for
        // half the memory of keeping it half empty. Room is made before
        // anything changes, so a failure to get memory leaves the tally
        // as it was.
        if (items_.size() == items_.capacity()) {
            items_.reserve(items_.size() < 16 ? 16 : items_.size() * 2);
        }
        const std::string_view stored = arena_->Store(value);
        items_.push_back(Record{stored, hits, h});
        table_->Fill(slot, h, stored, items_.size() - 1, hits);
        if (table_->used * 10 > table_->slots.size() * 7) {
            table_->Grow();
        }
    }
    return nullptr;
}

void TURLLIST::Sort() {
    Settle();
    if (items_.size() <= 1) {
        return;
    }
    QuickSort(0, GetCount() - 1);
    table_->valid = false;
}

// The quicksort whose exact exchanges decide where records of equal count
// end up: the middle record is the pivot, both scans stop at records equal
// to it, and equal records are exchanged. The two ranges a partition leaves
// are disjoint, so sorting the smaller one by recursion and the larger one by
// the loop gives the same order as any other sequence, with O(log n) depth.
void TURLLIST::QuickSort(std::int64_t L, std::int64_t R) noexcept {
    for (;;) {
        std::int64_t I = L;
        std::int64_t J = R;
        // Comparisons use only the count, so the pivot record is represented
        // by its count; it stays the pivot even when an exchange moves it.
        const std::int64_t pivot = items_[static_cast<std::size_t>((L + R) / 2)].count;
        do {
            while (items_[static_cast<std::size_t>(I)].count < pivot) {
                ++I;
            }
            while (items_[static_cast<std::size_t>(J)].count > pivot) {
                --J;
            }
            if (I <= J) {
                std::swap(items_[static_cast<std::size_t>(I)], items_[static_cast<std::size_t>(J)]);
                ++I;
                --J;
            }
        } while (I <= J);

        if (J - L < R - I) {
            if (L < J) {
                QuickSort(L, J);
            }
            if (I >= R) {
                return;
            }
            L = I;
        } else {
            if (I < R) {
                QuickSort(I, R);
            }
            if (L >= J) {
                return;
            }
            R = J;
        }
    }
}

} // namespace varnoki
