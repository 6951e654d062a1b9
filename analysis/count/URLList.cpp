// SPDX-License-Identifier: MIT
#include "count/URLList.h"

#include "count/Hash.h"
#include "Parallel.h"
#include "source/StringList.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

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

namespace {

// The tally's memory is memory::Region: drawn from the budget before it
// exists, grown in place, and faulted in for writing before it is used, by
// the thread that is about to write it.
using memory::Region;

std::uint32_t HashOf(std::string_view value) noexcept {
    const std::uint64_t h = hash::Hash(hash::ProcessKey(), value);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint64_t Load64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint32_t Load32(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Whether the `n` bytes at `a` and `b` are equal. Short values, the common
// case, are compared in a few word loads that stay inside both ranges.
inline bool BytesEqual(const char* a, const char* b, std::size_t n) noexcept {
    if (n >= 8) {
        if (n > 32) {
            return std::memcmp(a, b, n) == 0;
        }
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (Load64(a + i) != Load64(b + i)) {
                return false;
            }
        }
        return Load64(a + n - 8) == Load64(b + n - 8);
    }
    if (n >= 4) {
        return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
    }
    if (n == 0) {
        return true;
    }
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

} // namespace

// In the arena every value's bytes follow a header that a hit reads and
// writes in the same cache line as the bytes: the live count (8 bytes) and
// the size tag (4), and before them, for a value too long for the tag, its
// size (8).
namespace entry {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kLongHeader = 20;

inline std::int64_t Count(const char* data) noexcept {
    std::int64_t n;
    std::memcpy(&n, data - 12, 8);
    return n;
}
inline void SetCount(char* data, std::int64_t n) noexcept {
    std::memcpy(data - 12, &n, 8);
}
inline std::uint32_t Tag(const char* data) noexcept {
    std::uint32_t t;
    std::memcpy(&t, data - 4, 4);
    return t;
}
inline std::size_t LongSize(const char* data) noexcept {
    std::uint64_t n;
    std::memcpy(&n, data - 20, 8);
    return static_cast<std::size_t>(n);
}

// Whether the entry at `data` holds `value`, whose size tag is `tag`.
inline bool Holds(const char* data, std::uint32_t tag, std::string_view value,
                  std::uint32_t longSize) noexcept {
    if (Tag(data) != tag) {
        return false;
    }
    if (tag == longSize) {
        return LongSize(data) == value.size() &&
               std::memcmp(data, value.data(), value.size()) == 0;
    }
    return BytesEqual(data, value.data(), value.size());
}

} // namespace entry

std::string_view TURLLIST::ValueOf(const Record& record) noexcept {
    if (record.size != kLongSize) {
        return {record.data, record.size};
    }
    return {record.data, entry::LongSize(record.data)};
}

// ---- records

TURLLIST::Records::~Records() {
    Release();
}

void TURLLIST::Records::Release() noexcept {
    region_.Release();
    data_ = nullptr;
    size_ = ready_ = capacity_ = 0;
}

void TURLLIST::Records::Reserve(std::size_t n) {
    if (n <= capacity_) {
        return;
    }
    if (n > static_cast<std::size_t>(-1) / sizeof(Record)) {
        throw std::bad_alloc();
    }
    region_.Reserve(n * sizeof(Record));
    data_ = reinterpret_cast<Record*>(region_.data());
    capacity_ = region_.size() / sizeof(Record);
}

void TURLLIST::Records::Prefault(std::size_t from, std::size_t to) noexcept {
    region_.Prefault(from * sizeof(Record), to * sizeof(Record));
}

void TURLLIST::Records::MakeRoom(std::size_t n) {
    if (n > capacity_) {
        // Doubling keeps appends O(1); the mapping grows in place.
        Reserve(std::max({n, capacity_ * 2, memory::PageSize() / sizeof(Record)}));
    }
    // The next stretch of records is faulted in at once: an eighth of what
    // is there, between 64 KiB and 8 MiB.
    const std::size_t step =
        std::clamp(size_ / 8, (std::size_t{64} << 10) / sizeof(Record),
                   (std::size_t{8} << 20) / sizeof(Record));
    const std::size_t to = std::min(capacity_, std::max(n, ready_ + step));
    Prefault(ready_, to);
    ready_ = to;
}

// ---- value bytes

// Stable storage for the bytes of the tallied values: each distinct value is
// copied once into a large chunk, so a million values cost a million small
// copies and no heap string each. Chunks grow from 64 KiB to 1 MiB; every
// chunk is drawn from the budget and faulted in when it is made.
struct TURLLIST::Arena {
    static constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
    static constexpr std::size_t kLargestChunk = std::size_t{1} << 20;

    std::vector<Region> chunks;
    char* next = nullptr;
    std::size_t left = 0;
    std::size_t chunkSize = kFirstChunk;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    char* NewChunk(std::size_t size) {
        chunks.reserve(chunks.size() + 1);
        Region chunk;
        chunk.Reserve(size);
        chunk.Prefault(0, chunk.size());
        chunks.push_back(std::move(chunk));
        return chunks.back().data();
    }

    // Copies `text` behind its header with the count `count` and returns
    // where its bytes are.
    char* Store(std::string_view text, std::int64_t count) {
        const bool isLong = text.size() >= kLongSize;
        const std::size_t header = isLong ? entry::kLongHeader : entry::kHeader;
        if (text.size() > static_cast<std::size_t>(-1) - header) {
            throw std::bad_alloc();
        }
        const std::size_t need = header + text.size();
        char* at = nullptr;
        if (need > left) {
            if (need > chunkSize / 4) {
                // An oversized value gets a chunk of its own; the current
                // chunk stays in use for the small ones.
                at = NewChunk(need);
            } else {
                next = NewChunk(chunkSize);
                left = chunks.back().size();
                chunkSize = std::min(chunkSize * 2, kLargestChunk);
            }
        }
        if (at == nullptr) {
            at = next;
            next += need;
            left -= need;
        }
        char* data = at + header;
        if (isLong) {
            const std::uint64_t n = text.size();
            std::memcpy(data - 20, &n, 8);
        }
        entry::SetCount(data, count);
        const std::uint32_t tag = isLong ? kLongSize : static_cast<std::uint32_t>(text.size());
        std::memcpy(data - 4, &tag, 4);
        if (!text.empty()) {
            std::memcpy(data, text.data(), text.size());
        }
        return data;
    }
};

// ---- the table

// Open-addressing hash table from a value to its record: 16 bytes a slot,
// 32 bits of the value's hash, the record's place and where the value's
// entry is in the arena, so that a hit costs the slot and the entry's line,
// which holds the live count, the size and the first bytes. Its memory is
// one mapping: doubling extends it in place and re-indexes the records,
// which keep their hashes, so two tables never exist at once.
struct TURLLIST::Table {
    struct Slot {
        std::uint32_t hash;
        std::uint32_t item; // position in items_ + 1; 0: the slot is empty
        char* data;         // the value's bytes in the arena
    };
    // Records a table can index: the places must fit in 32 bits, and the
    // slot index comes from the 32 hash bits.
    static constexpr std::size_t kMostItems = (std::size_t{1} << 32) / 10 * 7;
    static constexpr std::size_t kFirstCapacity = 512;

    Region region;
    std::size_t capacity = 0; // slots in use (a power of two), 0: none
    std::size_t used = 0;
    bool valid = false; // slots match items_ positions

    Slot* slots() const noexcept { return reinterpret_cast<Slot*>(region.data()); }

    // The slot count for `n` records: at most 70 % full.
    static std::size_t CapacityFor(std::size_t n) {
        if (n > kMostItems) {
            throw std::bad_alloc();
        }
        std::size_t c = kFirstCapacity;
        while (c * 7 < n * 10) {
            c *= 2;
        }
        return c;
    }

    // Room for `c` slots; the slots in use stay as they are.
    void Reserve(std::size_t c) { region.Reserve(c * sizeof(Slot)); }

    // Empties the first `c` slots (Reserve'd) and makes them the table.
    void Reset(std::size_t c) noexcept {
        region.ZeroRange(0, c * sizeof(Slot));
        region.MarkReady(c * sizeof(Slot));
        capacity = c;
        used = 0;
    }

    void Insert(std::uint32_t h, std::size_t item, char* data) noexcept {
        const std::size_t mask = capacity - 1;
        Slot* s = slots();
        std::size_t at = h & mask;
        while (s[at].item != 0) {
            at = (at + 1) & mask;
        }
        s[at] = Slot{h, static_cast<std::uint32_t>(item + 1), data};
    }

    // Indexes `items` anew in a table of `c` slots (at least CapacityFor).
    void Rebuild(const Records& items, std::size_t c) {
        Reserve(c);
        Reset(c);
        for (std::size_t i = 0; i < items.size(); ++i) {
            Insert(items[i].hash, i, items[i].data);
        }
        used = items.size();
        valid = true;
    }

    void Release() noexcept {
        region.Release();
        capacity = used = 0;
        valid = false;
    }
};

// ---- the tally

TURLLIST::TURLLIST() : arena_(std::make_unique<Arena>()), table_(std::make_unique<Table>()) {}

TURLLIST::~TURLLIST() = default;

void TURLLIST::Clear() noexcept {
    Total = 0;
    items_.Release();
    arena_ = std::make_unique<Arena>();
    table_->Release();
    unsettled_ = false;
}

std::int64_t TURLLIST::GetCount() const noexcept {
    return static_cast<std::int64_t>(items_.size());
}

void TURLLIST::Settle() noexcept {
    if (!unsettled_) {
        return;
    }
    // The records, in order, and their entries, mostly in the same order.
    for (std::size_t i = 0; i < items_.size(); ++i) {
        items_[i].count = entry::Count(items_[i].data);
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
    record.URL.assign(ValueOf(r));
    record.Count = r.count;
}

std::string_view TURLLIST::URLAt(std::int64_t index) const {
    CheckIndex(index);
    return ValueOf(items_[static_cast<std::size_t>(index)]);
}

std::int64_t TURLLIST::CountAt(std::int64_t index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].count;
}

namespace {

std::uint32_t SizeTag(std::size_t size) noexcept {
    return size >= 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(size);
}

} // namespace

std::int64_t TURLLIST::IndexOfURL(std::string_view value) const noexcept {
    if (items_.empty()) {
        return -1;
    }
    if (!table_->valid) {
        // After a sort the table no longer matches the positions: scan.
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (ValueOf(items_[i]) == value) {
                return static_cast<std::int64_t>(i);
            }
        }
        return -1;
    }
    const std::uint32_t h = HashOf(value);
    const std::uint32_t tag = SizeTag(value.size());
    const std::size_t mask = table_->capacity - 1;
    const Table::Slot* slots = table_->slots();
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const Table::Slot slot = slots[s];
        if (slot.item == 0) {
            return -1;
        }
        if (slot.hash == h && entry::Holds(slot.data, tag, value, kLongSize)) {
            return static_cast<std::int64_t>(slot.item - 1);
        }
    }
}

