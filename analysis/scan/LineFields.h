// SPDX-License-Identifier: MIT
// The walk of a filtered count: like linescan::FieldsOfLines, but it cuts
// every line at any number of field positions, for the counted field, the
// method and the fields the filter tests.
#pragma once

#include "scan/LineScan.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnoki::linescan {

// Finds the fields at `wanted[0..count)` (ascending, no repeats, count from 1
// to 256) of every line in [begin, end), which starts at a line start, and
// calls found(fields, present) for each line: fields[k] is the field at
// wanted[k] for k < present, and the line has fewer fields than wanted[k]
// for k >= present. Lines and fields are cut as FieldsOfLines cuts them, and
// a NUL ends the text the same way (the result is its position, else `end`).
//
// With kLogRules, the walk keeps the rules of the log's data lines as
// FieldsOfLines does with them: it stops at the start of a line that begins
// with "#Fields:" and returns that start, and a line without a separator
// that holds a TAB goes to tabLine(lineStart, lineEnd) instead of found.
template <bool kStopAtNul, bool kLogRules, class Found, class TabLine>
const char* WantedFieldsOfLines(const char* begin, const char* end, char separator,
                                const std::uint8_t* wanted, unsigned count, Found&& found,
                                TabLine&& tabLine) {
    if constexpr (kLogRules) {
        if (begin < end && *begin == '#' && AtDirective(begin, end)) {
            return begin;
        }
    }
    std::string_view fields[256];
    const char* lineStart = begin;
    const char* fieldStart = begin;
    unsigned field = 0;   // number of the field that starts at fieldStart
    unsigned present = 0; // of the wanted fields, those found so far
    bool done = false;    // every wanted field is known; only the line's end matters now
    const auto finish = [&](const char* at) {
        if (field == wanted[present]) {
            fields[present] =
                std::string_view(fieldStart, static_cast<std::size_t>(at - fieldStart));
            if (++present == count) {
                done = true;
            }
        }
    };
    // The line that began at lineStart ends at `at`.
    const auto endLine = [&](const char* at) {
        if (!done) {
            if constexpr (kLogRules) {
                // No separator in the line (a separator before its end would
                // have ended field 0): a TAB, if any, is found only now.
                if (field == 0 &&
                    std::memchr(lineStart, '\t', static_cast<std::size_t>(at - lineStart)) !=
                        nullptr) [[unlikely]] {
                    tabLine(lineStart, at);
                    return;
                }
            }
            finish(at);
        }
        found(static_cast<const std::string_view*>(fields), present);
    };
    char pad[kBlock];
    for (const char* base = begin; base < end; base += kBlock) {
        const char* block = base;
        const auto avail = static_cast<std::size_t>(end - base);
        if (avail > kPrefetchAhead) {
            __builtin_prefetch(base + kPrefetchAhead);
        }
        if (avail < kBlock) {
            // The last block is copied so that nothing past `end` is read.
            std::memcpy(pad, base, avail);
            std::memset(pad + avail, 0, kBlock - avail);
            block = pad;
        }
        std::uint64_t breaks = 0;
        std::uint64_t seps = 0;
        const bool loose = kLogRules || static_cast<unsigned char>(separator) > '\r';
        if (loose) {
            BreaksAndSeparators<true, true>(block, separator, breaks, seps);
        } else {
            BreaksAndSeparators<kStopAtNul>(block, separator, breaks, seps);
        }
        if (avail < kBlock) {
            const std::uint64_t valid = (std::uint64_t{1} << avail) - 1;
            breaks &= valid;
            seps &= valid;
        }
        if (fieldStart > base) {
            const std::uint64_t keep = ~((std::uint64_t{1} << (fieldStart - base)) - 1);
            breaks &= keep;
            seps &= keep;
        }
        std::uint64_t m = done ? breaks : (breaks | seps);
        while (m != 0) {
            const int j = __builtin_ctzll(m);
            const char* at = base + j;
            if (loose && (breaks >> j & 1) != 0 && *at != '\n' && *at != '\r' && *at != '\0') {
                // A low byte that is no break: part of the field.
                breaks &= ~(std::uint64_t{1} << j);
                m &= m - 1;
                continue;
            }
            if ((breaks >> j & 1) == 0) {
                finish(at);
                fieldStart = at + 1;
                ++field;
                m &= m - 1;
                if (done) {
                    m &= breaks;
                }
                continue;
            }
            endLine(at);
            if (kStopAtNul && *at == '\0') {
                return at;
            }
            const char* next = at + 1;
            if (*at == '\r' && next < end && *next == '\n') {
                ++next;
            }
            if constexpr (kLogRules) {
                if (next < end && *next == '#' && AtDirective(next, end)) {
                    return next;
                }
            }
            lineStart = next;
            fieldStart = next;
            field = 0;
            present = 0;
            done = false;
            const auto offset = static_cast<std::size_t>(next - base);
            if (offset >= kBlock) {
                break;
            }
            m = (breaks | seps) & ~((std::uint64_t{1} << offset) - 1);
        }
    }
    if (lineStart < end) { // a last line without a break; its last field may be empty
        endLine(end);
    }
    return end;
}

// The walk without the rules of the log's data lines.
template <bool kStopAtNul, class Found>
const char* WantedFieldsOfLines(const char* begin, const char* end, char separator,
                                const std::uint8_t* wanted, unsigned count, Found&& found) {
    const auto none = [](const char*, const char*) {};
    return WantedFieldsOfLines<kStopAtNul, false>(begin, end, separator, wanted, count, found,
                                                  none);
}

} // namespace varnoki::linescan
