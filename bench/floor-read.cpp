// SPDX-License-Identifier: MIT
// varnoki-floor-read: the copying floor of bench/compare. Reads the whole
// file with read() into fresh anonymous memory (one mapping of the file's
// size, never touched before, so the kernel must supply and clear every
// page), one range per thread, then counts the line feeds of its range with
// memchr; prints the count (the same number `wc -l` prints). No loader that
// copies the file into memory of its own can be faster than this.
//
//   varnoki-floor-read [--threads N] FILE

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

// Reads [from, to) of the file into the same range of `buffer`; false on a
// read error or a file that ends early.
bool ReadRange(int fd, char* buffer, std::size_t from, std::size_t to) noexcept {
    while (from < to) {
        const std::size_t want = to - from < (1u << 30) ? to - from : (1u << 30);
        const ssize_t got = ::pread(fd, buffer + from, want, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        from += static_cast<std::size_t>(got);
    }
    return true;
}

[[noreturn]] void Usage() {
    std::fputs("usage: varnoki-floor-read [--threads N] FILE\n", stderr);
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
        std::fprintf(stderr, "varnoki-floor-read: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    std::size_t total = 0;
    if (size > 0) {
        void* fresh =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED) {
            std::fprintf(stderr, "varnoki-floor-read: %s: %s\n", file, std::strerror(errno));
            return 1;
        }
        char* buffer = static_cast<char*>(fresh);
        std::vector<std::size_t> counts(threads);
        std::vector<char> ok(threads, 0);
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            const std::size_t from = size / threads * t;
            const std::size_t to = t + 1 == threads ? size : size / threads * (t + 1);
            pool.emplace_back([&counts, &ok, t, fd, buffer, from, to] {
                ok[t] = ReadRange(fd, buffer, from, to);
                counts[t] = ok[t] ? CountLineFeeds(buffer + from, buffer + to) : 0;
            });
        }
        for (std::size_t t = 0; t < pool.size(); ++t) {
            pool[t].join();
            if (!ok[t]) {
                std::fprintf(stderr, "varnoki-floor-read: %s: read failed\n", file);
                return 1;
            }
            total += counts[t];
        }
        ::munmap(fresh, size);
    }
    ::close(fd);
    std::printf("%zu\n", total);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