void TURLLIST::PrepareTable() {
    if (!table_->valid) {
        // The records were reordered (or cleared): index them anew.
        table_->Rebuild(items_, Table::CapacityFor(items_.size()));
    }
}

void TURLLIST::AddURL(std::string_view value) {
    PrepareTable();
    if (const std::int64_t i = Add(value, HashOf(value), 1); i >= 0) {
        // One value: bring its record up to date at once.
        Record& record = items_[static_cast<std::size_t>(i)];
        record.count = entry::Count(record.data);
    }
}

void TURLLIST::AddURLs(const std::string_view* values, std::size_t n) {
    AddBatched(
        n, [values](std::size_t i) { return values[i]; },
        [values](std::size_t i) { return HashOf(values[i]); },
        [](std::size_t) { return std::int64_t{1}; }, [](std::size_t, std::int64_t) {});
}

std::uint32_t TURLLIST::HashOf(std::string_view value) noexcept {
    return varnoki::HashOf(value);
}

void TURLLIST::AddCounts(const std::string_view* values, const std::int64_t* hits,
                         std::size_t n, std::int64_t* records) {
    AddCounts(values, nullptr, hits, n, records);
}

void TURLLIST::AddCounts(const std::string_view* values, const std::uint32_t* given,
                         const std::int64_t* hits, std::size_t n, std::int64_t* records) {
    AddBatched(
        n, [values](std::size_t i) { return values[i]; },
        [values, given](std::size_t i) {
            return given != nullptr ? given[i] : varnoki::HashOf(values[i]);
        },
        [hits](std::size_t i) { return hits[i]; },
        [this, records](std::size_t i, std::int64_t at) {
            records[i] = at >= 0 ? at : static_cast<std::int64_t>(items_.size() - 1);
        });
}

