// SPDX-License-Identifier: MIT
// The walk of a filtered count: linescan::WalkFields, as FieldsOfLines, but
// it cuts every line at any number of field positions, for the counted field,
// the method and the fields the filter tests.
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
    // The fields live apart from the rest of the state: the callback is
    // handed their address, and the count of those found stays in a
    // register only when nothing beside it is handed out.
    std::string_view fields[256];
    struct Many {
        const std::uint8_t* wanted;
        unsigned count;
        Found& found;
        std::string_view* fields;
        unsigned present = 0; // of the wanted fields, those found so far
        unsigned First() {
            present = 0;
            return wanted[0];
        }
        bool Take(const char* s, const char* e, unsigned& next) {
            fields[present] = std::string_view(s, static_cast<std::size_t>(e - s));
            if (++present == count) {
                return true;
            }
            next = wanted[present];
            return false;
        }
        void Line(bool, unsigned) {
            found(static_cast<const std::string_view*>(fields), present);
        }
    } take{wanted, count, found, fields};
    return WalkFields<kStopAtNul, kLogRules>(begin, end, separator, take, tabLine);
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
