// SPDX-License-Identifier: MIT
#include "Memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include <sys/resource.h>

namespace varnoki::memory {
namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
// The system is asked again after this much has been drawn since the last
// look, so that memory other programs take meanwhile is noticed.
constexpr std::size_t kRefreshStep = std::size_t{256} << 20;
// Kept free of the budget: the GUI, the libraries, the kernel's own needs.
constexpr std::size_t kReserve = std::size_t{64} << 20;

std::atomic<std::size_t> drawn{0};
std::atomic<std::size_t> ceiling{0};      // 0: not looked up yet
std::atomic<std::size_t> drawnAtLook{0};  // `drawn` when the system was last asked
std::atomic<std::size_t> fixedCeiling{0}; // set by SetCeiling
std::mutex lookMutex;

long long ReadNumber(const std::string& path) noexcept {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        return -1;
    }
    long long value = -1;
    if (std::fscanf(f, "%lld", &value) != 1) {
        value = -1; // "max" and the like
    }
    std::fclose(f);
    return value;
}

// The sum of the named entries of a "key value" file such as memory.stat.
long long SumOfKeys(const std::string& path, const char* const* keys, int n) noexcept {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        return 0;
    }
    char key[128];
    long long value = 0;
    long long sum = 0;
    while (std::fscanf(f, "%127s %lld", key, &value) == 2) {
        for (int i = 0; i < n; ++i) {
            if (std::strcmp(key, keys[i]) == 0) {
                sum += value;
            }
        }
    }
    std::fclose(f);
    return sum;
}

bool IsDirectory(const std::string& path) noexcept {
    std::FILE* f = std::fopen((path + "/.").c_str(), "re");
    if (f != nullptr) {
        std::fclose(f);
        return true;
    }
    return false;
}

// What a limit leaves: limit - usage, where page cache counts as free since
// the kernel drops clean file pages before it kills anything.
std::size_t Left(long long limit, long long usage, long long reclaimable) noexcept {
    const long long used = std::max(0LL, usage - reclaimable);
    return limit > used ? static_cast<std::size_t>(limit - used) : 0;
}

// cgroup v2: the limits of this process's group and of every group above it.
std::size_t CgroupV2Left(const std::string& relative) noexcept {
    static const char* const kFileKeys[] = {"active_file", "inactive_file"};
    std::size_t left = kNoLimit;
    std::string path = relative;
    for (;;) {
        const std::string dir = "/sys/fs/cgroup" + path;
        const long long limit = ReadNumber(dir + "/memory.max");
        if (limit > 0) {
            const long long usage = ReadNumber(dir + "/memory.current");
            if (usage >= 0) {
                left = std::min(left,
                                Left(limit, usage, SumOfKeys(dir + "/memory.stat", kFileKeys, 2)));
            }
        }
        if (path.empty() || path == "/") {
            break;
        }
        path.erase(path.rfind('/'));
    }
    return left;
}

// cgroup v1: the memory controller's group, or its mount's root when the
// group's path is not visible here (inside a container).
std::size_t CgroupV1Left(const std::string& relative) noexcept {
    static const char* const kFileKeys[] = {"total_active_file", "total_inactive_file"};
    std::string dir = "/sys/fs/cgroup/memory" + relative;
    if (!IsDirectory(dir)) {
        dir = "/sys/fs/cgroup/memory";
    }
    const long long limit = ReadNumber(dir + "/memory.limit_in_bytes");
    // "No limit" is a huge page-aligned number.
    if (limit <= 0 || limit >= (1LL << 60)) {
        return kNoLimit;
    }
    const long long usage = ReadNumber(dir + "/memory.usage_in_bytes");
    if (usage < 0) {
        return kNoLimit;
    }
    return Left(limit, usage, SumOfKeys(dir + "/memory.stat", kFileKeys, 2));
}

std::size_t CgroupLeft() noexcept {
    std::size_t left = kNoLimit;
    std::FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (f == nullptr) {
        return left;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // "0::/path" (v2) or "N:controller,...:/path" (v1).
        std::string entry(line);
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '/')) {
            entry.pop_back();
        }
        const std::size_t first = entry.find(':');
        const std::size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = entry.substr(first + 1, second - first - 1);
        const std::string path = entry.substr(second + 1);
        if (controllers.empty()) {
            left = std::min(left, CgroupV2Left(path));
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            left = std::min(left, CgroupV1Left(path));
        }
    }
    std::fclose(f);
    return left;
}

std::size_t AddressSpaceLeft() noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kNoLimit;
    }
    long long sizeKb = -1;
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "VmSize: %lld kB", &sizeKb) == 1) {
                break;
            }
        }
        std::fclose(f);
    }
    const unsigned long long size = sizeKb > 0 ? static_cast<unsigned long long>(sizeKb) * 1024 : 0;
    return limit.rlim_cur > size ? static_cast<std::size_t>(limit.rlim_cur - size) : 0;
}

std::size_t MeminfoAvailable() noexcept {
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr) {
        return kNoLimit;
    }
    char key[64];
    long long kb = 0;
    long long available = -1;
    long long swapFree = 0;
    while (std::fscanf(f, "%63s %lld kB", key, &kb) == 2) {
        if (std::strcmp(key, "MemAvailable:") == 0) {
            available = kb;
        } else if (std::strcmp(key, "SwapFree:") == 0) {
            swapFree = kb;
        }
    }
    std::fclose(f);
    if (available < 0) {
        return kNoLimit;
    }
    return static_cast<std::size_t>(available + swapFree) * 1024;
}

// Sets the ceiling from what the system says now. Called with lookMutex held.
void Look() noexcept {
    const std::size_t now = drawn.load();
    const std::size_t available = SystemAvailable();
    std::size_t room = 0;
    if (available == kNoLimit) {
        room = kNoLimit / 2;
    } else if (available > kReserve) {
        // Keep a tenth back as well: the figures are estimates, and memory
        // drawn but not yet touched is not in them.
        room = (available - kReserve) / 10 * 9;
    }
    ceiling.store(now + std::min(room, kNoLimit / 2 - now / 2));
    drawnAtLook.store(now);
}

} // namespace

std::size_t SystemAvailable() noexcept {
    std::size_t left = MeminfoAvailable();
    left = std::min(left, CgroupLeft());
    left = std::min(left, AddressSpaceLeft());
    return left;
}

void Draw(std::size_t bytes) {
    const std::size_t now = drawn.fetch_add(bytes) + bytes;
    if (const std::size_t fixed = fixedCeiling.load(); fixed != 0) {
        if (now > fixed) {
            drawn.fetch_sub(bytes);
            throw std::bad_alloc();
        }
        return;
    }
    if (now <= ceiling.load() && now - std::min(now, drawnAtLook.load()) < kRefreshStep) {
        return;
    }
    std::lock_guard<std::mutex> lock(lookMutex);
    Look();
    if (drawn.load() > ceiling.load()) {
        drawn.fetch_sub(bytes);
        throw std::bad_alloc();
    }
}

void Give(std::size_t bytes) noexcept {
    drawn.fetch_sub(bytes);
}

std::size_t Drawn() noexcept {
    return drawn.load();
}

void SetCeiling(std::size_t bytes) noexcept {
    fixedCeiling.store(bytes);
    if (bytes == 0) {
        std::lock_guard<std::mutex> lock(lookMutex);
        ceiling.store(0);
    }
}

} // namespace varnoki::memory
