// SPDX-License-Identifier: MIT
// The two hot loops over a log's bytes, 64 bytes at a time: finding where the
// lines begin (the index built at load) and finding two fields of every line
// (the count). Each block is turned into bit masks of its line breaks and
// separators once, and the loops then walk the set bits, so the cost per
// line is a few bit operations and not a scan per field.
//
// Line model: CR LF is one break, any other CR or LF a break of its own, and
// the text ends at its first NUL.
//
// The program is built for the baseline of its target (SSE2 on x86-64), so
// that it runs on every such machine. The masks and walks are compiled once
// more for each wider instruction set worth having (AVX2, AVX-512BW) in
// namespaces of their own, and the entry points pick one once per process by
// what the CPU can run. The wider copies must not share a name with a
// baseline function: the linker keeps one copy of each inline function or
// template instantiation, and a wide copy taken for the baseline one would
// stop the program with SIGILL on an older CPU. Every set gives the same
// results, byte for byte.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VARNOKI_LINESCAN_WIDE 1 // AVX2 and AVX-512BW copies, chosen at run time
#else
#define VARNOKI_LINESCAN_WIDE 0
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnoki::linescan {

constexpr std::size_t kBlock = 64;

// What indexing one range of the text found.
template <class Marks> struct RangeIndex {
    Marks marks;                // start of every stride-th line begun in the range
    std::int64_t lines = 0;     // lines begun in the range
    std::size_t lastStart = 0;  // start of the last of them
    std::size_t nul = SIZE_MAX; // the first NUL of the range, if any
};

// The instruction sets the walks are built for, narrowest first.
enum class Level : int {
    Plain = 0,  // plain C, one byte at a time; every build has it
    Sse2 = 1,   // four 16-byte compares a block; every x86-64 CPU has it
    Avx2 = 2,   // two 32-byte compares a block, with BMI1/2 bit operations
    Avx512 = 3, // one 64-byte compare straight into a 64-bit mask (AVX-512BW)
};

inline int CountBits(std::uint64_t m) noexcept {
    return __builtin_popcountll(m);
}

} // namespace varnoki::linescan

// Plain C: the fallback of builds without SSE2, and a reference for tests.
#define VARNOKI_LINESCAN_SET 0
namespace varnoki::linescan::plain {
#include "LineScanLevel.inc"
} // namespace varnoki::linescan::plain
#undef VARNOKI_LINESCAN_SET

#if defined(__SSE2__)
// Baseline x86-64, built with the flags of the including file.
#define VARNOKI_LINESCAN_SET 1
namespace varnoki::linescan::sse2 {
#include "LineScanLevel.inc"
} // namespace varnoki::linescan::sse2
#undef VARNOKI_LINESCAN_SET
#endif

