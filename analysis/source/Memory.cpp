// SPDX-License-Identifier: MIT
#include "source/Memory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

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

// Where a cgroup hierarchy is mounted, and which of its groups the mount
// shows as its root (inside a container, often the container's own group).
struct CgroupMount {
    std::string point; // empty: not mounted
    std::string root;
};

// The mounts of the cgroup v2 hierarchy and of the v1 memory controller, as
// /proc/self/mountinfo lists them; the usual places when it cannot be read.
void FindCgroupMounts(CgroupMount& v2, CgroupMount& v1) noexcept {
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) {
        v2 = {"/sys/fs/cgroup", "/"};
        v1 = {"/sys/fs/cgroup/memory", "/"};
        return;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // "id parent major:minor root point options [tags] - type source super"
        std::string entry(line);
        const std::size_t dash = entry.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        char root[1024];
        char point[1024];
        if (std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2) {
            continue;
        }
        char type[64];
        char source[256];
        char super[1024];
        const int got = std::sscanf(entry.c_str() + dash + 3, "%63s %255s %1023s", type, source, super);
        if (got < 1) {
            continue;
        }
        if (std::strcmp(type, "cgroup2") == 0 && v2.point.empty()) {
            v2 = {point, root};
        } else if (std::strcmp(type, "cgroup") == 0 && got == 3 && v1.point.empty() &&
                   ("," + std::string(super) + ",").find(",memory,") != std::string::npos) {
            v1 = {point, root};
        }
    }
    std::fclose(f);
}

// The folder of group `path` (as /proc/self/cgroup names it) under `mount`,
// or empty when the mount does not show it.
std::string GroupDir(const CgroupMount& mount, std::string path) {
    if (mount.point.empty()) {
        return {};
    }
    if (mount.root != "/" && !mount.root.empty()) {
        if (path.compare(0, mount.root.size(), mount.root) == 0) {
            path.erase(0, mount.root.size());
        }
    }
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return mount.point + path;
}

// What the limits of the group in `dir` and of every group above it, up to
// the mount's root, leave. `limitFile`, `usageFile`: the files that hold
// them; `fileKeys`: the memory.stat entries of its page cache.
std::size_t GroupsLeft(const std::string& mountPoint, std::string dir, const char* limitFile,
                       const char* usageFile, const char* const* fileKeys) noexcept {
    std::size_t left = kNoLimit;
    for (;;) {
        const long long limit = ReadNumber(dir + "/" + limitFile);
        // v2 writes "max"; v1 a huge page-aligned number.
        if (limit > 0 && limit < (1LL << 60)) {
            const long long usage = ReadNumber(dir + "/" + usageFile);
            if (usage >= 0) {
                left = std::min(left, Left(limit, usage, SumOfKeys(dir + "/memory.stat", fileKeys, 2)));
            }
        }
        if (dir.size() <= mountPoint.size()) {
            break;
        }
        dir.erase(dir.rfind('/'));
    }
    return left;
}

