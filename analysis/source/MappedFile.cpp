// SPDX-License-Identifier: MIT
#include "source/MappedFile.h"

#include "Parallel.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace varnoki::mapped {
namespace {

// The registered ranges. The handler reads them without locks, so a slot is
// published by storing its end last and retired by clearing its end first.
constexpr int kSlots = 256;

struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0}; // 0: the slot is free
    std::atomic<bool> damaged{false};
};

Slot slots[kSlots];
std::mutex slotsMutex;              // taken only to claim and release slots
struct sigaction previousAction {}; // what handled SIGBUS before us
std::atomic<bool> installed{false};

void OnSigbus(int sig, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
        const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
        if (end == 0 || address < begin || address >= end) {
            continue;
        }
        // The file lost this page and maybe more: zero pages over the rest
        // of the range, so every later read of it goes on too.
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const std::uintptr_t from = address / page * page;
        ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        slot.damaged.store(true, std::memory_order_release);
        return;
    }
    // Not ours: hand over to the previous handler, or let the default action
    // (ending the process) happen when the faulting read is retried.
    if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
        previousAction.sa_sigaction(sig, info, context);
        return;
    }
    if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(sig);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
}

bool Install() noexcept {
    if (installed.load()) {
        return true;
    }
    struct sigaction action {};
    action.sa_sigaction = OnSigbus;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &previousAction) != 0) {
        return false;
    }
    installed.store(true);
    return true;
}

} // namespace

std::optional<Mapping> Mapping::Map(int fd, std::size_t size) noexcept {
    std::lock_guard<std::mutex> lock(slotsMutex);
    if (!Install()) {
        return std::nullopt;
    }
    int free = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].end.load() == 0) {
            free = i;
            break;
        }
    }
    if (free < 0) {
        return std::nullopt;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = (size + page - 1) / page * page;
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        return std::nullopt;
    }
    // Lines are read front to back, mostly by several threads at once.
    ::madvise(p, length, MADV_SEQUENTIAL);
    Slot& slot = slots[free];
    slot.damaged.store(false);
    slot.begin.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_relaxed);
    slot.end.store(reinterpret_cast<std::uintptr_t>(p) + length, std::memory_order_release);
    return Mapping(static_cast<const char*>(p), size, length, free);
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(other.data_), size_(other.size_), length_(other.length_), slot_(other.slot_) {
    other.slot_ = -1;
    other.data_ = nullptr;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = other.data_;
        size_ = other.size_;
        length_ = other.length_;
        slot_ = other.slot_;
        other.slot_ = -1;
        other.data_ = nullptr;
    }
    return *this;
}

Mapping::~Mapping() {
    Release();
}

bool Mapping::Damaged() const noexcept {
    return slot_ >= 0 && slots[slot_].damaged.load(std::memory_order_acquire);
}

namespace {

// Unmaps [data, data + length). Most of the time of taking down a large
// mapping is clearing its page tables, one entry per page of the file, and
// munmap does that on the calling thread (0.15 s for 4 GiB). MADV_DONTNEED
// clears them under the address space's shared lock, so pieces of the range
// cleared on several threads at once take a fraction of it, and the munmap
// after them has nothing left but the range itself. The pages are the
// file's, never written, so nothing is lost: they stay in the page cache.
void Unmap(char* data, std::size_t length) noexcept {
    constexpr std::size_t kEach = std::size_t{128} << 20;
    const unsigned pieces = length >= 2 * kEach ? parallel::Workers(length, kEach) : 1;
    if (pieces > 1) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t each = (length / pieces + page - 1) / page * page;
        try {
            parallel::For(pieces, [&](unsigned k) {
                const std::size_t from = std::min(length, each * k);
                const std::size_t to = k + 1 == pieces ? length : std::min(length, from + each);
                if (to > from) {
                    ::madvise(data + from, to - from, MADV_DONTNEED);
                }
            });
        } catch (...) {
            // No room to split the work: munmap does it all.
        }
    }
    ::munmap(data, length);
}

} // namespace

void Mapping::Release() noexcept {
    if (slot_ < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(slotsMutex);
        slots[slot_].end.store(0, std::memory_order_release);
    }
    // Unmapped once the slot no longer names the range (a new mapping cannot
    // take these addresses before), outside the lock: taking down a large
    // mapping takes a while, and another file may be mapped meanwhile.
    Unmap(const_cast<char*>(data_), length_);
    slot_ = -1;
    data_ = nullptr;
}

} // namespace varnoki::mapped
