// SPDX-License-Identifier: MIT
// varnoki-floor-memchr: the mapped floor of bench/compare. Maps the file
// read-only and counts its line feeds with memchr, the file cut into one
// range per thread; prints the count (the same number `wc -l` prints). No
// loader that reads every byte of a mapped file can be faster than this.
//
//   varnoki-floor-memchr [--threads N] FILE

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t CountLineFeeds(const char* p, const char* end) noexcept {
    std::size_t n = 0;
    while (p < end) {
        const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (hit == nullptr) {
            break;
        }
        ++n;
        p = static_cast<const char*>(hit) + 1;
    }
    return n;
}

[[noreturn]] void Usage() {
    std::fputs("usage: varnoki-floor-memchr [--threads N] FILE\n", stderr);
    std::exit(64);
}

} // namespace

int main(int argc, char** argv) {
    unsigned threads = 1;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            threads = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (file == nullptr && !a.empty() && a[0] != '-') {
            file = argv[i];
        } else {
            Usage();
        }
    }
    if (file == nullptr || threads < 1 || threads > 1024) {
        Usage();
    }
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "varnoki-floor-memchr: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    std::size_t total = 0;
    if (size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            std::fprintf(stderr, "varnoki-floor-memchr: %s: %s\n", file, std::strerror(errno));
            return 1;
        }
        const char* base = static_cast<const char*>(map);
        std::vector<std::size_t> counts(threads);
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            const std::size_t from = size / threads * t;
            const std::size_t to = t + 1 == threads ? size : size / threads * (t + 1);
            pool.emplace_back([&counts, t, base, from, to] {
                counts[t] = CountLineFeeds(base + from, base + to);
            });
        }
        for (std::size_t t = 0; t < pool.size(); ++t) {
            pool[t].join();
            total += counts[t];
        }
        ::munmap(map, size);
    }
    ::close(fd);
    std::printf("%zu\n", total);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
