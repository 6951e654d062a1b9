// SPDX-License-Identifier: MIT
// The storage of the tally, shared by its own code (URLList.cpp) and its
// parallel merge (PartsMerge.cpp): the entries of the values in the arena,
// the arena, and the hash table from values to records.
#pragma once

#include "count/URLList.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace varnoki {

// In the arena every value's bytes follow a header that a hit reads and
// writes in the same cache line as the bytes: the live count (8 bytes) and
// the size tag (4), and before them, for a value too long for the tag, its
// size (8). The tally's memory is memory::Region: drawn from the budget
// before it exists, grown in place, and faulted in for writing before it is
// used, by the thread that is about to write it.
namespace entry {

inline std::uint64_t Load64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint32_t Load32(const char* p) noexcept {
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

// ---- value bytes

// Stable storage for the bytes of the tallied values: each distinct value is
// copied once into a large chunk, so a million values cost a million small
// copies and no heap string each. Chunks grow from 64 KiB to 1 MiB (or to
// `largest`); every chunk is drawn from the budget and faulted in when it is
// made.
struct TURLLIST::Arena {
    static constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
    static constexpr std::size_t kLargestChunk = std::size_t{1} << 20;

    std::vector<memory::Region> chunks;
    char* next = nullptr;
    std::size_t left = 0;
    std::size_t chunkSize = kFirstChunk;
    // The largest chunk: smaller for the many arenas of a shared tally, each
    // of which holds a part of a chunk more than it uses.
    std::size_t largest = kLargestChunk;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    char* NewChunk(std::size_t size) {
        chunks.reserve(chunks.size() + 1);
        memory::Region chunk;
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
                chunkSize = std::min(chunkSize * 2, largest);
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
        const std::uint32_t tag = SizeTag(text.size());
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
// one mapping: growing extends it in place and re-indexes the records,
// which keep their hashes, so two tables never exist at once.
//
// The capacity is any multiple of 64 slots, not a power of two: a table
// grows by half once it is 70 % full, so just after a growth it is 47 %
// full, not 35 % as a doubled one would be. A hash's home slot is its
// place in [0, capacity) by a multiply and a shift of the scrambled hash;
// probing goes on at the next slot and wraps round at the end.
struct TURLLIST::Table {
    struct Slot {
        std::uint32_t hash;
        std::uint32_t item; // position in items_ + 1; 0: the slot is empty
        char* data;         // the value's bytes in the arena
    };
    // Records a table can index: the places must fit in 32 bits, and the
    // slot index comes from the 32 hash bits, so at most 2^32 slots.
    static constexpr std::size_t kMostItems = (std::size_t{1} << 32) / 10 * 7;
    static constexpr std::size_t kMostSlots = std::size_t{1} << 32;
    static constexpr std::size_t kFirstCapacity = 512;
    static constexpr std::size_t kGrain = 64; // capacities are multiples of it

    memory::Region region;
    std::size_t capacity = 0; // slots in use (a multiple of kGrain), 0: none
    std::size_t used = 0;
    bool valid = false; // slots match items_ positions

    Slot* slots() const noexcept { return reinterpret_cast<Slot*>(region.data()); }

    // The home slot of hash `h` in a table of `c` slots (c <= 2^32, so the
    // product fits in 64 bits): the hash, scaled to [0, c), after it is
    // scrambled by a multiply with an odd constant (2^32 over the golden
    // ratio). The scaling reads the high bits, and a shared tally's
    // partitions (TSharedTally::PartitionOf) and a merge's split the hashes
    // by their high bits: a partition's table sees only the hashes of one
    // stretch of [0, 2^32). The multiply spreads any such stretch over the
    // whole table, for any number of partitions; a mere rotation would not
    // (a rotation by 16 crowds a partition's values into a part of each
    // block of c / 2^16 slots, and one by 6 keeps part of a stretch that is
    // not a whole multiple of 2^26 on part of the table).
    static std::size_t HomeIn(std::uint32_t h, std::size_t c) noexcept {
        const std::uint32_t mixed = h * 0x9e3779b1u;
        return static_cast<std::size_t>((std::uint64_t{mixed} * c) >> 32);
    }
    // The slot after `s` in a table of `c` slots, round at the end.
    static std::size_t NextIn(std::size_t s, std::size_t c) noexcept {
        return s + 1 == c ? 0 : s + 1;
    }
    std::size_t HomeOf(std::uint32_t h) const noexcept { return HomeIn(h, capacity); }
    std::size_t Next(std::size_t s) const noexcept { return NextIn(s, capacity); }

    // The slot count for `n` records: the smallest multiple of kGrain, and
    // at least kFirstCapacity, that keeps them at most 70 % full. A table
    // sized for what it holds (after a sort, a merge) takes no more than
    // that; one that then grows goes on from there by half. Any capacity
    // works with any table, so the counts need not follow one sequence.
    static std::size_t CapacityFor(std::size_t n) {
        if (n > kMostItems) {
            throw std::bad_alloc();
        }
        // n * 10 <= kMostItems * 10 < 2^36: no overflow.
        const std::size_t least = (n * 10 + 6) / 7;
        return std::max(kFirstCapacity, (least + kGrain - 1) / kGrain * kGrain);
    }

    // The slot count after the one of a table of `c` slots that holds
    // `n` records and is to take one more: half as much again, to a whole
    // kGrain, and never beyond kMostSlots (which holds kMostItems).
    static std::size_t GrownFrom(std::size_t c, std::size_t n) {
        const std::size_t half = (c + c / 2 + kGrain - 1) / kGrain * kGrain;
        return std::max(CapacityFor(n + 1), std::min(half, kMostSlots));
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
        Slot* s = slots();
        std::size_t at = HomeOf(h);
        while (s[at].item != 0) {
            at = Next(at);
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

// ---- the front

// The values counted lately, by a cheap hash of their first and last bytes,
// one each: a value found here costs its slot and its entry's line, without
// the keyed hash or the table, and in a log the same few values come again
// and again. A slot keeps more bits of that hash and the size beside the
// entry, so that a value that is not there seldom touches the entry. Anyone
// can make values meet in a slot of so cheap a hash, but a slot holds one
// value and the next that misses takes it over, so such values only miss
// here and go the table's way: a bounded cost, not a longer search. The
// slots point into the arena, whose entries never move; a tally that hands
// its bytes to another is cleared, and its front with it.
struct TURLLIST::Front {
    static constexpr unsigned kBits = 14;
    static constexpr std::size_t kSlots = std::size_t{1} << kBits;
    // Steps of values counted without the front after one in which it
    // found too few, before it is tried again.
    static constexpr unsigned kRest = 32;
    static constexpr std::size_t kFewest = 64;

    struct Slot {
        char* data;          // the entry's bytes; null: empty
        std::uint32_t check; // the low bits of the cheap hash
        std::uint32_t tag;   // the size tag
    };

    memory::Region region; // kSlots slots, drawn from the budget
    unsigned rest = 0;     // steps left without the front
    std::uint64_t mul0 = 0;
    std::uint64_t mul1 = 0;

    Front(const std::uint64_t k0, const std::uint64_t k1) : mul0(k0 | 1), mul1(k1 | 1) {
        region.Reserve(kSlots * sizeof(Slot));
        region.ZeroRange(0, kSlots * sizeof(Slot));
        region.MarkReady(kSlots * sizeof(Slot));
    }

    Slot* slots() const noexcept { return reinterpret_cast<Slot*>(region.data()); }

    // Gives the slots' memory back, for a front that is not used again.
    void Release() noexcept { region.Release(); }

    std::uint64_t HashOf(std::string_view value) const noexcept {
        const char* p = value.data();
        const std::size_t n = value.size();
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        if (n >= 8) {
            a = entry::Load64(p);
            b = entry::Load64(p + n - 8);
        } else if (n >= 4) {
            a = entry::Load32(p);
            b = entry::Load32(p + n - 4);
        } else if (n > 0) {
            a = static_cast<unsigned char>(p[0]) |
                std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
                std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
        }
        return (a ^ n) * mul0 + ((b << 31) | (b >> 33)) * mul1;
    }

    // Whether the front is resting: it found too few of late, and the
    // values go the table's way for now. Counts the step it rests.
    bool Resting() noexcept {
        if (rest == 0) {
            return false;
        }
        --rest;
        return true;
    }

    // Counts one hit into the entry of each of v[0, m) found here and
    // returns their number; the others are written, in order, to
    // missed[0, misses) by position, with their slots and checks for Keep.
    // A step of at least kFewest values of which fewer than half were found
    // rests the front.
    struct Misses {
        std::uint32_t* at;
        Slot** slot;
        std::uint32_t* check;
        std::size_t n = 0;
    };
    std::int64_t Sift(const std::string_view* v, std::size_t m, Misses& missed) noexcept {
        // The slots of the values are asked for first, then the entries
        // they point to, so that the cache misses overlap.
        Slot* const table = slots();
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint64_t h = HashOf(v[k]);
            missed.slot[k] = &table[static_cast<std::size_t>(h >> (64 - kBits))];
            missed.check[k] = static_cast<std::uint32_t>(h);
            __builtin_prefetch(missed.slot[k]);
        }
        for (std::size_t k = 0; k < m; ++k) {
            const Slot& slot = *missed.slot[k];
            if (slot.check == missed.check[k] && slot.data != nullptr) {
                __builtin_prefetch(slot.data - entry::kHeader);
            }
        }
        std::int64_t hits = 0;
        missed.n = 0;
        for (std::size_t k = 0; k < m; ++k) {
            Slot* slot = missed.slot[k];
            const std::uint32_t tag = SizeTag(v[k].size());
            if (slot->check == missed.check[k] && slot->tag == tag && slot->data != nullptr &&
                entry::Holds(slot->data, tag, v[k], kLongSize)) {
                entry::SetCount(slot->data, entry::Count(slot->data) + 1);
                ++hits;
            } else {
                const std::size_t j = missed.n++;
                missed.at[j] = static_cast<std::uint32_t>(k);
                missed.slot[j] = slot;
                missed.check[j] = missed.check[k];
            }
        }
        if (m >= kFewest && hits * 2 < static_cast<std::int64_t>(m)) {
            // Fewer than half found: with so many values in turn, the front
            // costs more than it saves. Tried again after a while.
            rest = kRest;
        }
        return hits;
    }

    // The j-th missed value of the last Sift is at `data` in the arena.
    static void Keep(const Misses& missed, std::size_t j, char* data) noexcept {
        *missed.slot[j] = Slot{data, missed.check[j], entry::Tag(data)};
    }
};

} // namespace varnoki
