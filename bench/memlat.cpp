// SPDX-License-Identifier: MIT
// varnoki-memlat: what a random load costs on this machine, for reading the
// tally's time per value. For working sets of several sizes (huge pages
// asked for), it times loads that depend on each other (a pointer chase
// through a random cycle: the latency) and loads that do not (random places
// summed: what the core gets when it keeps many misses in flight), and
// prints nanoseconds per load. A table look-up whose cache misses are
// known in advance costs about the second figure per miss, and one that
// waits on each miss in turn the first.
//
//   varnoki-memlat [MiB...]     (default 2 8 32 256)

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        const long mib = std::strtol(argv[i], nullptr, 10);
        // The cycle's places are 32-bit: at most 2^32 words of 8 bytes.
        if (mib <= 0 || mib > 32768) {
            std::fprintf(stderr, "usage: varnoki-memlat [MiB...]\n");
            return 64;
        }
        sizes.push_back(static_cast<std::size_t>(mib));
    }
    if (sizes.empty()) {
        sizes = {2, 8, 32, 256};
    }
    std::printf("working set   dependent load   independent load\n");
    std::mt19937_64 random(1);
    constexpr std::size_t kLoads = std::size_t{1} << 22;
    for (const std::size_t mib : sizes) {
        const std::size_t n = (mib << 20) / sizeof(std::uint64_t);
        const std::size_t bytes = n * sizeof(std::uint64_t);
        void* mapped =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            std::perror("varnoki-memlat: mmap");
            return 1;
        }
        ::madvise(mapped, bytes, MADV_HUGEPAGE);
        auto* a = static_cast<std::uint64_t*>(mapped);
        // One random cycle through every word: a[i] is the next place.
        std::vector<std::uint32_t> order(n);
        for (std::size_t i = 0; i < n; ++i) {
            order[i] = static_cast<std::uint32_t>(i);
        }
        for (std::size_t i = n - 1; i > 0; --i) {
            std::swap(order[i], order[random() % (i + 1)]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            a[order[i]] = order[(i + 1) % n];
        }
        std::vector<std::uint32_t> places(kLoads);
        for (std::uint32_t& p : places) {
            p = static_cast<std::uint32_t>(random() % n);
        }

        using Clock = std::chrono::steady_clock;
        auto t0 = Clock::now();
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < kLoads / 4; ++i) {
            at = a[at];
        }
        const double dependent =
            std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (kLoads / 4);

        t0 = Clock::now();
        std::uint64_t sum = 0;
        for (const std::uint32_t p : places) {
            sum += a[p];
        }
        const double independent =
            std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kLoads;

        // The results are printed so that neither loop can be left out.
        std::printf("%7zu MiB   %11.1f ns   %13.1f ns   (%llu)\n", mib, dependent, independent,
                    static_cast<unsigned long long>((at ^ sum) & 1));
        ::munmap(mapped, bytes);
    }
    return 0;
}
