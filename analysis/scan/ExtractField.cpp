// SPDX-License-Identifier: MIT
#include "scan/ExtractField.h"

#include "scan/Scan.h"

namespace varnoki {

bool ExtractField(char separator, std::string_view line, std::uint8_t index,
                  std::string_view& field) noexcept {
    const char* const end = line.data() + line.size();
    // Cut `index` fields off the front; each cut needs one more separator.
    const char* p = scan::SkipPast(line.data(), end, separator, index);
    if (p == nullptr) {
        field = kExtractError;
        return false;
    }
    // The wanted field runs to the next separator or to the end of the line.
    const char* sep = scan::Find(p, end, separator);
    field = std::string_view(p, static_cast<std::size_t>((sep != nullptr ? sep : end) - p));
    return true;
}

bool ExtractField(char separator, std::string_view line, std::uint8_t index, std::string& field) {
    std::string_view view;
    const bool found = ExtractField(separator, line, index, view);
    field.assign(view);
    return found;
}

} // namespace varnoki
