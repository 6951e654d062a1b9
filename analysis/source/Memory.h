// SPDX-License-Identifier: MIT
// The memory budget of the analysis. Every private allocation that grows
// with the input (file buffers, the line index, the tally's records, table
// and value bytes, the tallies of counting pieces) draws from it first, so a
// log too large for this machine fails cleanly with std::bad_alloc instead of
// getting the process killed by the out-of-memory killer. Pages mapped from
// a file are page cache the kernel can drop; they draw nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace varnoki::memory {

// Takes `bytes` from the budget; throws std::bad_alloc when the system
// cannot give them (less a safety margin). Thread-safe.
void Draw(std::size_t bytes);

// Returns `bytes` drawn before. Thread-safe.
void Give(std::size_t bytes) noexcept;

// What is drawn now.
std::size_t Drawn() noexcept;

// Fixes the budget at `bytes` in all (tests and benchmarks); 0 goes back to
// what the system says.
void SetCeiling(std::size_t bytes) noexcept;

// What this process may still take, in bytes, as the system says now:
// MemAvailable plus free swap, less what a cgroup v1 or v2 memory limit and
// RLIMIT_AS leave. SIZE_MAX when nothing limits it.
std::size_t SystemAvailable() noexcept;

// What the system says at one look, in bytes (SIZE_MAX: no limit).
struct SystemReading {
    // Memory that may still be made resident: MemAvailable plus free swap,
    // or what the tightest memory cgroup above this process leaves.
    std::size_t resident = static_cast<std::size_t>(-1);
    // Address space that RLIMIT_AS leaves.
    std::size_t addressSpace = static_cast<std::size_t>(-1);
    // Private memory of this process that is resident now (RssAnon).
    std::size_t privateResident = 0;
};

// The whole of what this process's memory cgroups, RLIMIT_AS and the
// system leave, read now.
SystemReading ReadSystem() noexcept;

// The ceiling of Drawn() after a look at the system: what was drawn before
// the draw that looks, plus the room the reading leaves. Memory drawn before
// but not yet touched (drawn beyond what is resident) is not in the reading's
// figures yet, so it is taken off the room; a margin is kept free (64 MiB and
// a tenth of the rest) for the libraries, the GUI and the estimates' error.
std::size_t CeilingAfterLook(std::size_t drawnBefore, const SystemReading& reading) noexcept;

// For tests: the budget asks `reader` instead of the system (null: the
// system again). Not thread-safe against running draws.
void SetSystemReader(SystemReading (*reader)()) noexcept;

// A "Key:   N kB" entry of /proc/self/status, in bytes; -1 when absent.
long long ProcessStatusBytes(const char* key) noexcept;

// Heap bytes drawn from the budget before they are allocated (aligned to
// `align`); std::bad_alloc when the budget or the heap refuses, with nothing
// drawn then. Free gives back exactly what Allocate drew.
void* Allocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t));
void Free(void* p, std::size_t bytes, std::size_t align = alignof(std::max_align_t)) noexcept;

// The system's page size.
std::size_t PageSize() noexcept;

// A private byte region drawn from the budget before it exists and given back
// whole when released. Below `mapFrom` bytes it lives on the heap (its bytes
// are not zeroed); from there on it is an anonymous mapping of whole pages,
// zero when fresh, that grows in place into room reserved behind it once it
// has grown (or with mremap, where the kernel moves page tables, never the
// bytes, so growing never holds two copies), is advised to use transparent
// huge pages once it is 2 MiB or more (unless it is kept on small pages:
// UseSmallPages), and goes back to the system whole. A mapping's pages can
// be faulted in for writing by the thread that is about to write them:
// memory that is read before it is written (a hash table) would otherwise
// first be mapped to the shared zero page and then faulted again on the
// first write, with a TLB flush on every core the process runs on; faulting
// a range in one call also spares a trap per page, whether or not huge pages
// are there.
class Region {
public:
    Region() noexcept = default; // always mapped
    explicit Region(std::size_t mapFrom) noexcept : mapFrom_(mapFrom) {}
    Region(Region&& other) noexcept;
    Region& operator=(Region&& other) noexcept;
    ~Region() { Release(); }

    char* data() const noexcept { return base_; }
    // The bytes held, as drawn from the budget (a mapping: whole pages).
    std::size_t size() const noexcept { return bytes_; }

    // At least `bytes` long, keeping the contents; the growth is drawn
    // first, and on std::bad_alloc nothing changed. Added pages of a mapping
    // are zero and not faulted in yet.
    void Reserve(std::size_t bytes);
    void Release() noexcept;

    // Faults in the whole pages inside bytes [from, to) for writing. Their
    // bytes must not matter to anyone yet: without MADV_POPULATE_WRITE
    // (kernels before 5.14) each page is written once instead.
    void Prefault(std::size_t from, std::size_t to) noexcept;
    // Zeroes bytes [from, to) for writing: bytes used before are cleared,
    // fresh pages faulted in. Ranges of different threads may meet inside a
    // page; MarkReady after all of them.
    void ZeroRange(std::size_t from, std::size_t to) noexcept;
    void MarkReady(std::size_t to) noexcept { ready_ = ready_ > to ? ready_ : to; }
    // Keeps the mapping on small pages (never transparent huge pages), for
    // one that is faulted in a stretch at a time as it fills: a huge page
    // would hold up to 2 MiB more than is used. Applies to later Reserves.
    void UseSmallPages() noexcept { smallPages_ = true; }

private:
    // A mapping that grew this far past its room (see Moved in Memory.cpp).
    void* Moved(std::size_t wanted) noexcept;

    char* base_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t span_ = 0; // a mapping's bytes and the unreadable room behind them
    std::size_t ready_ = 0; // bytes that may have been written (a prefix)
    std::size_t mapFrom_ = 0;
    bool mapped_ = false;
    bool smallPages_ = false;
};

// An allocator that draws what it allocates from the budget, for the
// containers of the analysis.
template <class T> struct BudgetAllocator {
    using value_type = T;
    BudgetAllocator() noexcept = default;
    template <class U> BudgetAllocator(const BudgetAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(Allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { Free(p, n * sizeof(T), alignof(T)); }
    template <class U> bool operator==(const BudgetAllocator<U>&) const noexcept { return true; }
};

template <class T> using Vector = std::vector<T, BudgetAllocator<T>>;

} // namespace varnoki::memory
