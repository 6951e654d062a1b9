// SPDX-License-Identifier: MIT
#include "count/URLList.h"

#include "count/Hash.h"
#include "count/TallyStore.h"
#include "Parallel.h"
#include "source/StringList.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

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

std::uint32_t HashOf(std::string_view value) noexcept {
    const std::uint64_t h = hash::Hash(hash::ProcessKey(), value);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

} // namespace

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
    const std::size_t least = (std::size_t{64} << 10) / sizeof(Record);
    const std::size_t step =
        lean_ ? least : std::clamp(size_ / 8, least, (std::size_t{8} << 20) / sizeof(Record));
    const std::size_t to = std::min(capacity_, std::max(n, ready_ + step));
    Prefault(ready_, to);
    ready_ = to;
}


// ---- the tally

TURLLIST::TURLLIST() : arena_(std::make_unique<Arena>()), table_(std::make_unique<Table>()) {}

TURLLIST::~TURLLIST() = default;

void TURLLIST::Clear() noexcept {
    Total = 0;
    items_.Release();
    arena_ = std::make_unique<Arena>();
    table_->Release();
    front_.reset();
    unsettled_ = false;
    sink_ = nullptr;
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

void TURLLIST::Presize(std::size_t n) {
    if (!items_.empty()) {
        return;
    }
    items_.Reserve(n);
    table_->Rebuild(items_, Table::CapacityFor(n));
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
    const Table& table = *table_;
    const Table::Slot* slots = table.slots();
    for (std::size_t s = table.HomeOf(h);; s = table.Next(s)) {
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
    if (sink_ != nullptr) {
        sink_->Take(&value, 1);
        return;
    }
    PrepareTable();
    char* data = nullptr;
    if (const std::int64_t i = Add(value, HashOf(value), 1, data); i >= 0) {
        // One value: bring its record up to date at once.
        Record& record = items_[static_cast<std::size_t>(i)];
        record.count = entry::Count(record.data);
    }
}

void TURLLIST::AddURLs(const std::string_view* values, std::size_t n) {
    if (sink_ != nullptr) {
        sink_->Take(values, n);
        return;
    }
    if (front_ == nullptr) {
        const hash::Key& key = hash::ProcessKey();
        front_ = std::make_unique<Front>(hash::Hash(key, "front: first"),
                                         hash::Hash(key, "front: second"));
    }
    Front& front = *front_;
    // The values found in the front are counted at once; the others go to
    // the table in their order, and then take their front slots. A value
    // found there has its record already, so counting it before the values
    // missed ahead of it changes no first appearance.
    constexpr std::size_t kStep = 256;
    std::uint32_t at[kStep];
    Front::Slot* slot[kStep];
    std::uint32_t check[kStep];
    Front::Misses missed{at, slot, check};
    const auto one = [](std::size_t) { return std::int64_t{1}; };
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(kStep, n - done);
        const std::string_view* v = values + done;
        done += m;
        if (front.Resting()) {
            AddBatched(
                m, [v](std::size_t i) { return v[i]; },
                [v](std::size_t i) { return HashOf(v[i]); }, one,
                [](std::size_t, std::int64_t, char*) {});
            continue;
        }
        if (const std::int64_t hits = front.Sift(v, m, missed); hits != 0) {
            Total += hits;
            unsettled_ = true;
        }
        AddBatched(
            missed.n, [v, at](std::size_t i) { return v[at[i]]; },
            [v, at](std::size_t i) { return HashOf(v[at[i]]); }, one,
            [&missed](std::size_t i, std::int64_t, char* data) { Front::Keep(missed, i, data); });
    }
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
        [this, records](std::size_t i, std::int64_t at, char*) {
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
        [&records](std::size_t i) { return records[i].count; },
        [](std::size_t, std::int64_t, char*) {});
    Settle();
}

// Look-ups in a pipeline: the hash of the value kAhead * 2 places ahead is
// taken and its home slot asked for, the slots of the value kAhead places
// ahead are read and the entry whose hash matches asked for, and only then is
// the value at hand counted. Each cache miss so has kAhead look-ups of work
// to hide behind instead of following the others one by one. The table may
// grow under the pipeline; the prefetches are then merely wasted.
template <class ValueAt, class HashAt, class HitsAt, class Placed>
void TURLLIST::AddBatched(std::size_t n, ValueAt value, HashAt hash, HitsAt hits, Placed placed) {
    PrepareTable();
    constexpr std::size_t kAhead = 8;
    constexpr std::size_t kRing = 32; // a power of two above 2 * kAhead
    std::uint32_t hashes[kRing];
    const auto ask = [&](std::size_t i) __attribute__((always_inline)) {
        const std::uint32_t h = hash(i);
        hashes[i % kRing] = h;
        __builtin_prefetch(&table_->slots()[table_->HomeOf(h)]);
    };
    const auto fetch = [&](std::size_t i) __attribute__((always_inline)) {
        const Table& table = *table_;
        const Table::Slot* slots = table.slots();
        const std::uint32_t h = hashes[i % kRing];
        std::size_t s = table.HomeOf(h);
        // The slots of a home's cache line, as far as the probe goes.
        for (int k = 0; k < 4 && slots[s].item != 0; ++k, s = table.Next(s)) {
            if (slots[s].hash == h) {
                __builtin_prefetch(slots[s].data - entry::kHeader);
                break;
            }
        }
    };
    for (std::size_t i = 0; i < std::min(n, 2 * kAhead); ++i) {
        ask(i);
    }
    for (std::size_t i = 0; i < std::min(n, kAhead); ++i) {
        fetch(i);
    }
    bool again = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t h = hashes[i % kRing];
        if (i + 2 * kAhead < n) {
            ask(i + 2 * kAhead);
        }
        if (i + kAhead < n) {
            fetch(i + kAhead);
        }
        char* data = nullptr;
        const std::int64_t at = Add(value(i), h, hits(i), data);
        again |= at >= 0;
        placed(i, at, data);
    }
    if (again) {
        unsettled_ = true;
    }
}