void TURLLIST::Merge(const TURLLIST& part) {
    if (part.unsettled_) {
        throw std::logic_error("TURLLIST: merging an unsettled tally");
    }
    const Records& records = part.items_;
    // The part's records keep their hashes, under this process's key.
    AddBatched(
        records.size(), [&records](std::size_t i) { return ValueOf(records[i]); },
        [&records](std::size_t i) { return records[i].hash; },
        [&records](std::size_t i) { return records[i].count; }, [](std::size_t, std::int64_t) {});
    Settle();
}

// Takes the hashes of a batch first and prefetches each value's home slot,
// then the entry a slot of the same hash points to, so that the cache misses
// of the batch overlap instead of following one another.
template <class ValueAt, class HashAt, class HitsAt, class Placed>
void TURLLIST::AddBatched(std::size_t n, ValueAt value, HashAt hash, HitsAt hits, Placed placed) {
    PrepareTable();
    constexpr std::size_t kBatch = 16;
    std::uint32_t hashes[kBatch];
    bool again = false;
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(n - done, kBatch);
        const std::size_t mask = table_->capacity - 1;
        const Table::Slot* slots = table_->slots();
        for (std::size_t k = 0; k < m; ++k) {
            hashes[k] = hash(done + k);
            __builtin_prefetch(&slots[hashes[k] & mask]);
        }
        for (std::size_t k = 0; k < m; ++k) {
            const Table::Slot slot = slots[hashes[k] & mask];
            if (slot.item != 0 && slot.hash == hashes[k]) {
                __builtin_prefetch(slot.data - entry::kHeader);
            }
        }
        for (std::size_t k = 0; k < m; ++k) {
            const std::int64_t at = Add(value(done + k), hashes[k], hits(done + k));
            again |= at >= 0;
            placed(done + k, at);
        }
        done += m;
    }
    if (again) {
        unsettled_ = true;
    }
}

