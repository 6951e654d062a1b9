// SPDX-License-Identifier: MIT
#include "count/SharedTally.h"

#include "count/Hash.h"
#include "count/TallyStore.h"
#include "Parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

namespace varnoki {

namespace {

// A value's first appearance: its feed's rank above, its place in the feed
// below. Ordering these orders the values as one pass over the feeds would.
constexpr int kPlaceBits = 40;

} // namespace

// Orders records by first appearance, for a sort that inlines it.
struct TSharedTally::ByFirst {
    bool operator()(const TURLLIST::Record& a, const TURLLIST::Record& b) const noexcept;
};

// One partition's table. Until Finish, a record's count field holds the
// first appearance of its value instead of the count, which lives in the
// value's entry in the arena all the same (the partition's tally is never
// settled): the partition needs no array of first appearances beside its
// records, and Finish orders the records themselves by it.
struct TSharedTally::Partition {
    std::mutex lock;
    TURLLIST tally;
    memory::Vector<std::int64_t> records; // scratch: where AddCounts put each value

    static std::uint64_t FirstOf(const TURLLIST::Record& r) noexcept {
        return static_cast<std::uint64_t>(r.count);
    }
    static void SetFirst(TURLLIST::Record& r, std::uint64_t first) noexcept {
        r.count = static_cast<std::int64_t>(first);
    }
};

inline bool TSharedTally::ByFirst::operator()(const TURLLIST::Record& a,
                                             const TURLLIST::Record& b) const noexcept {
    return Partition::FirstOf(a) < Partition::FirstOf(b);
}

// What a feed has staged for one partition: up to kValues values, their
// bytes copied into `bytes`, their hashes and first appearances.
struct TSharedTally::Staged {
    static constexpr std::size_t kValues = 512;
    static constexpr std::size_t kBytes = std::size_t{16} << 10;

    memory::Vector<std::string_view> values;
    memory::Vector<std::uint32_t> hashes;
    memory::Vector<std::uint64_t> firsts;
    memory::Vector<char> bytes;
    std::size_t used = 0; // of `bytes`

    Staged() {
        values.reserve(kValues);
        hashes.reserve(kValues);
        firsts.reserve(kValues);
        bytes.resize(kBytes);
    }
    bool Full(std::size_t more) const noexcept {
        return values.size() == kValues || used + more > kBytes;
    }
    bool HalfFull() const noexcept {
        return values.size() >= kValues / 2 || used >= kBytes / 2;
    }
    void Clear() noexcept {
        values.clear();
        hashes.clear();
        firsts.clear();
        used = 0;
    }
};

// The counts are all 1: a staged value is one hit.
namespace {
constexpr std::size_t kOnes = 512;
const std::int64_t* Ones() noexcept {
    static const auto ones = [] {
        std::vector<std::int64_t> v(kOnes, 1);
        return v;
    }();
    return ones.data();
}
} // namespace

class TSharedTally::Feed final : public TURLLIST::Sink {
public:
    Feed(TSharedTally& owner, std::uint32_t rank)
        : owner_(owner), base_(std::uint64_t{rank} << kPlaceBits),
          front_(hash::Hash(hash::ProcessKey(), "front: first"),
                 hash::Hash(hash::ProcessKey(), "front: second")) {
        // The feed's own table fills to kLocal values and a step more on
        // any large text: made at that size at once.
        local_.Presize(kLocal + kOnes);
        staged_.reserve(owner.partitions_.size());
        for (std::size_t q = 0; q < owner.partitions_.size(); ++q) {
            staged_.push_back(std::make_unique<Staged>());
        }
    }