std::size_t CgroupLeft() noexcept {
    static const char* const kV2FileKeys[] = {"active_file", "inactive_file"};
    static const char* const kV1FileKeys[] = {"total_active_file", "total_inactive_file"};
    CgroupMount v2;
    CgroupMount v1;
    FindCgroupMounts(v2, v1);
    std::size_t left = kNoLimit;
    std::FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (f == nullptr) {
        return left;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // "0::/path" (v2) or "N:controller,...:/path" (v1).
        std::string entry(line);
        while (!entry.empty() && entry.back() == '\n') {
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
            std::string dir = GroupDir(v2, path);
            if (!dir.empty() && IsDirectory(dir)) {
                left = std::min(left, GroupsLeft(v2.point, dir, "memory.max", "memory.current",
                                                 kV2FileKeys));
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            std::string dir = GroupDir(v1, path);
            if (dir.empty()) {
                continue;
            }
            // Inside a container the group's own folder may be hidden: its
            // mount's root then stands for it.
            if (!IsDirectory(dir)) {
                dir = v1.point;
            }
            left = std::min(left, GroupsLeft(v1.point, dir, "memory.limit_in_bytes",
                                             "memory.usage_in_bytes", kV1FileKeys));
            // v1 also states the tightest limit above the group itself,
            // even where those groups are not visible here.
            static const char* const kHierarchical[] = {"hierarchical_memory_limit", ""};
            const long long above = SumOfKeys(dir + "/memory.stat", kHierarchical, 1);
            if (above > 0 && above < (1LL << 60)) {
                const long long usage = ReadNumber(dir + "/memory.usage_in_bytes");
                if (usage >= 0) {
                    left = std::min(left, Left(above, usage,
                                               SumOfKeys(dir + "/memory.stat", kV1FileKeys, 2)));
                }
            }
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
    const long long size = ProcessStatusBytes("VmSize:");
    const unsigned long long used = size > 0 ? static_cast<unsigned long long>(size) : 0;
    return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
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

std::atomic<SystemReading (*)()> systemReader{nullptr};

// Sets the ceiling from what the system says now, for a draw that has just
// added `bytes` to `drawn`. Called with lookMutex held.
void Look(std::size_t bytes) noexcept {
    const std::size_t now = drawn.load();
    SystemReading (*reader)() = systemReader.load();
    const SystemReading reading = reader != nullptr ? reader() : ReadSystem();
    ceiling.store(CeilingAfterLook(now - std::min(now, bytes), reading));
    drawnAtLook.store(now);
}

} // namespace

SystemReading ReadSystem() noexcept {
    SystemReading reading;
    reading.resident = std::min(MeminfoAvailable(), CgroupLeft());
    reading.addressSpace = AddressSpaceLeft();
    const long long anon = ProcessStatusBytes("RssAnon:");
    reading.privateResident = anon > 0 ? static_cast<std::size_t>(anon) : 0;
    return reading;
}

std::size_t SystemAvailable() noexcept {
    const SystemReading reading = ReadSystem();
    return std::min(reading.resident, reading.addressSpace);
}

std::size_t CeilingAfterLook(std::size_t drawnBefore, const SystemReading& reading) noexcept {
    // Keep the reserve and a tenth of the rest back: the figures are
    // estimates, and the libraries and the window take memory of their own.
    const auto roomOf = [](std::size_t available) {
        if (available == kNoLimit) {
            return kNoLimit;
        }
        return available > kReserve ? (available - kReserve) / 10 * 9 : 0;
    };
    std::size_t resident = roomOf(reading.resident);
    if (resident != kNoLimit) {
        // Drawn but not yet touched: not in the system's figures, but it
        // will be once touched.
        const std::size_t untouched = drawnBefore - std::min(drawnBefore, reading.privateResident);
        resident -= std::min(resident, untouched);
    }
    // Address space is taken when memory is allocated, touched or not, so
    // RLIMIT_AS's figure already holds everything drawn and allocated.
    const std::size_t room = std::min(resident, roomOf(reading.addressSpace));
    const std::size_t most = kNoLimit / 2;
    if (room >= most || drawnBefore >= most - room) {
        return most;
    }
    return drawnBefore + room;
}

void SetSystemReader(SystemReading (*reader)()) noexcept {
    systemReader.store(reader);
    const std::lock_guard<std::mutex> lock(lookMutex);
    ceiling.store(0);
}

long long ProcessStatusBytes(const char* key) noexcept {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return -1;
    }
    const std::size_t keyLength = std::strlen(key);
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, keyLength) == 0) {
            if (std::sscanf(line + keyLength, "%lld", &kb) != 1) {
                kb = -1;
            }
            break;
        }
    }
    std::fclose(f);
    return kb >= 0 ? kb * 1024 : -1;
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
    Look(bytes);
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

// ---- budgeted bytes

void* Allocate(std::size_t bytes, std::size_t align) {
    Draw(bytes);
    void* p = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__
                  ? ::operator new(bytes, std::align_val_t{align}, std::nothrow)
                  : ::operator new(bytes, std::nothrow);
    if (p == nullptr) {
        Give(bytes);
        throw std::bad_alloc();
    }
    return p;
}

void Free(void* p, std::size_t bytes, std::size_t align) noexcept {
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        ::operator delete(p, std::align_val_t{align});
    } else {
        ::operator delete(p);
    }
    Give(bytes);
}

std::size_t PageSize() noexcept {
    static const std::size_t page = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return page;
}

namespace {

// Transparent huge pages are asked for from this size on.
constexpr std::size_t kHugePageAdvice = std::size_t{2} << 20;

std::atomic<bool> populateWorks{true};

} // namespace

Region::Region(Region&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), bytes_(std::exchange(other.bytes_, 0)),
      span_(std::exchange(other.span_, 0)), ready_(std::exchange(other.ready_, 0)),
      mapFrom_(other.mapFrom_), mapped_(std::exchange(other.mapped_, false)),
      smallPages_(other.smallPages_) {}

