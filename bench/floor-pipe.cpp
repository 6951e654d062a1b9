// SPDX-License-Identifier: MIT
// varnoki-floor-pipe: the pipe floor of bench/compare. Reads standard input
// the way varnoki-tally reads a pipe, with nothing else done: the pipe
// enlarged to 1 MiB where the system allows it, reads of up to 1 MiB into one
// reused buffer of 8 MiB, and the line feeds of each read counted while its
// bytes are still in the cache; prints the count (the same number `wc -l`
// prints). `cat FILE | varnoki-floor-pipe` is the least time any reader of
// that pipe needs, however many cores count what it reads: the writer's and
// the reader's copies through the pipe take turns under the pipe's lock.
//
//   varnoki-floor-pipe

#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The line feeds in [p, p + n), 16 bytes at a time: each block's matches are
// added up in byte lanes for at most 255 blocks, then summed.
std::size_t CountLineFeeds(const char* p, std::size_t n) noexcept {
    const __m128i lf = _mm_set1_epi8('\n');
    std::size_t total = 0;
    std::size_t i = 0;
    while (i + 16 <= n) {
        __m128i lanes = _mm_setzero_si128();
        const std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lf));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        total += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
    return total + static_cast<std::size_t>(std::count(p + i, p + n, '\n'));
}

} // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::fputs("usage: varnoki-floor-pipe < INPUT\n", stderr);
        return 64;
    }
    constexpr std::size_t kRead = std::size_t{1} << 20;
    constexpr std::size_t kBuffer = std::size_t{8} << 20;
    ::fcntl(0, F_SETPIPE_SZ, static_cast<int>(kRead));
    std::vector<char> buffer(kBuffer);
    std::size_t at = 0;
    std::size_t total = 0;
    for (;;) {
        if (at + kRead > kBuffer) {
            at = 0;
        }
        const ssize_t got = ::read(0, buffer.data() + at, kRead);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::fprintf(stderr, "varnoki-floor-pipe: %s\n", std::strerror(errno));
            return 1;
        }
        if (got == 0) {
            break;
        }
        const char* p = buffer.data() + at;
        total += CountLineFeeds(p, static_cast<std::size_t>(got));
        at += static_cast<std::size_t>(got);
    }
    std::printf("%zu\n", total);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
