// SPDX-License-Identifier: MIT
// Splitting one large piece of work over the cores this process may use.
// The calling thread takes part and waits for the others, so to every caller
// the work is one ordinary call. The other threads are parked between calls
// and taken again by the next (Parallel.cpp): a count splits its work a
// dozen times, and a thread started and ended for each would map and unmap
// its stack every time, under the lock of the address space that the page
// faults of the working threads wait for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

#include <sched.h>

namespace varnoki::parallel {

// A piece count fixed from outside (0: none). Tests and benchmarks set it so
// that the one-piece and the many-piece paths run on any machine.
inline std::atomic<unsigned> pinnedWorkers{0};

// Fixes the number of pieces every later split uses to `n` (0 goes back to
// one per core). With a fixed count, work is cut into exactly `n` pieces
// however small it is (fewer only when there are fewer units than pieces).
inline void PinWorkers(unsigned n) noexcept {
    pinnedWorkers.store(n, std::memory_order_relaxed);
}

// How many workers to use for `work` units when each should get at least
// `minEach`: one per core this process may run on, at most `most`, and never
// so many that a worker gets less than `minEach`; or the pinned count.
inline unsigned Workers(std::size_t work, std::size_t minEach, unsigned most = 8) noexcept {
    if (const unsigned pinned = pinnedWorkers.load(std::memory_order_relaxed); pinned > 0) {
        return work < pinned ? (work > 0 ? static_cast<unsigned>(work) : 1u) : pinned;
    }
    unsigned cores = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    }
    unsigned n = cores < most ? cores : most;
    while (n > 1 && work / n < minEach) {
        --n;
    }
    return n > 0 ? n : 1;
}

namespace detail {

// What the threads of one call of For have still to end.
struct Done {
    std::mutex lock;
    std::condition_variable ended;
    unsigned left = 0;
};

using Job = void (*)(const void* context, unsigned k);

// Runs job(context, k) for every k in [1, n) on a thread of its own: a
// parked one, or one started now when none is free. The k for which no
// thread could be started go to `missed`; done.left counts the others,
// which Wait then waits for.
void Start(unsigned n, Job job, const void* context, Done& done, std::vector<unsigned>& missed);
void Wait(Done& done);

} // namespace detail

// Runs task(0) .. task(n - 1), task(0) on the calling thread and each other
// on a thread of its own, all at once, and returns when all have ended. The
// first failure of any task is thrown here, after every task has ended. If a
// thread cannot be started, its task runs on the calling thread instead.
template <class Task> void For(unsigned n, const Task& task) {
    std::vector<std::exception_ptr> failures(n);
    auto run = [&](unsigned k) {
        try {
            task(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    using Run = decltype(run);
    detail::Done done;
    std::vector<unsigned> inline_tasks;
    inline_tasks.reserve(n);
    if (n > 1) {
        detail::Start(
            n, [](const void* context, unsigned k) { (*static_cast<const Run*>(context))(k); },
            &run, done, inline_tasks);
    }
    run(0);
    for (unsigned k : inline_tasks) {
        run(k);
    }
    detail::Wait(done);
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

// Work that workers take a piece at a time, each the next piece as it
// finishes one: with many more pieces than workers, a worker slowed down
// (its core shared with another program, a stretch of slower work) holds
// up the end by a small piece at most, where equal shares would wait for
// its whole share.

// How many pieces to cut `size` bytes into for `workers`: 16 each, or more,
// so that no piece is much over `most` bytes (at most 4096, unless there
// are more than 256 workers).
inline unsigned PiecesFor(std::size_t size, unsigned workers,
                          std::size_t most = std::size_t{8} << 20) noexcept {
    const std::size_t least = std::size_t{workers} * 16;
    const std::size_t cap = least > 4096 ? least : 4096;
    const std::size_t bySize = size / most + 1;
    return static_cast<unsigned>(bySize < least ? least : bySize > cap ? cap : bySize);
}

// Runs task(w, k) for every piece k < pieces on `workers` workers (For):
// worker w takes the next k as it finishes one, so the pieces a worker is
// given rise. After a failure no piece is taken any more; the first
// failure is thrown here once every worker has stopped.
template <class Task> void TakeInTurn(unsigned workers, unsigned pieces, const Task& task) {
    std::atomic<unsigned> next{0};
    For(workers, [&](unsigned w) {
        for (unsigned k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            try {
                task(w, k);
            } catch (...) {
                next.store(pieces, std::memory_order_relaxed);
                throw;
            }
        }
    });
}

} // namespace varnoki::parallel