Region& Region::operator=(Region&& other) noexcept {
    if (this != &other) {
        Release();
        base_ = std::exchange(other.base_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        span_ = std::exchange(other.span_, 0);
        ready_ = std::exchange(other.ready_, 0);
        mapFrom_ = other.mapFrom_;
        mapped_ = std::exchange(other.mapped_, false);
        smallPages_ = other.smallPages_;
    }
    return *this;
}

void Region::Reserve(std::size_t bytes) {
    if (bytes <= bytes_) {
        return;
    }
    if (!mapped_ && bytes < mapFrom_) {
        // On the heap: a new block, the contents copied, the old one freed.
        char* fresh = static_cast<char*>(Allocate(bytes));
        if (bytes_ != 0) {
            std::memcpy(fresh, base_, bytes_);
            Free(base_, bytes_);
        }
        base_ = fresh;
        bytes_ = bytes;
        ready_ = bytes; // heap bytes are not known to be zero
        return;
    }
    const std::size_t page = PageSize();
    if (bytes > static_cast<std::size_t>(-1) - page) {
        throw std::bad_alloc();
    }
    const std::size_t wanted = (bytes + page - 1) / page * page;
    if (!mapped_ && bytes_ != 0) {
        // From the heap into a mapping of its own.
        Region grown;
        grown.smallPages_ = smallPages_;
        grown.Reserve(wanted);
        std::memcpy(grown.base_, base_, bytes_);
        Free(base_, bytes_);
        ready_ = bytes_;
        base_ = std::exchange(grown.base_, nullptr);
        bytes_ = std::exchange(grown.bytes_, 0);
        span_ = std::exchange(grown.span_, 0);
        grown.mapped_ = false;
        mapped_ = true;
        return;
    }
    Draw(wanted - bytes_);
    void* p = MAP_FAILED;
    if (base_ == nullptr) {
        p = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        span_ = wanted;
    } else if (wanted <= span_) {
        // Inside the room reserved behind the mapping: the room's front is
        // given up and the mapping grows into it where it lies, one mapping
        // still, with no page table moved. Should another thread's mapping
        // take that stretch first, the growth cannot be in place, and the
        // mapping moves after all (without the rest of its room).
        ::munmap(base_ + bytes_, wanted - bytes_);
        p = ::mremap(base_, bytes_, wanted, 0);
        if (p == MAP_FAILED) {
            // The stretch given up may be another's now: only the room from
            // `wanted` on is still the region's, and it goes here, so that
            // Moved leaves the stretch alone.
            if (span_ > wanted) {
                ::munmap(base_ + wanted, span_ - wanted);
            }
            span_ = bytes_;
            p = Moved(wanted);
        }
    } else {
        p = Moved(wanted);
    }
    if (p == MAP_FAILED) {
        Give(wanted - bytes_);
        throw std::bad_alloc();
    }
#ifdef MADV_HUGEPAGE
    if (smallPages_) {
        ::madvise(p, wanted, MADV_NOHUGEPAGE);
    } else if (wanted >= kHugePageAdvice) {
        ::madvise(p, wanted, MADV_HUGEPAGE);
    }
#endif
    base_ = static_cast<char*>(p);
    bytes_ = wanted;
    mapped_ = true;
}

// A mapping that grows past its room moves (the kernel moves its page
// tables, not its bytes) into a new stretch of address space with room for
// it to grow 64 times more in place. The room is an unreadable mapping: it
// holds no memory and is charged to nothing until the region grows into it
// (nor drawn from the budget, which counts what the region holds).
// Growing in place spares the moves, each of which flushes the TLBs of every
// core the process runs on and holds the lock of the address space that the
// page faults of every other thread wait for.
void* Region::Moved(std::size_t wanted) noexcept {
    const std::size_t page = PageSize();
    constexpr std::size_t kMostRoom = std::size_t{64} << 30;
    std::size_t span = wanted;
    // Under a limit of address space (ulimit -v) the room would count
    // against it as memory does: none is kept then.
    struct rlimit limit {};
    const bool unlimited = ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
    if (unlimited && wanted <= kMostRoom / 64) {
        span = std::max(wanted, std::min(wanted * 64, kMostRoom)) / page * page;
    }
    // The old room behind the mapping goes first: a move takes one mapping.
    if (span_ > bytes_) {
        ::munmap(base_ + bytes_, span_ - bytes_);
        span_ = bytes_;
    }
    if (span > wanted) {
        void* room = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room != MAP_FAILED) {
            // The move itself unmaps the room's first `wanted` bytes.
            void* p = ::mremap(base_, bytes_, wanted, MREMAP_MAYMOVE | MREMAP_FIXED, room);
            if (p != MAP_FAILED) {
                span_ = span;
                return p;
            }
            ::munmap(room, span);
        }
    }
    void* p = ::mremap(base_, bytes_, wanted, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) {
        span_ = wanted;
    }
    return p;
}

void Region::Release() noexcept {
    if (base_ != nullptr) {
        if (mapped_) {
            ::munmap(base_, span_);
            Give(bytes_);
        } else {
            Free(base_, bytes_);
        }
    }
    base_ = nullptr;
    bytes_ = 0;
    span_ = 0;
    ready_ = 0;
    mapped_ = false;
}

void Region::Prefault(std::size_t from, std::size_t to) noexcept {
    const std::size_t page = PageSize();
    const auto lo = (reinterpret_cast<std::uintptr_t>(base_ + from) + page - 1) / page * page;
    const auto hi = reinterpret_cast<std::uintptr_t>(base_ + to) / page * page;
    if (hi <= lo) {
        return;
    }
    if (populateWorks.load(std::memory_order_relaxed)) {
        if (::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE) == 0) {
            return;
        }
        if (errno != EINVAL) {
            return; // the pages fault in as they are written
        }
        populateWorks.store(false, std::memory_order_relaxed);
    }
    for (std::uintptr_t p = lo; p < hi; p += page) {
        *reinterpret_cast<volatile char*>(p) = 0;
    }
}

void Region::ZeroRange(std::size_t from, std::size_t to) noexcept {
    if (from < ready_) {
        std::memset(base_ + from, 0, std::min(to, ready_) - from);
    }
    if (to > ready_) {
        // A shared page at either end is faulted in by its first write.
        Prefault(std::max(from, ready_), to);
    }
}

} // namespace varnoki::memory