    void Take(const std::string_view* values, std::size_t n) override {
        constexpr std::size_t kStep = kOnes;
        std::uint32_t hashes[kStep];
        std::int64_t places[kStep];
        for (std::size_t done = 0; done < n;) {
            const std::size_t m = std::min(kStep, n - done);
            const std::string_view* v = values + done;
            if (local_.GetCount() < static_cast<std::int64_t>(kLocal)) {
                for (std::size_t k = 0; k < m; ++k) {
                    hashes[k] = TURLLIST::HashOf(v[k]);
                }
                // The first values a feed sees, with all their hits, are
                // counted in a small table of its own: a text of few values
                // never reaches the partitions before the end.
                localFirst_.reserve(kLocal + kStep);
                local_.AddCounts(v, hashes, Ones(), m, places);
                for (std::size_t k = 0; k < m; ++k) {
                    if (places[k] == static_cast<std::int64_t>(localFirst_.size())) {
                        localFirst_.push_back(base_ + next_ + k);
                    }
                }
                next_ += m;
            } else if (front_.Resting()) {
                for (std::size_t k = 0; k < m; ++k) {
                    hashes[k] = TURLLIST::HashOf(v[k]);
                    PrefetchHere(local_, hashes[k]);
                }
                for (std::size_t k = 0; k < m; ++k) {
                    if (CountedHere(local_, v[k], hashes[k]) == nullptr) {
                        Stage(v[k], hashes[k], base_ + next_ + k);
                    }
                }
                next_ += m;
            } else {
                // The values of the feed's own table it met lately are
                // counted without their keyed hash; a value found there has
                // its first appearance already.
                std::uint32_t at[kStep];
                TURLLIST::Front::Slot* slot[kStep];
                std::uint32_t check[kStep];
                TURLLIST::Front::Misses missed{at, slot, check};
                if (const std::int64_t hits = front_.Sift(v, m, missed); hits != 0) {
                    local_.Total += hits;
                    local_.unsettled_ = true;
                }
                for (std::size_t j = 0; j < missed.n; ++j) {
                    hashes[j] = TURLLIST::HashOf(v[at[j]]);
                    PrefetchHere(local_, hashes[j]);
                }
                for (std::size_t j = 0; j < missed.n; ++j) {
                    const std::string_view value = v[at[j]];
                    if (char* data = CountedHere(local_, value, hashes[j])) {
                        TURLLIST::Front::Keep(missed, j, data);
                    } else {
                        Stage(value, hashes[j], base_ + next_ + at[j]);
                    }
                }
                next_ += m;
            }
            done += m;
        }
    }

    // Goes on as a feed of rank `rank`, above the ranks before.
    void Rerank(std::uint32_t rank) noexcept {
        base_ = std::uint64_t{rank} << kPlaceBits;
        next_ = 0;
    }

    Staged& StagedFor(unsigned q) noexcept { return *staged_[q]; }
    // Gives back the stage of partition q, counted and no longer needed
    // (by the thread that holds q's lock; the stages of different
    // partitions may go at once).
    void ReleaseStaged(unsigned q) noexcept { staged_[q].reset(); }
    // Notes that one more partition has taken its records of the feed's own
    // table; the last of them gives the table back.
    void TakenByOne() noexcept {
        if (untaken_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            local_.Clear();
            localFirst_ = {};
        }
    }
    // Gives back the front, once no value comes any more.
    void ReleaseFront() noexcept { front_.Release(); }
    // The records of the feed's own table and their first appearances.
    TURLLIST& Local() noexcept { return local_; }
    const memory::Vector<std::uint64_t>& LocalFirst() const noexcept { return localFirst_; }
    void Release() noexcept {
        staged_.clear();
        local_.Clear();
        localFirst_ = {};
        ReleaseFront();
    }

private:
    static constexpr std::size_t kLocal = std::size_t{1} << 12;

    // Stages one value for its partition, which counts it when the stage
    // fills (or sooner, when the partition is free).
    void Stage(std::string_view value, std::uint32_t h, std::uint64_t first) {
        const unsigned q = PartitionOf(h, static_cast<unsigned>(owner_.partitions_.size()));
        Staged& s = *staged_[q];
        Partition& part = *owner_.partitions_[q];
        if (s.Full(value.size())) {
            std::lock_guard hold(part.lock);
            owner_.Count(part, s);
        }
        if (value.size() > Staged::kBytes) {
            // Too long for the stage: counted at once, after what was staged
            // before it.
            std::lock_guard hold(part.lock);
            owner_.Count(part, s);
            s.values.push_back(value);
            s.hashes.push_back(h);
            s.firsts.push_back(first);
            owner_.Count(part, s);
            return;
        }
        char* at = s.bytes.data() + s.used;
        if (!value.empty()) {
            std::memcpy(at, value.data(), value.size());
        }
        s.used += value.size();
        s.values.emplace_back(at, value.size());
        s.hashes.push_back(h);
        s.firsts.push_back(first);
        if (s.HalfFull() && (s.values.size() % 32 == 0 || s.used >= Staged::kBytes / 2)) {
            // Counted now if nobody is counting into the partition, else
            // when the stage is full.
            std::unique_lock hold(part.lock, std::try_to_lock);
            if (hold.owns_lock()) {
                owner_.Count(part, s);
            }
        }
    }

