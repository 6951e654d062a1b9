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
        Draw(n * sizeof(T));
        try {
            return std::allocator<T>().allocate(n);
        } catch (...) {
            Give(n * sizeof(T));
            throw;
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::allocator<T>().deallocate(p, n);
        Give(n * sizeof(T));
    }
    template <class U> bool operator==(const BudgetAllocator<U>&) const noexcept { return true; }
};

template <class T> using Vector = std::vector<T, BudgetAllocator<T>>;

} // namespace varnoki::memory
