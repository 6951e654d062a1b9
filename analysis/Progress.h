// SPDX-License-Identifier: MIT
// How far a load or a count has come, and a way to stop it. The passes run
// on worker threads while the window's thread reads the figures and may ask
// them to stop; everything here is atomic, nothing is locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace varnoki {

// A load or count that was asked to stop. The data it worked on is left as
// after a failure: to be thrown away.
class ECancelled : public std::runtime_error {
public:
    ECancelled() : std::runtime_error("cancelled") {}
};

class TProgress {
public:
    // Bytes to go through in all, when known (0: not known).
    void SetTotal(std::uint64_t bytes) noexcept { total_.store(bytes, std::memory_order_relaxed); }
    std::uint64_t Total() const noexcept { return total_.load(std::memory_order_relaxed); }

    // Bytes gone through so far; several threads add to it.
    void Add(std::uint64_t bytes) noexcept { done_.fetch_add(bytes, std::memory_order_relaxed); }
    std::uint64_t Done() const noexcept { return done_.load(std::memory_order_relaxed); }
    void Restart(std::uint64_t total) noexcept {
        done_.store(0, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
    }

    void Cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
    void ThrowIfCancelled() const {
        if (Cancelled()) {
            throw ECancelled();
        }
    }

private:
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<bool> cancelled_{false};
};

} // namespace varnoki
