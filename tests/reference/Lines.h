// SPDX-License-Identifier: MIT
// The line model written plainly, one byte at a time, for the tests and the
// fuzzers to compare with: CR LF is one break, a lone CR or LF is one, a last
// line needs no break, and (unless told otherwise) a NUL ends the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnoki::reference {

inline std::vector<std::string> Lines(std::string_view bytes, bool stopAtNul = true) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (std::size_t i = 0; i < bytes.size() && !(stopAtNul && bytes[i] == '\0'); ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            lines.push_back(line);
            line.clear();
            open = false;
            if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += bytes[i];
            open = true;
        }
    }
    if (open) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace varnoki::reference