#if VARNOKI_LINESCAN_WIDE
// Every function defined between a push and its pop is built for that set,
// the lambdas inside them included; what they call from outside (the
// caller's callback, the marks' push_back) keeps the baseline build.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")
#endif
#define VARNOKI_LINESCAN_SET 2
namespace varnoki::linescan::avx2 {
#include "LineScanLevel.inc"
} // namespace varnoki::linescan::avx2
#undef VARNOKI_LINESCAN_SET
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512bw,avx512f,bmi,bmi2"))),                 \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512bw,avx512f,bmi,bmi2")
#endif
#define VARNOKI_LINESCAN_SET 3
namespace varnoki::linescan::avx512 {
#include "LineScanLevel.inc"
} // namespace varnoki::linescan::avx512
#undef VARNOKI_LINESCAN_SET
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace varnoki::linescan {

// The widest set this build holds a copy for.
constexpr Level kWidestBuilt = VARNOKI_LINESCAN_WIDE ? Level::Avx512
#if defined(__SSE2__)
                                                     : Level::Sse2;
#else
                                                     : Level::Plain;
#endif

namespace detail {

inline Level DetectCpuLevel() noexcept {
#if VARNOKI_LINESCAN_WIDE
    __builtin_cpu_init();
    // __builtin_cpu_supports also asks whether the system saves the wide
    // registers (XGETBV), not only whether the CPU has them.
    const bool bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    if (bmi && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
        return Level::Avx512;
    }
    if (bmi && __builtin_cpu_supports("avx2")) {
        return Level::Avx2;
    }
#endif
    return kWidestBuilt < Level::Sse2 ? kWidestBuilt : Level::Sse2;
}

// -1: no level forced (ForceLevel).
inline std::atomic<int> forcedLevel{-1};

} // namespace detail

// The widest set that both this build and this CPU have; found once.
inline Level CpuLevel() noexcept {
    static const Level level = detail::DetectCpuLevel();
    return level;
}

// The level a name asks for ("plain", "sse2", "avx2", "avx512"), never wider
// than `cpu`; `cpu` for a name it does not know.
constexpr Level LevelFromName(std::string_view name, Level cpu) noexcept {
    Level asked = cpu;
    if (name == "plain") {
        asked = Level::Plain;
    } else if (name == "sse2") {
        asked = Level::Sse2;
    } else if (name == "avx2") {
        asked = Level::Avx2;
    } else if (name == "avx512") {
        asked = Level::Avx512;
    }
    return asked < cpu ? asked : cpu;
}

constexpr const char* LevelName(Level level) noexcept {
    switch (level) {
    case Level::Plain:
        return "plain";
    case Level::Sse2:
        return "sse2";
    case Level::Avx2:
        return "avx2";
    case Level::Avx512:
        return "avx512";
    }
    return "?";
}

// The level the walks use unless a test forces one: CpuLevel(), or a
// narrower one named by the environment variable VARNOKI_SIMD
// (plain|sse2|avx2|avx512), so that benchmarks can compare the sets on one
// machine. The variable can only lower the level; results are the same
// whichever is used. Read once.
inline Level DefaultLevel() noexcept {
    static const Level level = [] {
        const char* name = std::getenv("VARNOKI_SIMD");
        return name == nullptr ? CpuLevel() : LevelFromName(name, CpuLevel());
    }();
    return level;
}

// The level the next walk uses.
inline Level ActiveLevel() noexcept {
    const int forced = detail::forcedLevel.load(std::memory_order_relaxed);
    return forced >= 0 ? static_cast<Level>(forced) : DefaultLevel();
}

// For tests: makes every later walk use `level`, so that each set this CPU
// has runs on any machine that has it. Returns false, and changes nothing,
// when this build or CPU lacks it. UnforceLevel() goes back to DefaultLevel().
inline bool ForceLevel(Level level) noexcept {
    if (level > CpuLevel()) {
        return false;
    }
    detail::forcedLevel.store(static_cast<int>(level), std::memory_order_relaxed);
    return true;
}

inline void UnforceLevel() noexcept {
    detail::forcedLevel.store(-1, std::memory_order_relaxed);
}

// Indexes the lines that begin in [from, to) of data[0, size): the line at 0
// itself when `from` is 0, and the line after every break in the range (a
// start at `size` begins nothing). A CR followed by an LF is one break, so
// such an LF begins nothing: this needs no state from earlier bytes, so
// ranges are indexed independently: a break ends at its LF, or at a CR that
// no LF follows, and the next line begins after it. Stops at the range's
// first NUL.
template <class Marks>
void IndexRange(const char* data, std::size_t from, std::size_t to, std::size_t size,
                std::int64_t stride, RangeIndex<Marks>& out) {
    switch (ActiveLevel()) {
#if VARNOKI_LINESCAN_WIDE
    case Level::Avx512:
        return avx512::IndexRange(data, from, to, size, stride, out);
    case Level::Avx2:
        return avx2::IndexRange(data, from, to, size, stride, out);
#endif
#if defined(__SSE2__)
    case Level::Sse2:
        return sse2::IndexRange(data, from, to, size, stride, out);
#endif
    default:
        return plain::IndexRange(data, from, to, size, stride, out);
    }
}

// Finds fields `a` and `b` (a <= b, at most 255) of every line in
// [begin, end), which starts at a line start, and calls
// found(aStart, aEnd, bStart, bEnd) for each line that has field b. Fields
// are cut at every `separator`; a line with n separators has n + 1 fields,
// empty ones included. With kStopAtNul, a NUL ends the text: the line in
// progress ends there and the NUL's position is returned; otherwise (and
// when there is none) the result is `end`.
template <bool kStopAtNul, class Found>
const char* FieldsOfLines(const char* begin, const char* end, char separator, unsigned a,
                          unsigned b, Found&& found) {
    switch (ActiveLevel()) {
#if VARNOKI_LINESCAN_WIDE
    case Level::Avx512:
        return avx512::FieldsOfLines<kStopAtNul>(begin, end, separator, a, b, found);
    case Level::Avx2:
        return avx2::FieldsOfLines<kStopAtNul>(begin, end, separator, a, b, found);
#endif
#if defined(__SSE2__)
    case Level::Sse2:
        return sse2::FieldsOfLines<kStopAtNul>(begin, end, separator, a, b, found);
#endif
    default:
        return plain::FieldsOfLines<kStopAtNul>(begin, end, separator, a, b, found);
    }
}

} // namespace varnoki::linescan
