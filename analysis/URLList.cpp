// SPDX-License-Identifier: MIT
#include "URLList.h"

#include "Hash.h"
#include "StringList.h"

#include <algorithm>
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

    memory::Vector<Slot> slots;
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

    void Fill(Slot& slot, std::uint64_t h, std::string_view value, std::uint64_t item,
              std::int64_t count) noexcept {
        slot.hash = h;
        slot.count = count;
        slot.item = item;
        slot.size = value.size();
        const std::size_t head = value.size() < kInline ? value.size() : kInline;
        if (head != 0) {
            std::memcpy(slot.head, value.data(), head);
        }
        ++used;
    }

    // Rebuilds the table from the records, which then hold the counts.
    void Rebuild(const memory::Vector<Record>& items) {
        std::size_t capacity = 64;
        while (capacity * 7 < items.size() * 10) {
            capacity *= 2;
        }
        memory::Vector<Slot> fresh(capacity); // value-initialised: every count 0
        slots.swap(fresh);
        used = 0;
        const std::size_t mask = capacity - 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::uint64_t h = HashOf(items[i].url);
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
        memory::Vector<Slot> old(slots.size() * 2);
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
        [](std::size_t) { return std::int64_t{1}; });
}

void TURLLIST::Merge(const TURLLIST& part) {
    if (part.unsettled_) {
        throw std::logic_error("TURLLIST: merging an unsettled tally");
    }
    const auto& records = part.items_;
    AddBatched(
        records.size(), [&records](std::size_t i) { return records[i].url; },
        [&records](std::size_t i) { return records[i].count; });
    Settle();
}

// Hashes a batch first and prefetches each value's home slot, so that the
// cache misses of the batch overlap instead of following one another.
template <class ValueAt, class HitsAt>
void TURLLIST::AddBatched(std::size_t n, ValueAt value, HitsAt hits) {
    PrepareTable();
    constexpr std::size_t kBatch = 16;
    std::uint64_t hashes[kBatch];
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(n - done, kBatch);
        const std::size_t mask = table_->slots.size() - 1;
        for (std::size_t k = 0; k < m; ++k) {
            hashes[k] = HashOf(value(done + k));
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
        items_.push_back(Record{stored, hits});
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