    TSharedTally& owner_;
    std::uint64_t base_;
    std::uint64_t next_ = 0;
    std::vector<std::unique_ptr<Staged>> staged_;
    TURLLIST local_;
    memory::Vector<std::uint64_t> localFirst_; // by record of local_
    TURLLIST::Front front_;                    // into the entries of local_
    std::atomic<std::size_t> untaken_{owner_.partitions_.size()}; // partitions yet to take local_
};

void TSharedTally::PrefetchHere(const TURLLIST& tally, std::uint32_t h) noexcept {
    const TURLLIST::Table& table = *tally.table_;
    if (table.capacity != 0) {
        __builtin_prefetch(&table.slots()[table.HomeOf(h)]);
    }
}

char* TSharedTally::CountedHere(TURLLIST& tally, std::string_view value, std::uint32_t h) noexcept {
    const TURLLIST::Table& table = *tally.table_;
    if (!table.valid || table.capacity == 0) {
        return nullptr;
    }
    const std::uint32_t tag = TURLLIST::SizeTag(value.size());
    const TURLLIST::Table::Slot* slots = table.slots();
    for (std::size_t s = table.HomeOf(h); slots[s].item != 0; s = table.Next(s)) {
        if (slots[s].hash == h && entry::Holds(slots[s].data, tag, value, TURLLIST::kLongSize)) {
            entry::SetCount(slots[s].data, entry::Count(slots[s].data) + 1);
            ++tally.Total;
            tally.unsettled_ = true;
            return slots[s].data;
        }
    }
    return nullptr;
}

TSharedTally::TSharedTally(unsigned partitions) {
    const unsigned n = std::clamp(partitions, 1u, 64u);
    partitions_.reserve(n);
    for (unsigned q = 0; q < n; ++q) {
        partitions_.push_back(std::make_unique<Partition>());
        partitions_.back()->tally.items_.StayLean();
        partitions_.back()->tally.arena_->largest = std::size_t{256} << 10;
        // A shared tally counts texts of tens of megabytes and more, whose
        // partitions reach thousands of values: their tables and records
        // start there instead of growing through a dozen sizes each. Every
        // growth maps, moves or unmaps memory under the lock of the address
        // space, which the other workers' page faults of the text then wait
        // for, and flushes the TLBs of every core: on 8 cores that cost about a
        // sixth of a count of 200,000 addresses.
        partitions_.back()->tally.Presize(std::size_t{1} << 13);
    }
}

TSharedTally::~TSharedTally() = default;

void TSharedTally::Attach(TURLLIST& tally, std::uint32_t rank) {
    std::lock_guard hold(feedsLock_);
    feeds_.reserve(feeds_.size() + 1);
    auto feed = std::make_unique<Feed>(*this, rank);
    tally.PassTo(feed.get());
    feeds_.push_back(std::move(feed));
}

void TSharedTally::Rerank(TURLLIST& tally, std::uint32_t rank) noexcept {
    static_cast<Feed*>(tally.sink_)->Rerank(rank);
}

// Counts what `staged` holds into `part` (whose lock the caller holds) and
// empties it.
void TSharedTally::Count(Partition& part, Staged& staged) {
    const std::size_t n = staged.values.size();
    if (n == 0) {
        return;
    }
    static_assert(Staged::kValues <= kOnes);
    CountValues(part, staged.values.data(), staged.hashes.data(), Ones(), staged.firsts.data(), n);
    staged.Clear();
}

void TSharedTally::CountValues(Partition& part, const std::string_view* values,
                               const std::uint32_t* hashes, const std::int64_t* hits,
                               const std::uint64_t* firsts, std::size_t n) {
    part.records.resize(std::max(part.records.size(), n));
    // The records made here are the ones from `known` on, each met first
    // at the value that made it.
    std::size_t known = part.tally.items_.size();
    part.tally.AddCounts(values, hashes, hits, n, part.records.data());
    TURLLIST::Record* items = part.tally.items_.data();
    for (std::size_t k = 0; k < n; ++k) {
        const auto r = static_cast<std::size_t>(part.records[k]);
        if (r == known) {
            Partition::SetFirst(items[r], firsts[k]);
            ++known;
        } else if (firsts[k] < Partition::FirstOf(items[r])) {
            Partition::SetFirst(items[r], firsts[k]);
        }
    }
}

void TSharedTally::Finish(TURLLIST& into) {
    const auto count = static_cast<unsigned>(partitions_.size());
    // A tally with records of its own has the records added to it; an
    // empty one takes them as they are.
    const bool adding = !into.items_.empty() || into.unsettled_ || into.sink_ != nullptr;
    // Each partition counts what the feeds still hold for it and gives its
    // table back; once all have, the feeds are given back.
    for (const std::unique_ptr<Feed>& feed : feeds_) {
        feed->Local().Settle();
        feed->ReleaseFront();
    }
    parallel::For(count, [&](unsigned q) {
        Partition& part = *partitions_[q];
        std::lock_guard hold(part.lock);
        constexpr std::size_t kBatch = 256;
        std::string_view values[kBatch];
        std::uint32_t hashes[kBatch];
        std::int64_t hits[kBatch];
        std::uint64_t firsts[kBatch];
        for (const std::unique_ptr<Feed>& feed : feeds_) {
            Count(part, feed->StagedFor(q));
            feed->ReleaseStaged(q);
            // The feed's own records of this partition, with their hits.
            const TURLLIST& local = feed->Local();
            std::size_t m = 0;
            for (std::size_t i = 0; i < local.items_.size(); ++i) {
                const TURLLIST::Record& r = local.items_[i];
                if (PartitionOf(r.hash, count) != q) {
                    continue;
                }
                values[m] = TURLLIST::ValueOf(r);
                hashes[m] = r.hash;
                hits[m] = r.count;
                firsts[m] = feed->LocalFirst()[i];
                if (++m == kBatch) {
                    CountValues(part, values, hashes, hits, firsts, m);
                    m = 0;
                }
            }
            CountValues(part, values, hashes, hits, firsts, m);
            feed->TakenByOne();
        }
        part.tally.table_->Release(); // the records are all there is to take
        part.records = {};
        if (adding) {
            // Merged below in order of first appearance.
            TURLLIST::Record* items = part.tally.items_.data();
            std::sort(items, items + part.tally.items_.size(), ByFirst{});
        }
    });
    for (const std::unique_ptr<Feed>& feed : feeds_) {
        feed->Release();
    }
    if (adding) {
        AddInOrder(into);
    } else {
        TakeInOrder(into);
    }
}

// The partitions' records, each partition's sorted by first appearance,
// merged by it into `into`'s own records. A record's count field still
// holds its first appearance; its count is in its entry.
void TSharedTally::AddInOrder(TURLLIST& into) {
    const auto count = static_cast<unsigned>(partitions_.size());
    std::vector<std::size_t> next(count, 0);
    std::vector<std::uint64_t> head(count); // the first appearance next in each
    const auto headOf = [&](unsigned q) {
        const TURLLIST::Records& items = partitions_[q]->tally.items_;
        return next[q] < items.size() ? Partition::FirstOf(items[next[q]]) : ~std::uint64_t{0};
    };
    std::size_t left = 0;
    for (unsigned q = 0; q < count; ++q) {
        head[q] = headOf(q);
        left += partitions_[q]->tally.items_.size();
    }
    constexpr std::size_t kBatch = 256;
    std::string_view values[kBatch];
    std::uint32_t hashes[kBatch];
    std::int64_t hits[kBatch];
    std::int64_t places[kBatch];
    std::size_t m = 0;
    for (; left > 0; --left) {
        unsigned best = 0;
        for (unsigned q = 1; q < count; ++q) {
            best = head[q] < head[best] ? q : best;
        }
        const TURLLIST::Record& r = partitions_[best]->tally.items_[next[best]++];
        head[best] = headOf(best);
        values[m] = TURLLIST::ValueOf(r);
        hashes[m] = r.hash;
        hits[m] = entry::Count(r.data);
        if (++m == kBatch) {
            into.AddCounts(values, hashes, hits, m, places);
            m = 0;
        }
    }
    into.AddCounts(values, hashes, hits, m, places);
    into.Settle();
}

// The records of every partition, put in order of first appearance into
// the empty `into` by a sample sort: the first appearances of records at
// evenly spaced places of the partitions pick keys that cut the result into
// buckets of about the same size; each partition's thread counts its
// records per bucket, and, once the buckets' places are known, copies each
// record into its bucket; then the buckets are sorted side by side. The
// first appearances are distinct, so the order is exactly the one of a
// single sort, and each record passes the memory twice instead of going
// through a sort of its partition and then a merge of all of them. `into`
// takes the partitions' value bytes as they are. Its table is built when
// it is next needed: a count that goes on to add values does so, while a
// count that is sorted next would throw it away unused.
void TSharedTally::TakeInOrder(TURLLIST& into) {
    const auto count = static_cast<unsigned>(partitions_.size());
    std::size_t all = 0;
    for (const std::unique_ptr<Partition>& part : partitions_) {
        all += part->tally.items_.size();
    }
    if (all > TURLLIST::Table::kMostItems) {
        throw std::bad_alloc();
    }
    into.items_.Reserve(all);
    std::size_t chunks = into.arena_->chunks.size();
    for (const std::unique_ptr<Partition>& part : partitions_) {
        chunks += part->tally.arena_->chunks.size();
    }
    into.arena_->chunks.reserve(chunks);

    // The buckets: at least kBucketLeast records each, four a partition
    // at most, so that a bucket's sort stays in a core's cache and the
    // buckets' sorts share out evenly.
    constexpr std::size_t kBucketLeast = std::size_t{1} << 13;
    const std::size_t buckets =
        std::clamp<std::size_t>(all / kBucketLeast, 1, std::size_t{count} * 4);
    std::vector<std::uint64_t> cuts; // buckets - 1 first appearances, rising
    if (buckets > 1) {
        const std::size_t samples = std::min(all, buckets * 64);
        std::vector<std::uint64_t> sample;
        sample.reserve(samples);
        unsigned q = 0;
        std::size_t before = 0; // the records of the partitions before q
        for (std::size_t i = 0; i < samples; ++i) {
            const std::size_t at = i * all / samples; // all < 2^32, samples < 2^32
            while (at >= before + partitions_[q]->tally.items_.size()) {
                before += partitions_[q]->tally.items_.size();
                ++q;
            }
            sample.push_back(Partition::FirstOf(partitions_[q]->tally.items_[at - before]));
        }
        std::sort(sample.begin(), sample.end());
        for (std::size_t j = 1; j < buckets; ++j) {
            cuts.push_back(sample[j * samples / buckets]);
        }
    }
    const auto bucketOf = [&cuts](const TURLLIST::Record& r) {
        return static_cast<std::size_t>(
            std::upper_bound(cuts.begin(), cuts.end(), Partition::FirstOf(r)) - cuts.begin());
    };

    // places[q * buckets + b]: how many records of partition q go to
    // bucket b; then where the next of them goes in the result.
    std::vector<std::size_t> places(std::size_t{count} * buckets, 0);
    parallel::For(count, [&](unsigned q) {
        // This thread's share of the result's pages, faulted in for
        // writing before any thread copies records there.
        into.items_.Prefault(all * q / count, all * (q + 1) / count);
        std::vector<std::size_t> mine(buckets, 0);
        const TURLLIST::Records& items = partitions_[q]->tally.items_;
        for (std::size_t i = 0; i < items.size(); ++i) {
            ++mine[bucketOf(items[i])];
        }
        std::copy(mine.begin(), mine.end(),
                  places.begin() + static_cast<std::ptrdiff_t>(q * buckets));
    });
    std::vector<std::size_t> begins(buckets + 1, 0); // where bucket b begins in the result
    std::size_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        begins[b] = at;
        for (unsigned q = 0; q < count; ++q) {
            const std::size_t n = places[q * buckets + b];
            places[q * buckets + b] = at;
            at += n;
        }
    }
    begins[buckets] = at;
    TURLLIST::Record* out = into.items_.data();
    parallel::For(count, [&](unsigned q) {
        std::vector<std::size_t> next(places.begin() + static_cast<std::ptrdiff_t>(q * buckets),
                                      places.begin() +
                                          static_cast<std::ptrdiff_t>((q + 1) * buckets));
        const TURLLIST::Records& items = partitions_[q]->tally.items_;
        for (std::size_t i = 0; i < items.size(); ++i) {
            out[next[bucketOf(items[i])]++] = items[i];
        }
    });
    std::vector<std::int64_t> totals(buckets, 0);
    parallel::TakeInTurn(count, static_cast<unsigned>(buckets), [&](unsigned, unsigned b) {
        TURLLIST::Record* first = out + begins[b];
        TURLLIST::Record* last = out + begins[b + 1];
        std::sort(first, last, ByFirst{});
        std::int64_t total = 0;
        for (TURLLIST::Record* r = first; r != last; ++r) {
            r->count = entry::Count(r->data);
            total += r->count;
        }
        totals[b] = total;
    });
    // Nothing below can fail.
    std::int64_t total = 0;
    for (const std::int64_t t : totals) {
        total += t;
    }
    into.items_.SetSize(all);
    for (const std::unique_ptr<Partition>& part : partitions_) {
        TURLLIST::Arena& arena = *part->tally.arena_;
        for (memory::Region& chunk : arena.chunks) {
            into.arena_->chunks.push_back(std::move(chunk));
        }
        arena.chunks.clear();
        arena.next = nullptr;
        arena.left = 0;
    }
    into.table_->valid = false;
    into.Total += total;
    parallel::For(count, [&](unsigned q) {
        partitions_[q]->tally.Clear();
    });
}

} // namespace varnoki