std::int64_t TURLLIST::Add(std::string_view value, std::uint32_t h, std::int64_t hits,
                          char*& data) {
    Table& table = *table_;
    Table::Slot* slots = table.slots();
    const std::uint32_t tag = SizeTag(value.size());
    std::size_t s = table.HomeOf(h);
    for (; slots[s].item != 0; s = table.Next(s)) {
        if (slots[s].hash == h && entry::Holds(slots[s].data, tag, value, kLongSize)) {
            entry::SetCount(slots[s].data, entry::Count(slots[s].data) + hits);
            Total += hits;
            data = slots[s].data;
            return static_cast<std::int64_t>(slots[s].item - 1);
        }
    }
    // A new value: its record goes at the end. The table grows by half once
    // it is 70 % full: a little more probing for far less memory than
    // keeping it half empty. Room is made before anything changes, so a
    // failure to get memory leaves the tally as it was.
    const std::size_t item = items_.size();
    if (item >= Table::kMostItems) {
        throw std::bad_alloc();
    }
    const bool grow = (table.used + 1) * 10 > table.capacity * 7;
    const std::size_t grown = grow ? Table::GrownFrom(table.capacity, table.used) : 0;
    if (grow) {
        table.Reserve(grown);
    }
    // The record's room first, then the bytes: a failure of either leaves
    // nothing half added.
    items_.MakeRoomForOne();
    char* stored = arena_->Store(value, hits);
    items_.push_back(Record{stored, tag, h, hits});
    data = stored;
    Total += hits;
    if (grow) {
        table.Rebuild(items_, grown);
    } else {
        slots[s] = Table::Slot{h, static_cast<std::uint32_t>(item + 1), stored};
        ++table.used;
    }
    return -1;
}


namespace {

// The fewest records a thread of the sort is given.
constexpr std::size_t kSortEach = std::size_t{1} << 13;

} // namespace

void TURLLIST::Sort() {
    Settle();
    if (items_.size() <= 1) {
        return;
    }
    const unsigned workers = parallel::Workers(items_.size(), kSortEach);
    if (workers <= 1) {
        QuickSort(0, GetCount() - 1);
    } else {
        SortInRanges(workers);
    }
    table_->valid = false;
}

// The two ranges a partition step leaves are disjoint and each is sorted by
// the same steps whatever happens to the other, so the ranges the first steps
// leave are sorted by several threads, in any order, with the result of one
// quicksort. The steps split unevenly where most records share a few small
// counts (the addresses seen once or twice): a tally of 200,000 addresses
// split 173,000 to 27,000, then 121,000 to 51,000. So the threads share one
// list of ranges still to sort: a thread takes the largest, and splits it by
// one step, giving both sides back to the list, while it is larger than a
// share of the records, or else sorts it. A thread woken takes part until
// the list is done, instead of waking for each level of steps, which takes
// up to a millisecond on a loaded machine.
void TURLLIST::SortInRanges(unsigned workers) {
    struct Range {
        std::int64_t L;
        std::int64_t R;
        [[nodiscard]] std::int64_t Size() const noexcept { return R - L + 1; }
    };
    const std::int64_t share = std::max(GetCount() / (4 * static_cast<std::int64_t>(workers)),
                                        static_cast<std::int64_t>(kSortEach));
    // A range is split only while the list holds fewer than `most`, so it
    // holds at most `most` plus two for each thread: it never grows with the
    // records, and never moves.
    const std::size_t most = std::size_t{64} * workers;
    std::vector<Range> list;
    list.reserve(most + 2 * std::size_t{workers});
    list.push_back(Range{0, GetCount() - 1});
    std::mutex lock;
    std::condition_variable changed;
    std::size_t open = 1; // ranges listed or being split or sorted
    parallel::For(workers, [&](unsigned) {
        std::unique_lock hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return !list.empty() || open == 0; });
            if (list.empty()) {
                return;
            }
            const auto largest =
                std::max_element(list.begin(), list.end(), [](const Range& a, const Range& b) {
                    return a.Size() < b.Size();
                });
            const Range range = *largest;
            *largest = list.back();
            list.pop_back();
            const bool split = range.Size() > share && list.size() + 2 <= most;
            hold.unlock();
            if (!split) {
                QuickSort(range.L, range.R);
                hold.lock();
                if (--open == 0) {
                    changed.notify_all();
                }
                continue;
            }
            std::int64_t I = 0;
            std::int64_t J = 0;
            Partition(range.L, range.R, I, J);
            hold.lock();
            --open;
            for (const Range side : {Range{range.L, J}, Range{I, range.R}}) {
                if (side.L < side.R) {
                    list.push_back(side);
                    ++open;
                }
            }
            changed.notify_all();
        }
    });
}

void TURLLIST::Partition(std::int64_t L, std::int64_t R, std::int64_t& I,
                         std::int64_t& J) noexcept {
    I = L;
    J = R;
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
}

// The quicksort whose exact exchanges decide where records of equal count
// end up: the middle record is the pivot, both scans stop at records equal
// to it, and equal records are exchanged. The two ranges a partition leaves
// are disjoint, so sorting the smaller one by recursion and the larger one by
// the loop gives the same order as any other sequence, with O(log n) depth.
void TURLLIST::QuickSort(std::int64_t L, std::int64_t R) noexcept {
    for (;;) {
        std::int64_t I = 0;
        std::int64_t J = 0;
        Partition(L, R, I, J);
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