std::int64_t TURLLIST::Add(std::string_view value, std::uint32_t h, std::int64_t hits) {
    Table& table = *table_;
    const std::size_t mask = table.capacity - 1;
    Table::Slot* slots = table.slots();
    const std::uint32_t tag = SizeTag(value.size());
    std::size_t s = h & mask;
    for (; slots[s].item != 0; s = (s + 1) & mask) {
        if (slots[s].hash == h && entry::Holds(slots[s].data, tag, value, kLongSize)) {
            entry::SetCount(slots[s].data, entry::Count(slots[s].data) + hits);
            Total += hits;
            return static_cast<std::int64_t>(slots[s].item - 1);
        }
    }
    // A new value: its record goes at the end. The table doubles once it is
    // 70 % full: a little more probing for half the memory of keeping it
    // half empty. Room is made before anything changes, so a failure to get
    // memory leaves the tally as it was.
    const std::size_t item = items_.size();
    if (item >= Table::kMostItems) {
        throw std::bad_alloc();
    }
    const bool grow = (table.used + 1) * 10 > table.capacity * 7;
    if (grow) {
        table.Reserve(table.capacity * 2);
    }
    // The record's room first, then the bytes: a failure of either leaves
    // nothing half added.
    items_.MakeRoomForOne();
    char* stored = arena_->Store(value, hits);
    items_.push_back(Record{stored, tag, h, hits});
    Total += hits;
    if (grow) {
        table.Rebuild(items_, table.capacity * 2);
    } else {
        slots[s] = Table::Slot{h, static_cast<std::uint32_t>(item + 1), stored};
        ++table.used;
    }
    return -1;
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

// The merge in three parallel steps. (1) The records of all the tallies are
// split by hash into one partition per worker: a list of record places per
// partition, ordered by tally and place. (2) Each partition walks its list in
// that order with a table of its own, so the first occurrence of a value owns
// it and later ones add their count to the owner's, the later record's count
// set to 0; the owners among this tally's records gather theirs apart, so
// this tally stays as it was until nothing can fail any more. (3) The
// result's records are this tally's, then each part's owners in order, at
// offsets from prefix sums, written where this tally's records grow in
// place; the table grows in place too and is rebuilt by slot ranges. A part
// whose records are mostly new hands its arena chunks over instead of having
// its values copied; the others' new values are copied into fresh chunks, so
// that the bytes of values already present are not kept. The parts' tables
// are given back once the partitions are done, and each part's records as
// soon as they are copied.
void TURLLIST::MergeAll(const std::vector<TURLLIST*>& from, unsigned workers) {
    const std::size_t n = from.size();
    if (n <= 1) {
        return;
    }
    const unsigned partitions = std::clamp(workers, 1u, kMostPartitions);

    // (1) The partitions' lists. Every task takes an equal range of all the
    // records, counts its share of each (tally, partition) in arrays of its
    // own, so that no two threads write the same cache line, then writes its
    // places where the prefix sums put them.
    std::vector<std::size_t> base(n + 1, 0);
    for (std::size_t p = 0; p < n; ++p) {
        base[p + 1] = base[p] + from[p]->items_.size();
    }
    const std::size_t all = base[n];
    if (all >= 0xffffffffu) {
        throw std::bad_alloc(); // places in a partition's table are 32 bits
    }
    const auto tasks = static_cast<unsigned>(std::clamp<std::size_t>(all, 1, partitions));
    Region lists; // std::uint32_t places, partition by partition
    lists.Reserve(std::max<std::size_t>(all, 1) * sizeof(std::uint32_t));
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
        lists.ZeroRange(bytes * t / tasks, bytes * (t + 1) / tasks);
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
        std::copy(mine.begin(), mine.end(), counts.begin() + static_cast<std::ptrdiff_t>(t * cells));
        std::copy(sum.begin(), sum.end(), sums.begin() + static_cast<std::ptrdiff_t>(t * n));
    });
    // Where each (partition, tally, task) begins in the lists.
    std::vector<std::size_t> at(std::size_t{tasks} * cells, 0); // [t][p * P + q]
    std::vector<std::size_t> slice(std::size_t{partitions} * (n + 1), 0); // [q][p]
    std::size_t pos = 0;
    for (unsigned q = 0; q < partitions; ++q) {
        for (std::size_t p = 0; p < n; ++p) {
            slice[q * (n + 1) + p] = pos;
            for (unsigned t = 0; t < tasks; ++t) {
                at[t * cells + p * partitions + q] = pos;
                pos += counts[t * cells + p * partitions + q];
            }
        }
        slice[q * (n + 1) + n] = pos;
    }
    std::vector<std::int64_t> hits(n, 0);
    for (unsigned t = 0; t < tasks; ++t) {
        for (std::size_t p = 0; p < n; ++p) {
            hits[p] += sums[t * n + p];
        }
    }
    auto* list = reinterpret_cast<std::uint32_t*>(lists.data());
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

    // (2) Owners and totals, one partition per worker. An entry of a
    // partition's table holds a value's hash and its owner's place in the
    // partition's list.
    Region totalsRegion; // of this tally's records
    totalsRegion.Reserve(std::max<std::size_t>(items_.size(), 1) * sizeof(std::int64_t));
    totalsRegion.ZeroRange(0, items_.size() * sizeof(std::int64_t));
    auto* totals = reinterpret_cast<std::int64_t*>(totalsRegion.data());
    std::vector<std::size_t> fresh(std::size_t{partitions} * n, 0); // [q * n + p]: owners found
    parallel::For(partitions, [&](unsigned q) {
        const std::size_t* bounds = &slice[q * (n + 1)];
        const std::size_t size = bounds[n] - bounds[0];
        if (size == 0) {
            return;
        }
        const std::size_t capacity = Table::CapacityFor(size);
        Region table;
        table.Reserve(capacity * sizeof(MergeSlot));
        table.ZeroRange(0, capacity * sizeof(MergeSlot));
        auto* slots = reinterpret_cast<MergeSlot*>(table.data());
        const std::size_t mask = capacity - 1;
        const auto ownerOf = [&](std::size_t r, std::size_t& p) -> Record& {
            p = static_cast<std::size_t>(std::upper_bound(bounds, bounds + n + 1, r) - bounds) - 1;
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
                    __builtin_prefetch(&slots[records[list[r + k]].hash & mask]);
                }
                for (std::size_t k = 0; k < m; ++k, ++r) {
                    Record& record = records[list[r]];
                    const std::uint32_t h = record.hash;
                    std::size_t s = h & mask;
                    bool owned = false;
                    if (p > 0) {
                        // The values of one tally are distinct: only those of
                        // earlier tallies can match.
                        const std::string_view value = ValueOf(record);
                        for (; slots[s].item != 0; s = (s + 1) & mask) {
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
                            s = (s + 1) & mask;
                        }
                    }
                    if (!owned) {
                        slots[s] = MergeSlot{h, static_cast<std::uint32_t>(r + 1)};
                        ++found;
                    }
                }
            }
            fresh[q * n + p] = found;
        }
    });
    lists.Release();
    for (std::size_t p = 1; p < n; ++p) {
        from[p]->table_->Release(); // the parts are consumed
    }

    // (3) Where each tally's new records go; everything that may fail is
    // had before this tally changes.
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
    if (count > Table::kMostItems) {
        throw std::bad_alloc();
    }
    const std::size_t capacity = Table::CapacityFor(count);
    items_.Reserve(count);
    table_->Reserve(capacity);
    std::vector<std::unique_ptr<Arena>> copies(n);
    Spread(n - 1, workers, [&](std::size_t k) {
        const std::size_t p = k + 1;
        if (offset[p + 1] == offset[p] || adopt[p]) {
            return;
        }
        // The part's new values into fresh chunks; the part is consumed, so
        // its records may point to the copies at once.
        copies[p] = std::make_unique<Arena>();
        Records& source = from[p]->items_;
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i].count > 0) {
                source[i].data = copies[p]->Store(ValueOf(source[i]), source[i].count);
            }
        }
    });
    std::size_t chunks = arena_->chunks.size();
    for (std::size_t p = 1; p < n; ++p) {
        chunks += adopt[p] ? from[p]->arena_->chunks.size()
                           : (copies[p] != nullptr ? copies[p]->chunks.size() : 0);
    }
    arena_->chunks.reserve(chunks);
    const auto rangeBegin = [&](unsigned r) { return r * capacity / partitions; };
    std::vector<memory::Vector<std::size_t>> spilled(partitions);
    for (memory::Vector<std::size_t>& s : spilled) {
        s.reserve(256);
    }

    // Nothing below can fail.
    const std::size_t mine = items_.size();
    EveryTask(n, workers, [&](std::size_t p) {
        // The live counts in the entries follow the records'.
        if (p == 0) {
            for (std::size_t i = 0; i < mine; ++i) {
                if (totals[i] != 0) {
                    items_[i].count += totals[i];
                    entry::SetCount(items_[i].data, items_[i].count);
                }
            }
            return;
        }
        Records& source = from[p]->items_;
        items_.Prefault(offset[p], offset[p + 1]);
        std::size_t j = offset[p];
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i].count > 0) {
                if (adopt[p]) {
                    entry::SetCount(source[i].data, source[i].count);
                }
                items_[j++] = source[i];
            }
        }
        source.Release();
    });
    totalsRegion.Release();
    items_.SetSize(count);

    // The table, by slot ranges: a record goes into the range of its home
    // slot; one whose probe would run past the range's end is put in after
    // all ranges are done, by ordinary probing. Any order of putting in gives
    // a table every look-up and later addition works with.
    Table& table = *table_;
    table.valid = false;
    const std::size_t mask = capacity - 1;
    const int shift = std::countr_zero(capacity);
    // Slots are at most 2^32, partitions at most 64: the products fit.
    const auto rangeOfSlot = [&](std::size_t s) {
        return static_cast<unsigned>(((s + 1) * partitions - 1) >> shift);
    };
    std::vector<char> overflow(partitions, 0);
    EveryTask(partitions, partitions, [&](std::size_t r) {
        table.region.ZeroRange(rangeBegin(r) * sizeof(Table::Slot),
                               rangeBegin(r + 1) * sizeof(Table::Slot));
    });
    table.region.MarkReady(capacity * sizeof(Table::Slot));
    table.capacity = capacity;
    Table::Slot* slots = table.slots();
    {
        EveryTask(partitions, partitions, [&](std::size_t r) {
            const std::size_t end = rangeBegin(static_cast<unsigned>(r) + 1);
            for (std::size_t j = 0; j < count; ++j) {
                const std::uint32_t h = items_[j].hash;
                std::size_t s = h & mask;
                if (rangeOfSlot(s) != r) {
                    continue;
                }
                while (s < end && slots[s].item != 0) {
                    ++s;
                }
                if (s == end) {
                    if (spilled[r].size() == spilled[r].capacity()) {
                        overflow[r] = 1; // the whole table is built again below
                        continue;
                    }
                    spilled[r].push_back(j);
                    continue;
                }
                slots[s] = Table::Slot{h, static_cast<std::uint32_t>(j + 1), items_[j].data};
            }
        });
    }
    if (std::find(overflow.begin(), overflow.end(), 1) != overflow.end()) {
        table.Reset(capacity);
        for (std::size_t j = 0; j < count; ++j) {
            table.Insert(items_[j].hash, j, items_[j].data);
        }
    } else {
        for (const memory::Vector<std::size_t>& list : spilled) {
            for (const std::size_t j : list) {
                table.Insert(items_[j].hash, j, items_[j].data);
            }
        }
    }
    table.used = count;
    table.valid = true;

    std::int64_t added = 0;
    for (std::size_t p = 1; p < n; ++p) {
        added += hits[p];
        Arena* source = adopt[p] ? from[p]->arena_.get() : copies[p].get();
        if (source == nullptr) {
            continue;
        }
        for (Region& chunk : source->chunks) {
            arena_->chunks.push_back(std::move(chunk));
        }
        source->chunks.clear();
        source->next = nullptr;
        source->left = 0;
    }
    Total += added;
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
