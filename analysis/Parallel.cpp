// SPDX-License-Identifier: MIT
// The threads of For: each one, once its task has ended, parks until the
// next call hands it another. They are never ended; a process that exits
// takes them with it.
#include "Parallel.h"

#include <pthread.h>

#include <new>
#include <system_error>
#include <thread>

namespace varnoki::parallel::detail {

namespace {

// A thread of the pool and the task it is given, one at a time.
struct Worker {
    std::mutex lock;
    std::condition_variable given;
    bool busy = false;
    Job job = nullptr;
    const void* context = nullptr;
    unsigned k = 0;
    Done* done = nullptr;
};

struct Pool {
    std::mutex lock;
    std::vector<Worker*> idle;
};

// Never destroyed: parked threads wait on its members until the process
// ends.
Pool& ThePool();

void Park(Worker* worker) {
    Pool& pool = ThePool();
    std::lock_guard hold(pool.lock);
    pool.idle.push_back(worker);
}

void Serve(Worker* worker) {
    for (;;) {
        Job job = nullptr;
        const void* context = nullptr;
        unsigned k = 0;
        Done* done = nullptr;
        {
            std::unique_lock hold(worker->lock);
            worker->given.wait(hold, [worker] { return worker->busy; });
            job = worker->job;
            context = worker->context;
            k = worker->k;
            done = worker->done;
        }
        job(context, k); // For's wrapper keeps any failure
        {
            std::lock_guard hold(worker->lock);
            worker->busy = false;
        }
        // Parked before the caller hears of the end, so that its next call
        // finds the thread free.
        Park(worker);
        // The caller may return, and `done` end, once `left` reaches 0:
        // nothing of it is touched after the lock is let go.
        std::lock_guard hold(done->lock);
        if (--done->left == 0) {
            done->ended.notify_all();
        }
    }
}

// A fork copies the pool's list but none of its threads: the child starts
// with an empty pool. The list's lock is held across the fork, so that the
// child never inherits it locked by a thread it does not have.
Pool& ThePool() {
    static Pool* const pool = [] {
        auto* made = new Pool;
        ::pthread_atfork([] { ThePool().lock.lock(); }, [] { ThePool().lock.unlock(); },
                         [] {
                             Pool& p = ThePool();
                             p.idle.clear();
                             p.lock.unlock();
                         });
        return made;
    }();
    return *pool;
}

// A parked thread, or a new one; null when none can be started.
Worker* Take() {
    Pool& pool = ThePool();
    {
        std::lock_guard hold(pool.lock);
        if (!pool.idle.empty()) {
            Worker* worker = pool.idle.back();
            pool.idle.pop_back();
            return worker;
        }
    }
    auto* worker = new (std::nothrow) Worker;
    if (worker == nullptr) {
        return nullptr;
    }
    try {
        std::thread(Serve, worker).detach();
    } catch (const std::system_error&) {
        delete worker;
        return nullptr;
    }
    return worker;
}

} // namespace

void Start(unsigned n, Job job, const void* context, Done& done, std::vector<unsigned>& missed) {
    for (unsigned k = 1; k < n; ++k) {
        Worker* worker = Take();
        if (worker == nullptr) {
            missed.push_back(k);
            continue;
        }
        {
            std::lock_guard hold(done.lock);
            ++done.left;
        }
        {
            std::lock_guard hold(worker->lock);
            worker->job = job;
            worker->context = context;
            worker->k = k;
            worker->done = &done;
            worker->busy = true;
        }
        worker->given.notify_one();
    }
}

void Wait(Done& done) {
    std::unique_lock hold(done.lock);
    done.ended.wait(hold, [&done] { return done.left == 0; });
}

} // namespace varnoki::parallel::detail
