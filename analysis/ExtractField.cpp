// SPDX-License-Identifier: MIT
#include "ExtractField.h"

#include <cstring>

namespace varnoki {
namespace {

// memchr over [p, end). An empty range answers null without calling memchr,
// which must not see the null data() of an empty view.
const char* FindSeparator(const char* p, const char* end, char separator) noexcept {
    if (p == end) {
        return nullptr;
    }
    return static_cast<const char*>(
        std::memchr(p, static_cast<unsigned char>(separator), static_cast<std::size_t>(end - p)));
}

} // namespace

bool ExtractField(char separator, std::string_view line, std::uint8_t index,
                  std::string_view& field) noexcept {
    const char* p = line.data();
    const char* const end = p + line.size();
    // Cut `index` fields off the front; each cut needs one more separator.
    for (unsigned cut = 0; cut < index; ++cut) {
        const char* sep = FindSeparator(p, end, separator);
        if (sep == nullptr) {
            field = kExtractError;
            return false;
        }
        p = sep + 1;
    }
    // The wanted field runs to the next separator or to the end of the line.
    const char* sep = FindSeparator(p, end, separator);
    const char* fieldEnd = sep != nullptr ? sep : end;
    field = std::string_view(p, static_cast<std::size_t>(fieldEnd - p));
    return true;
}

bool ExtractField(char separator, std::string_view line, std::uint8_t index, std::string& field) {
    std::string_view view;
    const bool found = ExtractField(separator, line, index, view);
    field.assign(view);
    return found;
}

} // namespace varnoki
