// SPDX-License-Identifier: MIT
// Byte scanning for the hot loops: finding separators inside a line and line
// breaks inside a file, 16 bytes at a time where SSE2 is there.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnoki::scan {

// The first `c` in [p, end), or nullptr.
inline const char* Find(const char* p, const char* end, char c) noexcept {
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)));
        if (m != 0) {
            return p + __builtin_ctz(m);
        }
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == c) {
            return p;
        }
    }
    return nullptr;
}

// The first `c` or `d` in [p, end), or nullptr.
inline const char* FindEither(const char* p, const char* end, char c, char d) noexcept {
#if defined(__SSE2__)
    const __m128i cs = _mm_set1_epi8(c);
    const __m128i ds = _mm_set1_epi8(d);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cs), _mm_cmpeq_epi8(v, ds))));
        if (m != 0) {
            return p + __builtin_ctz(m);
        }
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == c || *p == d) {
            return p;
        }
    }
    return nullptr;
}

// The byte after the k-th `c` in [p, end) (k >= 1), or nullptr when there
// are fewer than k. Fields are short, so counting separators a block at a
// time beats one memchr call per field.
inline const char* SkipPast(const char* p, const char* end, char c, unsigned k) noexcept {
    if (k == 0) {
        return p;
    }
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)));
        // Separators are a few bytes apart: clearing set bits one by one is
        // cheaper than a population count, which baseline x86-64 lacks.
        while (m != 0) {
            if (--k == 0) {
                return p + __builtin_ctz(m) + 1;
            }
            m &= m - 1;
        }
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == c && --k == 0) {
            return p + 1;
        }
    }
    return nullptr;
}

// The first CR or LF in [p, end), or nullptr.
inline const char* FindBreak(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
        if (m != 0) {
            return p + __builtin_ctz(m);
        }
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == '\n' || *p == '\r') {
            return p;
        }
    }
    return nullptr;
}

// The first CR, LF or NUL in [p, end), or nullptr.
inline const char* FindBreakOrNul(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i nul = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, nul));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (m != 0) {
            return p + __builtin_ctz(m);
        }
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\0') {
            return p;
        }
    }
    return nullptr;
}

// The start of the first line that begins at or after `at` in `bytes`: past
// the next break (CR LF, CR or LF), or the end of the bytes when none follows.
inline std::size_t NextLineStart(std::string_view bytes, std::size_t at) noexcept {
    const char* data = bytes.data();
    const char* brk = FindBreak(data + at, data + bytes.size());
    if (brk == nullptr) {
        return bytes.size();
    }
    auto q = static_cast<std::size_t>(brk - data);
    if (*brk == '\n' && q > 0 && data[q - 1] == '\r' && q == at) {
        return q + 1; // `at` is the LF of a CR LF: its line starts after it
    }
    if (*brk == '\r' && q + 1 < bytes.size() && data[q + 1] == '\n') {
        ++q;
    }
    return q + 1;
}

} // namespace varnoki::scan
