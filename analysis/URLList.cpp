// SPDX-License-Identifier: MIT
#include "URLList.h"

#include "StringList.h"

#include <cstring>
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
// copies and no heap string each.
struct TURLLIST::Arena {
    static constexpr std::size_t kChunk = std::size_t{1} << 16;

    std::vector<std::unique_ptr<char[]>> chunks;
    char* next = nullptr;
    std::size_t left = 0;

    std::string_view Store(std::string_view text) {
        if (text.empty()) {
            return {};
        }
        if (text.size() > left) {
            const std::size_t size = text.size() > kChunk / 4 ? text.size() : kChunk;
            chunks.push_back(std::make_unique_for_overwrite<char[]>(size));
            if (size == kChunk) {
                next = chunks.back().get();
                left = size;
            } else {
                // An oversized value gets a chunk of its own; the current
                // chunk stays in use for the small ones.
                char* own = chunks.back().get();
                std::memcpy(own, text.data(), text.size());
                return {own, text.size()};
            }
        }
        char* at = next;
        std::memcpy(at, text.data(), text.size());
        next += text.size();
        left -= text.size();
        return {at, text.size()};
    }
};

namespace {

std::uint64_t HashBytes(std::string_view s) noexcept {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = 0xCBF29CE484222325ull ^ (s.size() * kMul);
    const char* p = s.data();
    std::size_t n = s.size();
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * kMul;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t v = 0;
        std::memcpy(&v, p, n);
        h = (h ^ v) * kMul;
        h ^= h >> 29;
    }
    // Final avalanche so that the low bits, which pick the slot, depend on
    // every input byte.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

} // namespace

// Open-addressing hash index from a value to its position in items_. It is
// dropped by Sort (positions change) and rebuilt on the next look-up.
struct TURLLIST::Index {
    struct Slot {
        std::uint64_t hash;
        std::int64_t item; // -1: empty
    };
    std::vector<Slot> slots;
    std::size_t used = 0;
    bool valid = true;

    void Reset(std::size_t capacity) {
        slots.assign(capacity, Slot{0, -1});
        used = 0;
    }
};

TURLLIST::TURLLIST() : arena_(std::make_unique<Arena>()), index_(std::make_unique<Index>()) {
    index_->Reset(64);
}

TURLLIST::~TURLLIST() = default;

void TURLLIST::Clear() noexcept {
    Total = 0;
    items_.clear();
    items_.shrink_to_fit();
    arena_ = std::make_unique<Arena>();
    index_->slots.clear();
    index_->slots.shrink_to_fit();
    index_->used = 0;
    index_->valid = false;
}

std::int64_t TURLLIST::GetCount() const noexcept { return static_cast<std::int64_t>(items_.size()); }

void TURLLIST::CheckIndex(std::int64_t index) const {
    if (index < 0 || index >= GetCount()) {
        throw EStringListError(index);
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

void TURLLIST::RebuildIndex() const {
    std::size_t capacity = 64;
    while (capacity < items_.size() * 2) {
        capacity *= 2;
    }
    index_->Reset(capacity);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const std::uint64_t h = HashBytes(items_[i].url);
        std::size_t s = h & mask;
        while (index_->slots[s].item >= 0) {
            s = (s + 1) & mask;
        }
        index_->slots[s] = {h, static_cast<std::int64_t>(i)};
    }
    index_->used = items_.size();
    index_->valid = true;
}

std::int64_t TURLLIST::IndexOfURL(std::string_view value) const noexcept {
    if (items_.empty()) {
        return -1;
    }
    if (!index_->valid) {
        try {
            RebuildIndex();
        } catch (...) {
            // Out of memory for the index: fall back to the plain scan.
            for (std::size_t i = 0; i < items_.size(); ++i) {
                if (items_[i].url == value) {
                    return static_cast<std::int64_t>(i);
                }
            }
            return -1;
        }
    }
    const std::uint64_t h = HashBytes(value);
    const std::size_t mask = index_->slots.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const Index::Slot& slot = index_->slots[s];
        if (slot.item < 0) {
            return -1;
        }
        if (slot.hash == h && items_[static_cast<std::size_t>(slot.item)].url == value) {
            return slot.item;
        }
    }
}

void TURLLIST::AddURL(std::string_view value) {
    if (!index_->valid) {
        RebuildIndex();
    }
    const std::uint64_t h = HashBytes(value);
    std::size_t mask = index_->slots.size() - 1;
    std::size_t s = h & mask;
    for (;; s = (s + 1) & mask) {
        const Index::Slot& slot = index_->slots[s];
        if (slot.item < 0) {
            break;
        }
        if (slot.hash == h && items_[static_cast<std::size_t>(slot.item)].url == value) {
            ++items_[static_cast<std::size_t>(slot.item)].count;
            ++Total;
            return;
        }
    }
    // A new value: append its record, then index it, keeping the table at
    // most half full.
    items_.push_back(Record{arena_->Store(value), 1});
    ++Total;
    if ((index_->used + 1) * 2 > index_->slots.size()) {
        index_->valid = false;  // stays so if growing the table fails
        RebuildIndex();
    } else {
        index_->slots[s] = {h, static_cast<std::int64_t>(items_.size() - 1)};
        ++index_->used;
    }
}

void TURLLIST::Sort() {
    if (items_.size() <= 1) {
        return;
    }
    QuickSort(0, GetCount() - 1);
    index_->valid = false;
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
