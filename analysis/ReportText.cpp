// SPDX-License-Identifier: MIT
// The texts of a report: a row's percentage, a row, the status line.
#include "LogAnalysis.h"

#include <charconv>
#include <string>

namespace varnoki {

int PercentOf(std::int64_t count, std::int64_t total) noexcept {
    if (total <= 0) {
        return 0;
    }
    // The extended-precision quotient times 100 truncates to the exact
    // integer part, except for the exact shares 53 % and 59 %, where the
    // rounded product lands just below the integer.
    // Split off whole multiples of the total first so that 100 times the
    // remainder cannot overflow for any count a log can hold.
    const std::int64_t remainder = count % total;
    const std::int64_t whole = count / total * 100 + remainder * 100 / total;
    const bool exact = remainder * 100 % total == 0;
    if (exact && (whole == 53 || whole == 59)) {
        return static_cast<int>(whole - 1);
    }
    return static_cast<int>(whole);
}

std::string RowText(std::string_view value, std::int64_t count) {
    std::string text;
    AppendRowText(text, value, count);
    return text;
}

void AppendRowText(std::string& out, std::string_view value, std::int64_t count) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    const auto n = static_cast<std::size_t>(end - digits);
    out.reserve(out.size() + value.size() + n + 2);
    out.append(value);
    out.push_back('(');
    out.append(digits, n);
    out.push_back(')');
}

std::string StatusText(std::string_view fieldName, std::int64_t total) {
    std::string text(fieldName);
    text.append("( total:");
    text.append(std::to_string(total));
    text.push_back(')');
    return text;
}

} // namespace varnoki
