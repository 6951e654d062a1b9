// SPDX-License-Identifier: MIT
// varnoki-table: the tally's own work alone, without the walk over the
// text. Reads the values of one field of a W3C log's GET lines (after its
// first #Fields: line), copies them side by side into memory, and counts
// them into a fresh TURLLIST in batches of 256, as the one-thread count
// does, several rounds; prints the distinct values and the least and the
// median time of a round, and the nanoseconds per value of the least.
//
//   varnoki-table FILE FIELD [ROUNDS]     (default 5 rounds)

#include "count/URLList.h"
#include "scan/ExtractField.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using varnoki::ExtractField;

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: varnoki-table FILE FIELD [ROUNDS]\n");
        return 64;
    }
    const std::string_view wanted = argv[2];
    const int rounds = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
    const int fd = ::open(argv[1], O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        std::perror("varnoki-table");
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror("varnoki-table: mmap");
        return 1;
    }
    const std::string_view text(static_cast<const char*>(mapped), size);

    // The values, copied side by side, as the walk hands them over while
    // their bytes are still in the cache.
    std::string bytes;
    std::vector<std::pair<std::size_t, std::size_t>> places;
    std::uint8_t field = 0;
    std::uint8_t method = 0;
    bool haveFields = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with("#Fields:") && !haveFields) {
            // The names are fields 1, 2, ... of the directive, as the count
            // reads them.
            std::string_view name;
            bool haveField = false;
            bool haveMethod = false;
            for (unsigned k = 1;
                 k <= 255 && ExtractField(' ', line, static_cast<std::uint8_t>(k), name); ++k) {
                if (!haveField && name == wanted) {
                    field = static_cast<std::uint8_t>(k - 1);
                    haveField = true;
                }
                if (!haveMethod && name == "cs-method") {
                    method = static_cast<std::uint8_t>(k - 1);
                    haveMethod = true;
                }
            }
            if (!haveField || !haveMethod) {
                std::fprintf(stderr, "varnoki-table: no field %s or cs-method\n", argv[2]);
                return 1;
            }
            haveFields = true;
            continue;
        }
        if (!haveFields || line.empty() || line.front() == '#') {
            continue;
        }
        std::string_view verb;
        std::string_view value;
        if (ExtractField(' ', line, method, verb) && verb == "GET" &&
            ExtractField(' ', line, field, value)) {
            places.emplace_back(bytes.size(), value.size());
            bytes.append(value);
        }
    }
    std::vector<std::string_view> values;
    values.reserve(places.size());
    for (const auto& [from, n] : places) {
        values.emplace_back(bytes.data() + from, n);
    }

    std::vector<double> times;
    std::int64_t distinct = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        varnoki::TURLLIST tally;
        constexpr std::size_t kBatch = 256;
        for (std::size_t i = 0; i < values.size(); i += kBatch) {
            tally.AddURLs(values.data() + i, std::min(kBatch, values.size() - i));
        }
        tally.Settle();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        distinct = tally.GetCount();
    }
    std::sort(times.begin(), times.end());
    std::printf("%zu values, %lld distinct: least %.3f s, median %.3f s, %.1f ns a value\n",
                values.size(), static_cast<long long>(distinct), times.front(),
                times[times.size() / 2],
                values.empty() ? 0.0 : times.front() / static_cast<double>(values.size()) * 1e9);
    return 0;
}
