// SPDX-License-Identifier: MIT
// The field walk of the count alone, without the tally: maps a log and walks
// it for two fields (as an unfiltered count does) or for a list of fields (as
// a filtered one does) a number of times, and prints the time per byte of
// each pass (min, median, max). The lengths of the fields found are summed
// and printed, so that the walk is not optimised away and two builds can be
// checked against each other.
//
//   varnoki-walk FILE ROUNDS A B          two fields, numbered from 0
//   varnoki-walk FILE ROUNDS F1,F2,...    a list of fields, ascending
#include "scan/LineFields.h"
#include "scan/LineScan.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace linescan = varnoki::linescan;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: varnoki-walk FILE ROUNDS A B | FILE ROUNDS F1,F2,...\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    const char* begin = static_cast<const char*>(map);
    const char* end = begin + size;
    // The header block is no data: the walk would stop at its "#Fields:".
    while (begin < end && *begin == '#') {
        const void* lf = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin));
        begin = lf == nullptr ? end : static_cast<const char*>(lf) + 1;
    }
    const int rounds = std::max(1, std::atoi(argv[2]));
    std::vector<std::uint8_t> wanted;
    unsigned a = 0;
    unsigned b = 0;
    if (argc == 5) {
        a = static_cast<unsigned>(std::atoi(argv[3]));
        b = static_cast<unsigned>(std::atoi(argv[4]));
    } else {
        for (const char* p = argv[3]; *p != '\0';) {
            wanted.push_back(static_cast<std::uint8_t>(std::strtoul(p, nullptr, 10)));
            p = std::strchr(p, ',');
            p = p == nullptr ? "" : p + 1;
        }
    }
    // With the rules of the log's data lines, as the count walks them.
    const auto none = [](const char*, const char*) {};
    std::vector<double> times;
    std::uint64_t sum = 0;
    for (int r = 0; r < rounds; ++r) {
        sum = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (wanted.empty()) {
            linescan::FieldsOfLines<true, true>(
                begin, end, ' ', a, b,
                [&](const char* as, const char* ae, const char* bs, const char* be) {
                    sum += static_cast<std::uint64_t>((ae - as) + (be - bs));
                },
                none, none);
        } else {
            linescan::WantedFieldsOfLines<true, true>(
                begin, end, ' ', wanted.data(), static_cast<unsigned>(wanted.size()),
                [&](const std::string_view* f, unsigned present) {
                    for (unsigned k = 0; k < present; ++k) {
                        sum += f[k].size();
                    }
                },
                none);
        }
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() /
                        static_cast<double>(size));
    }
    std::sort(times.begin(), times.end());
    std::printf("ns/byte min %.4f median %.4f max %.4f  (sum %llu)\n", times.front(),
                times[times.size() / 2], times.back(), static_cast<unsigned long long>(sum));
    munmap(map, size);
    close(fd);
    return 0;
}
